// SPDX-License-Identifier: GPL-3.0-or-later
// Tests of tools/kvt16_to_png: the sRGB encoding and exposure, row order,
// refusal of short or inconsistent files, and the whole preview loop from a
// synthetic DNG developed by LibRaw to the PNG a person looks at.
#include "testkit/synthetic_dng.h"
#include "testkit/libraw_develop.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <sys/stat.h>

namespace {

struct Kvt16 {
    uint32_t width = 0, height = 0;
    std::vector<uint16_t> samples;  // width * height * 3
};

// Builds the byte layout the converter reads: the eight magic bytes, then width and height as
// 32-bit little-endian values, then every sample low byte first, so a 3x2 image gives 16 + 36 = 52
// bytes.
std::vector<uint8_t> encodeKvt16(const Kvt16& image) {
    std::vector<uint8_t> out = {'K', 'V', 'T', '1', '6', 'R', 'G', 'B'};
    for (uint32_t v : {image.width, image.height})
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    for (uint16_t s : image.samples) {
        out.push_back(static_cast<uint8_t>(s & 0xff));
        out.push_back(static_cast<uint8_t>(s >> 8));
    }
    return out;
}

struct Png {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
    // The index is widened to size_t before multiplying, so row * width cannot wrap in 32 bits;
    // three bytes per pixel match the RGB format that readPng asks for.
    const uint8_t* at(uint32_t x, uint32_t y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

bool readPng(const std::string& path, Png& out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    // The format must be set before PNG_IMAGE_SIZE is taken, because the buffer size depends on
    // it; libpng then converts whatever the file holds to 8-bit RGB.
    image.format = PNG_FORMAT_RGB;
    out.width = image.width;
    out.height = image.height;
    out.rgb.assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) return false;
    return true;
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Runs the converter; its exit status.
int convert(const std::string& in, const std::string& out, const std::string& extra = "") {
    // extra is pasted unquoted so "--exposure 1" reaches the tool as two arguments; stderr is
    // dropped so refusals do not clutter the test log.
    return testhelp::runCommand(testhelp::quoted(KVT16_TO_PNG_PATH) + " " + testhelp::quoted(in) + " " +
                                testhelp::quoted(out) + " " + extra + " 2>/dev/null");
}

TEST(SyntheticDngKvt16ToPng, EncodesWithTheSrgbCurveAndExposure) {
    // Row 0: black, white, 0.18 grey, a sample on the curve's linear toe.
    // Row 1: 0.9, 0.09, 0.36, 0.61 -- distinct so row order shows.
    Kvt16 image{4, 2, {}};
    for (uint16_t s : {0, 65535, 11796, 100, 58982, 5898, 23593, 40000}) image.samples.insert(image.samples.end(), {s, s, s});
    // Only red of pixel 0 becomes white while green and blue stay black, so swapped channels would
    // fail both the loop and the check below.
    image.samples[0] = 65535;  // R of the first pixel, so channel order shows too
    const std::string in = ::testing::TempDir() + "kvt16_curve.kvt16";
    const std::string out = ::testing::TempDir() + "kvt16_curve.png";
    ASSERT_TRUE(testhelp::writeFile(in, encodeKvt16(image)));

    struct Case {
        const char* arguments;
        uint8_t expected[8];
    };
    const Case cases[] = {
        {"", {0, 255, 118, 5, 243, 85, 162, 205}},
        {"--exposure 1", {0, 255, 162, 10, 255, 118, 221, 255}},
        {"--exposure -1", {0, 188, 85, 3, 179, 60, 118, 150}},
    };
    for (const Case& c : cases) {
        // Removing the old PNG first keeps a previous case's output from passing this case.
        std::remove(out.c_str());
        ASSERT_EQ(convert(in, out, c.arguments), 0) << c.arguments;
        Png png;
        ASSERT_TRUE(readPng(out, png)) << c.arguments;
        ASSERT_EQ(png.width, 4u);
        ASSERT_EQ(png.height, 2u);
        for (uint32_t i = 0; i < 8; ++i) {
            // Index i walks row 0 then row 1, so a flipped image would put row 1's values first
            // and fail.
            const uint8_t* p = png.at(i % 4, i / 4);
            EXPECT_EQ(p[1], c.expected[i]) << c.arguments << " pixel " << i;
            EXPECT_EQ(p[2], c.expected[i]) << c.arguments << " pixel " << i;
        }
        EXPECT_EQ(png.at(0, 0)[0], c.expected[1]) << c.arguments;  // the red sample of pixel 0 is white
    }
}

TEST(SyntheticDngKvt16ToPng, RefusesShortOrInconsistentFiles) {
    Kvt16 good{3, 2, std::vector<uint16_t>(18, 1000)};
    const std::vector<uint8_t> valid = encodeKvt16(good);
    auto withSize = [&](uint32_t w, uint32_t h) {
        std::vector<uint8_t> f = valid;
        for (int i = 0; i < 4; ++i) f[8 + i] = static_cast<uint8_t>(w >> (8 * i)), f[12 + i] = static_cast<uint8_t>(h >> (8 * i));
        return f;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases = {
        {"empty file", {}},
        {"header cut short", {valid.begin(), valid.begin() + 10}},
        {"wrong magic", valid},
        {"samples one byte short", {valid.begin(), valid.end() - 1}},
        {"one byte too many", valid},
        {"header claims more rows", withSize(3, 3)},
        {"zero width", withSize(0, 2)},
        // 2147549185 * 4294836226 * 6 wraps to 12 in 64 bits: two pixels' worth.
        {"size that overflows", withSize(2147549185u, 4294836226u)},
    };
    // These edits rely on the list's order: index 2 is the wrong magic and index 4 the extra byte.
    cases[2].bytes[0] = 'X';
    cases[4].bytes.push_back(0);
    // Twelve sample bytes are two pixels, the amount a wrapped width * height * 6 would ask for,
    // so only a check that does not wrap refuses this file.
    cases.back().bytes.resize(16 + 12);

    const std::string in = ::testing::TempDir() + "kvt16_bad.kvt16";
    const std::string out = ::testing::TempDir() + "kvt16_bad.png";
    for (const Case& c : cases) {
        ASSERT_TRUE(testhelp::writeFile(in, c.bytes));
        std::remove(out.c_str());
        EXPECT_EQ(convert(in, out), 1) << c.what;
        // The converter checks the header before it creates the output, so a refused input must
        // leave no PNG behind.
        EXPECT_FALSE(exists(out)) << c.what;
    }
    std::remove(out.c_str());
    EXPECT_EQ(convert(::testing::TempDir() + "no-such-file.kvt16", out), 1);
    EXPECT_EQ(convert(::testing::TempDir(), out), 1);  // a directory
    EXPECT_FALSE(exists(out));

    // The valid file is written back so that the runs below differ from the good one only in their
    // arguments.
    ASSERT_TRUE(testhelp::writeFile(in, valid));
    EXPECT_EQ(convert(in, out), 0);
    EXPECT_EQ(convert(in, out, "--exposure"), 2);
    EXPECT_EQ(convert(in, out, "--exposure abc"), 2);
    // "nan" parses as a number but is refused as not finite, so it is a usage error with status 2,
    // not a conversion.
    EXPECT_EQ(convert(in, out, "--exposure nan"), 2);
    EXPECT_EQ(convert(in, out, "--gamma 2"), 2);
    EXPECT_EQ(testhelp::runCommand(testhelp::quoted(KVT16_TO_PNG_PATH) + " 2>/dev/null"), 2);
}

// The preview loop: synthetic DNG -> LibRaw linear development -> KVT16 ->
// kvt16_to_png. Patches come out at their sRGB-encoded values, where the
// orientation puts them. The files stay in the temporary folder for viewing.
TEST(SyntheticDngKvt16ToPng, PreviewOfDevelopedSampleShowsPatchesInPlace) {
    for (uint16_t orientation : {1, 6}) {
        synth::DngOptions o;
        o.orientation = orientation;
        testhelp::Developed d;
        ASSERT_TRUE(testhelp::develop(synth::makeDng(o), 3, true, d));
        const std::string stem = ::testing::TempDir() + "kiln_sample_o" + std::to_string(orientation);
        ASSERT_TRUE(testhelp::writeFile(stem + ".kvt16", encodeKvt16({d.width, d.height, d.rgb})));
        ASSERT_EQ(convert(stem + ".kvt16", stem + ".png"), 0);
        Png png;
        ASSERT_TRUE(readPng(stem + ".png", png));
        ASSERT_EQ(png.width, d.width);
        ASSERT_EQ(png.height, d.height);

        struct Expect {
            size_t patch;
            uint8_t r, g, b;  // sRGB-encoded patch value
        };
        // white 0.90, middle grey 0.18, red, orange yellow (bottom-right patch)
        for (const Expect& e : {Expect{0, 243, 243, 243}, Expect{3, 118, 118, 118}, Expect{6, 218, 56, 48},
                                Expect{23, 225, 164, 39}}) {
            const synth::Patch& p = synth::defaultPatches()[e.patch];
            const synth::PixelRect r = synth::patchCentre(p, o.width, o.height, 0.1);
            uint32_t x = 0, y = 0;
            // The patch centre is measured on the unrotated sensor and then mapped to where
            // orientation 6 puts it in the developed image.
            synth::orientedPosition(orientation, o.width, o.height, (r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2, x, y);
            const uint8_t* px = png.at(x, y);
            // A tolerance of one level allows for rounding through LibRaw's development before the
            // 8-bit encoding.
            EXPECT_NEAR(px[0], e.r, 1) << p.name << " orientation " << orientation;
            EXPECT_NEAR(px[1], e.g, 1) << p.name << " orientation " << orientation;
            EXPECT_NEAR(px[2], e.b, 1) << p.name << " orientation " << orientation;
        }
    }
}

}  // namespace
