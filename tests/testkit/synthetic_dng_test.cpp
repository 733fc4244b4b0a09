// SPDX-License-Identifier: GPL-3.0-or-later
// Tests of the synthetic DNG writer: LibRaw develops its files back to the
// scene's linear sRGB values, reads its metadata and orientation as written;
// the raw values follow the documented colour maths; tags, refusals,
// determinism, noise; and the bundled sample is the writer's default output.
#include "testkit/synthetic_dng.h"
#include "testkit/libraw_develop.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <cmath>
#include <cstdio>

using testhelp::Developed;

namespace {

// Checks a synthetic DNG writer from both ends. LibRaw opens, unpacks and develops the writer's
// files, and the results must match the scene colours, metadata and orientation given in
// `DngOptions`. The raw strip and the TIFF/EXIF tags are also decoded directly and compared
// against `cameraResponse()` and the options. Each test builds its own options, calls `makeDng()`
// and inspects the bytes or the development, so the tests share no state. The refusal tests check
// that `checkOptions()`, `makeDng()`, `writeDng()` and the `make_sample_dng` tool all reject the
// same bad inputs, and that the committed sample equals the default output byte for byte.
struct ColourCase {
    const char* cfa;
    int quality;
};

// GoogleTest calls this overload to print the parameter in failure messages, so a failure names
// the CFA and quality instead of dumping raw bytes.
void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.cfa << " quality " << c.quality; }

class SyntheticDngColour : public ::testing::TestWithParam<ColourCase> {};

// The colorimetric anchor: a plain linear LibRaw development returns every
// patch's linear sRGB value and the gradient's ramp.
TEST_P(SyntheticDngColour, LibRawDevelopsPatchesAndGradientToSceneValues) {
    synth::DngOptions o;
    o.cfa = GetParam().cfa;
    // Left at its defaults except for the CFA, so the patch and gradient positions come from the
    // default scene layout.
    Developed d;
    ASSERT_TRUE(testhelp::develop(synth::makeDng(o), GetParam().quality, true, d));
    ASSERT_EQ(d.width, o.width);
    ASSERT_EQ(d.height, o.height);
    // The CFA string in the options must come back unchanged from LibRaw's filter description,
    // which shows the pattern tag was read as written.
    EXPECT_EQ(d.filterPattern, o.cfa);

    double worst = 0;
    for (const synth::Patch& p : synth::defaultPatches()) {
        // Only the centre of each patch is averaged, so demosaicing blur at the patch edges does
        // not enter the mean.
        const synth::PixelRect r = synth::patchCentre(p, o.width, o.height);
        const double expected[3] = {p.value.r, p.value.g, p.value.b};
        for (int c = 0; c < 3; ++c) {
            const double got = testhelp::channelMean(d, r, c);
            EXPECT_NEAR(got, expected[c], 5e-4) << p.name << " channel " << c;
            worst = std::max(worst, std::fabs(got - expected[c]));
        }
    }
    // The patch maximum is saved before `worst` is reset and reused for the gradient, so the
    // printout can report both separately.
    const double worstPatch = worst;
    worst = 0;
    // The ramp, sampled in small blocks across the band's middle rows.
    const synth::SceneLayout& l = synth::defaultLayout();
    const synth::PixelRect band = synth::toPixels(l.gradient, o.width, o.height);
    // Sampling on the band's middle row keeps each 5x5 block away from the band's top and bottom
    // edges.
    const uint32_t midY = (band.y0 + band.y1) / 2;
    for (double t : {0.05, 0.25, 0.5, 0.75, 0.95}) {
        const auto x = static_cast<uint32_t>(band.x0 + t * (band.x1 - band.x0));
        // A 5x5 block centred on `x`, from x-2 up to but not including x+3; for `t` = 0.05 it must
        // stay inside the band.
        const synth::PixelRect block{x - 2, midY - 2, x + 3, midY + 3};
        // The pixel centre as a fraction of the image width; for example, x = 100 on a
        // 400-pixel-wide image gives u = 0.25125.
        const double u = (x + 0.5) / o.width;
        // The ramp is linear in the normalised horizontal position, from `gradientLow` at the
        // band's left edge to `gradientHigh` at its right. `u` is mapped into the band's own 0..1
        // range before interpolating.
        const double expected = l.gradientLow + (u - l.gradient.x0) / (l.gradient.x1 - l.gradient.x0) *
                                                    (l.gradientHigh - l.gradientLow);
        for (int c = 0; c < 3; ++c) {
            const double got = testhelp::channelMean(d, block, c);
            EXPECT_NEAR(got, expected, 1e-3) << "gradient at " << t << " channel " << c;
            worst = std::max(worst, std::fabs(got - expected));
        }
    }
    // Printed as well as asserted, so the actual margin under the tolerances shows up in the test
    // log for every CFA and quality.
    std::printf("cfa %s quality %d: largest error %.6f on patches, %.6f on the ramp\n", o.cfa.c_str(),
                GetParam().quality, worstPatch, worst);
}

INSTANTIATE_TEST_SUITE_P(CfaAndDemosaic, SyntheticDngColour,
                         ::testing::Values(ColourCase{"RGGB", 3}, ColourCase{"RGGB", 0}, ColourCase{"BGGR", 3},
                                           ColourCase{"GRBG", 0}, ColourCase{"GBRG", 3}),
                         [](const auto& info) {
                             // Gives test names such as `RGGB_q3`; names must be unique across the
                             // instantiations, which each CFA/quality pair is.
                             return std::string(info.param.cfa) + "_q" + std::to_string(info.param.quality);
                         });

TEST(SyntheticDngLibRaw, ReadsMetadataAsWritten) {
    synth::DngOptions o;
    o.width = 320;
    o.height = 240;
    o.make = "Kilnworks";
    o.model = "Test Body";
    o.black = 256;
    o.white = 4095;
    o.iso = 800;
    o.fNumber = 5.6;
    o.focalLength = 35;
    o.lensModel = "Kiln 35mm F1.8";
    // Orientation 8 swaps the axes, so this also checks that the raw dimensions below stay
    // unrotated.
    o.orientation = 8;
    Developed d;
    ASSERT_TRUE(testhelp::develop(synth::makeDng(o), 0, false, d));
    EXPECT_EQ(d.make, "Kilnworks");
    EXPECT_EQ(d.model, "Test Body");
    EXPECT_EQ(d.rawWidth, 320u);
    EXPECT_EQ(d.rawHeight, 240u);
    EXPECT_EQ(d.black, 256u);
    EXPECT_EQ(d.maximum, 4095u);
    EXPECT_FLOAT_EQ(d.iso, 800);
    EXPECT_NEAR(d.aperture, 5.6, 1e-4);
    EXPECT_NEAR(d.focalLength, 35, 1e-4);
    EXPECT_EQ(d.lens, "Kiln 35mm F1.8");
    EXPECT_EQ(d.flip, 5);  // LibRaw's code for "rotate 90 counter-clockwise"
    // As-shot white balance: LibRaw's multipliers are 1 / AsShotNeutral.
    const auto n = synth::asShotNeutral(o);
    // Dividing by the green multiplier removes any overall scale LibRaw applies, so only the
    // red/green and blue/green ratios are compared with the written neutral.
    EXPECT_NEAR(d.camMul[0] / d.camMul[1], 1 / n[0], 1e-4);
    EXPECT_NEAR(d.camMul[2] / d.camMul[1], 1 / n[2], 1e-4);
}

// LibRaw applies the Orientation tag; orientedPosition() must agree with it
// for every orientation, so tests can find patches in an oriented render.
TEST(SyntheticDngLibRaw, OrientationMovesPatchesWhereOrientedPositionSays) {
    for (uint16_t orientation = 1; orientation <= 8; ++orientation) {
        synth::DngOptions o;
        o.width = 240;
        o.height = 160;
        o.orientation = orientation;
        Developed d;
        ASSERT_TRUE(testhelp::develop(synth::makeDng(o), 0, true, d));
        // TIFF orientations 5 to 8 transpose the image, so the developed width and height trade
        // places.
        const bool swapped = orientation >= 5;
        ASSERT_EQ(d.width, swapped ? o.height : o.width) << "orientation " << orientation;
        ASSERT_EQ(d.height, swapped ? o.width : o.height) << "orientation " << orientation;
        // Asymmetric picks: top-left, top-right and bottom-right patches.
        for (size_t index : {0u, 5u, 8u, 23u}) {
            const synth::Patch& p = synth::defaultPatches()[index];
            // The same centre rectangle is used for red and blue, so both channels sample the same
            // pixels.
            const synth::PixelRect r = synth::patchCentre(p, o.width, o.height, 0.3);
            uint32_t ax = 0, ay = 0, bx = 0, by = 0;
            // Both opposite corners are mapped through the orientation. A flip or rotation can
            // reverse either axis, so the oriented rectangle is rebuilt from their minimum and
            // maximum, with +1 restoring the exclusive end.
            synth::orientedPosition(orientation, o.width, o.height, r.x0, r.y0, ax, ay);
            synth::orientedPosition(orientation, o.width, o.height, r.x1 - 1, r.y1 - 1, bx, by);
            const synth::PixelRect oriented{std::min(ax, bx), std::min(ay, by), std::max(ax, bx) + 1,
                                            std::max(ay, by) + 1};
            EXPECT_NEAR(testhelp::channelMean(d, oriented, 0), p.value.r, 2e-3)
                << "orientation " << orientation << " " << p.name;
            EXPECT_NEAR(testhelp::channelMean(d, oriented, 2), p.value.b, 2e-3)
                << "orientation " << orientation << " " << p.name;
        }
    }
}

// Every pixel of the mosaic holds black + (white - black) * response of its
// CFA colour, rounded, clipped to [0, white].
TEST(SyntheticDngWriter, RawValuesFollowTheColourMaths) {
    // Six colours over a 36-pixel width give one 6-column band per colour; the last three probe
    // the clip at white, above white and below zero.
    const synth::Rgb colours[] = {{0.18, 0.18, 0.18}, {0.7, 0.04, 0.03}, {0, 0, 0},      // ordinary
                                  {1, 1, 1},          {3, 3, 3},          {-1, -1, -1}};  // white, clipped
    for (const char* cfa : {"RGGB", "GBRG"}) {
        synth::DngOptions o;
        o.width = 36;
        o.height = 20;
        o.cfa = cfa;
        // The scene picks a colour by 6-column band, the same `x / 6` indexing the check below
        // uses, so every pixel's expected colour is known exactly.
        o.scene = [&](double x, double) { return colours[static_cast<int>(x) / 6]; };
        const std::vector<uint8_t> file = synth::makeDng(o);
        ASSERT_FALSE(file.empty());
        // Byte 4 of a TIFF header holds the offset of the first IFD. Tag 273 is StripOffsets and
        // 279 is StripByteCounts.
        const testhelp::TiffIfd ifd = testhelp::readIfd(file, testhelp::le32(file, 4));
        ASSERT_TRUE(ifd.count(273) && ifd.count(279));
        const uint32_t strip = testhelp::fieldUint(ifd.at(273), 0);
        // One strip of 16-bit samples: 36 x 20 pixels take 1440 bytes.
        ASSERT_EQ(testhelp::fieldUint(ifd.at(279), 0), o.width * o.height * 2);
        // The strip must end the file, with nothing written after it.
        ASSERT_EQ(file.size(), strip + o.width * o.height * 2);
        const std::string rgb = "RGB";
        for (uint32_t y = 0; y < o.height; ++y)
            for (uint32_t x = 0; x < o.width; ++x) {
                // Index 0..3 into the 2x2 CFA string. For example, RGGB at x = 1, y = 0 gives
                // index 1, which is 'G', so c = 1; `find` maps the letter to its RGB channel.
                const int c = static_cast<int>(rgb.find(o.cfa[(y & 1) * 2 + (x & 1)]));
                const double cam = synth::cameraResponse(o, colours[x / 6])[c];
                // Clamped to 0..16383 because that is the white level in these options, as the
                // WhitesLevel check in WritesTagsAsGiven shows for defaults; values outside are
                // clipped.
                const double expected = std::clamp(std::round(o.black + (o.white - o.black) * cam), 0.0, 16383.0);
                const size_t at = strip + (static_cast<size_t>(y) * o.width + x) * 2;
                // Samples are stored little-endian, low byte first.
                ASSERT_EQ(file[at] | file[at + 1] << 8, expected) << cfa << " at " << x << "," << y;
            }
        // White gives the white level in green, and less in red and blue.
        const auto white = synth::cameraResponse(o, {1, 1, 1});
        // Green is normalised so that scene white reaches exactly the white level; red and blue
        // respond less.
        EXPECT_NEAR(white[1], 1.0, 1e-12);
        EXPECT_LT(white[0], 1.0);
        EXPECT_LT(white[2], 1.0);
    }
}

// Lossless-JPEG tiles hold exactly the samples of the uncompressed strip:
// LibRaw unpacks both to the same mosaic, for whole and partial tiles, with
// and without noise (large differences, category 16 near the clip points).
TEST(SyntheticDngWriter, LosslessJpegTilesUnpackToTheStripsSamples) {
    struct Case {
        uint32_t width, height;
        double noise;
        uint16_t black, white;
    };
    // The second and third sizes are not multiples of a whole tile, so partial tiles are covered.
    // The third uses black 0 and white 65535 with heavy noise to reach the extremes of the sample
    // range.
    for (const Case c : {Case{256, 256, 0, 512, 16383}, Case{600, 400, 40, 512, 16383},
                         Case{1000, 702, 400, 0, 65535}}) {
        synth::DngOptions o;
        o.width = c.width;
        o.height = c.height;
        o.noiseSigma = c.noise;
        o.black = c.black;
        o.white = c.white;
        const std::vector<uint8_t> strip = synth::makeDng(o);
        o.losslessJpeg = true;
        const std::vector<uint8_t> tiled = synth::makeDng(o);
        ASSERT_FALSE(tiled.empty());
        const testhelp::TiffIfd ifd = testhelp::readIfd(tiled, testhelp::le32(tiled, 4));
        ASSERT_TRUE(ifd.count(322) && ifd.count(324) && ifd.count(325));
        // Compression tag 259 set to 7 means JPEG compression; the tiled file must also drop
        // StripOffsets.
        EXPECT_EQ(testhelp::fieldUint(ifd.at(259), 0), 7u);
        EXPECT_EQ(ifd.count(273), 0u);
        std::vector<uint16_t> mosaics[2];
        for (int k = 0; k < 2; ++k) {
            // Copied so each LibRaw instance works on its own buffer.
            std::vector<uint8_t> file = k == 0 ? strip : tiled;
            LibRaw raw;
            ASSERT_EQ(raw.open_buffer(file.data(), file.size()), LIBRAW_SUCCESS);
            ASSERT_EQ(raw.unpack(), LIBRAW_SUCCESS);
            const auto& sz = raw.imgdata.sizes;
            ASSERT_EQ(sz.raw_width, c.width);
            for (uint32_t y = 0; y < sz.raw_height; ++y)
                for (uint32_t x = 0; x < sz.raw_width; ++x)
                    mosaics[k].push_back(raw.imgdata.rawdata.raw_image[size_t(y) * sz.raw_pitch / 2 + x]);
        }
        EXPECT_EQ(mosaics[0], mosaics[1]) << c.width << "x" << c.height;
        if (c.noise > 0) {
            // Only checked with noise, where tiles compress better than the raw strip. A noiseless
            // 256x256 flat scene is not held to this.
            EXPECT_LT(tiled.size(), strip.size()) << "the tiles should compress";
        }
    }
}

TEST(SyntheticDngWriter, WritesTagsAsGiven) {
    synth::DngOptions o;
    o.width = 64;
    o.height = 48;
    o.cfa = "GRBG";
    o.orientation = 6;
    o.opcodeList1 = {0, 0, 0, 0};
    o.opcodeList3 = {0, 0, 0, 1, 0, 0, 0, 3, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // odd length on purpose
    o.cropX = 2;
    o.cropY = 4;
    o.cropWidth = 60;
    o.cropHeight = 40;
    o.lensMake = "Kilnworks";
    o.lensModel = "Kiln 50mm";
    const std::vector<uint8_t> file = synth::makeDng(o);
    ASSERT_GT(file.size(), 16u);
    // "II*\0" is the little-endian TIFF signature.
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), std::string("II*\0", 4));
    const testhelp::TiffIfd ifd = testhelp::readIfd(file, testhelp::le32(file, 4));
    ASSERT_FALSE(ifd.empty());
    // Collects every value of a tag as unsigned; a missing tag yields an empty vector, so an
    // absent tag fails the comparison rather than throwing.
    auto uints = [&](uint16_t tag) {
        std::vector<uint32_t> v;
        if (ifd.count(tag))
            for (uint32_t i = 0; i < ifd.at(tag).count; ++i) v.push_back(testhelp::fieldUint(ifd.at(tag), i));
        return v;
    };
    using V = std::vector<uint32_t>;
    EXPECT_EQ(uints(254), V{0});
    EXPECT_EQ(uints(262), V{32803});
    EXPECT_EQ(uints(274), V{6});
    EXPECT_EQ(uints(33421), (V{2, 2}));
    EXPECT_EQ(uints(33422), (V{1, 0, 2, 1}));
    EXPECT_EQ(uints(50706), (V{1, 4, 0, 0}));
    EXPECT_EQ(uints(50707), (V{1, 1, 0, 0}));
    EXPECT_EQ(uints(50710), (V{0, 1, 2}));
    EXPECT_EQ(uints(50713), (V{1, 1}));
    EXPECT_EQ(uints(50714), V{512});
    EXPECT_EQ(uints(50717), V{16383});
    EXPECT_EQ(uints(50719), (V{2, 4}));
    EXPECT_EQ(uints(50720), (V{60, 40}));
    EXPECT_EQ(uints(50778), V{21});
    ASSERT_TRUE(ifd.count(50708));
    // Relies on the stored ASCII value ending in a NUL byte, as TIFF ASCII fields do.
    EXPECT_STREQ(reinterpret_cast<const char*>(ifd.at(50708).bytes.data()), "Kilnworks Synthetic One");
    ASSERT_TRUE(ifd.count(51008) && ifd.count(51022));
    EXPECT_EQ(ifd.at(51008).bytes, o.opcodeList1);
    EXPECT_EQ(ifd.at(51022).bytes, o.opcodeList3);
    EXPECT_EQ(ifd.count(51009), 0u);  // empty list: not written
    ASSERT_TRUE(ifd.count(50721) && ifd.count(50728));
    // The colour matrix is stored as rationals; the 1e-9 tolerance allows for the rational
    // encoding.
    for (uint32_t i = 0; i < 9; ++i) EXPECT_NEAR(testhelp::fieldReal(ifd.at(50721), i), o.colorMatrix1[i], 1e-9);
    const auto neutral = synth::asShotNeutral(o);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_NEAR(testhelp::fieldReal(ifd.at(50728), i), neutral[i], 1e-12);

    ASSERT_TRUE(ifd.count(34665));
    // The EXIF sub-IFD is found through the pointer in tag 34665 of the main IFD.
    const testhelp::TiffIfd exif = testhelp::readIfd(file, testhelp::fieldUint(ifd.at(34665), 0));
    ASSERT_TRUE(exif.count(34855) && exif.count(42035) && exif.count(42036));
    // 100 here is the ISO written when the options leave it at its default.
    EXPECT_EQ(testhelp::fieldUint(exif.at(34855), 0), 100u);
    EXPECT_STREQ(reinterpret_cast<const char*>(exif.at(42036).bytes.data()), "Kiln 50mm");
    EXPECT_EQ(exif.count(33437), 0u);  // f-number not set: not written
    EXPECT_EQ(exif.count(37386), 0u);
}

TEST(SyntheticDngWriter, RefusesOptionsItCannotWrite) {
    struct Case {
        const char* what;
        void (*change)(synth::DngOptions&);
    };
    // Each case changes one field from valid defaults, so each refusal is caused by exactly that
    // field.
    const Case cases[] = {
        {"odd width", [](synth::DngOptions& o) { o.width = 601; }},
        {"tiny height", [](synth::DngOptions& o) { o.height = 8; }},
        {"unknown cfa", [](synth::DngOptions& o) { o.cfa = "RGBG"; }},
        {"black at white", [](synth::DngOptions& o) { o.black = o.white; }},
        {"orientation 0", [](synth::DngOptions& o) { o.orientation = 0; }},
        {"orientation 9", [](synth::DngOptions& o) { o.orientation = 9; }},
        {"negative noise", [](synth::DngOptions& o) { o.noiseSigma = -1; }},
        {"NaN noise", [](synth::DngOptions& o) { o.noiseSigma = std::nan(""); }},
        {"crop outside", [](synth::DngOptions& o) { o.cropX = 10, o.cropWidth = o.width, o.cropHeight = 4; }},
        {"matrix without green", [](synth::DngOptions& o) { o.colorMatrix1 = {1, 0, 0, 0, 0, 0, 0, 0, 1}; }},
        {"non-ASCII model", [](synth::DngOptions& o) { o.model = "Synth\xc3\xa9tique"; }},
        {"over 4 GB strip", [](synth::DngOptions& o) { o.width = 60000, o.height = 60000; }},
    };
    // A fixed temporary path is reused for every case.
    const std::string path = ::testing::TempDir() + "synthetic_dng_refused.dng";
    for (const Case& c : cases) {
        synth::DngOptions o;
        c.change(o);
        EXPECT_FALSE(synth::checkOptions(o).empty()) << c.what;
        EXPECT_TRUE(synth::makeDng(o).empty()) << c.what;
        // The file is deleted first, so the `fopen` check shows that `writeDng` created nothing,
        // not a leftover from an earlier run.
        std::remove(path.c_str());
        EXPECT_FALSE(synth::writeDng(path, o)) << c.what;
        EXPECT_EQ(std::fopen(path.c_str(), "rb"), nullptr) << c.what;
    }
}

TEST(SyntheticDngWriter, SameOptionsGiveSameBytesAndNoiseHasTheDocumentedSpread) {
    synth::DngOptions o;
    o.width = 256;
    o.height = 256;
    o.noiseSigma = 40;
    o.seed = 7;
    o.scene = [](double, double) { return synth::Rgb{0.5, 0.5, 0.5}; };
    // Two calls with the same seed must give identical bytes, and a different seed must change
    // them.
    const std::vector<uint8_t> a = synth::makeDng(o);
    EXPECT_EQ(a, synth::makeDng(o));
    o.seed = 8;
    EXPECT_NE(a, synth::makeDng(o));

    // Green pixels of a flat 0.5 grey: mean on the noiseless value, spread
    // sqrt(sigma^2 (0.1 + 0.9 c)).
    const uint32_t strip = testhelp::fieldUint(testhelp::readIfd(a, testhelp::le32(a, 4)).at(273), 0);
    // Index 1 is green, the channel measured below.
    const double cam = synth::cameraResponse(o, {0.5, 0.5, 0.5})[1];
    const double clean = o.black + (o.white - o.black) * cam;
    double sum = 0, sum2 = 0;
    size_t n = 0;
    for (uint32_t y = 0; y < o.height; ++y)
        for (uint32_t x = (y + 1) % 2; x < o.width; x += 2, ++n) {  // RGGB: green where x + y is odd
            const size_t at = strip + (static_cast<size_t>(y) * o.width + x) * 2;
            const double v = a[at] | a[at + 1] << 8;
            sum += v - clean;
            sum2 += (v - clean) * (v - clean);
        }
    // Population standard deviation from the running sums: the square root of the mean of squares
    // minus the squared mean.
    const double mean = sum / n, spread = std::sqrt(sum2 / n - mean * mean);
    // Noise variance is sigma² times (0.1 + 0.9 times the normalised signal). For example, if
    // `cam` were 0.5, the spread would be 40·√0.55 ≈ 29.7.
    const double expected = o.noiseSigma * std::sqrt(0.1 + 0.9 * cam);
    EXPECT_NEAR(mean, 0, 0.5);
    // A 3% tolerance on the spread; about 32768 green samples keep the estimate well inside it.
    EXPECT_NEAR(spread, expected, 0.03 * expected);
}

// The committed sample is exactly what make_sample_dng writes with no options.
TEST(SyntheticDngSample, CommittedSampleIsTheWritersDefaultOutput) {
    // The source directory and the tool path are compile-time macros, so the test reads the sample
    // in the source tree, not a copy.
    const std::vector<uint8_t> committed = testhelp::readFile(RAWKILN_SOURCE_DIR "/samples/kiln_sample.dng");
    ASSERT_FALSE(committed.empty()) << "samples/kiln_sample.dng is missing";
    const std::string path = ::testing::TempDir() + "kiln_sample_regenerated.dng";
    std::remove(path.c_str());
    // Exit status 0 means the tool wrote the file.
    ASSERT_EQ(testhelp::runCommand(testhelp::quoted(MAKE_SAMPLE_DNG_PATH) + " " + testhelp::quoted(path)), 0);
    const std::vector<uint8_t> regenerated = testhelp::readFile(path);
    EXPECT_TRUE(regenerated == committed) << "regenerate it with: make_sample_dng samples/kiln_sample.dng";
    // The library call with default options must match too, so the tool adds nothing beyond the
    // defaults.
    EXPECT_TRUE(synth::makeDng(synth::DngOptions{}) == committed);
    EXPECT_LT(committed.size(), 2u * 1024 * 1024);
    std::remove(path.c_str());
}

TEST(SyntheticDngSample, ToolRefusesBadArguments) {
    const std::string tool = testhelp::quoted(MAKE_SAMPLE_DNG_PATH);
    const std::string out = testhelp::quoted(::testing::TempDir() + "make_sample_refused.dng");
    // Exit status 2 is expected for command-line errors: no output path, a flag without its value,
    // a non-numeric value and an unknown flag.
    EXPECT_EQ(testhelp::runCommand(tool + " 2>/dev/null"), 2);
    EXPECT_EQ(testhelp::runCommand(tool + " " + out + " --width 2>/dev/null"), 2);
    EXPECT_EQ(testhelp::runCommand(tool + " " + out + " --width abc 2>/dev/null"), 2);
    EXPECT_EQ(testhelp::runCommand(tool + " " + out + " --colour red 2>/dev/null"), 2);
    // Exit status 1 is expected once the arguments parse but the options are refused or the file
    // cannot be written.
    EXPECT_EQ(testhelp::runCommand(tool + " " + out + " --width 601 2>/dev/null"), 1);
    EXPECT_EQ(testhelp::runCommand(tool + " /nonexistent-dir/x.dng 2>/dev/null"), 1);
}

}  // namespace
