// SPDX-License-Identifier: GPL-3.0-or-later
// Camera constants: parsing a camconst.json the test writes, the camera-list
// names, the choice of colour source for a table of identified cameras, the
// matrix maths against LibRaw's own, and the LibRaw hook end to end on tiny
// raw files written here.
//
// The end-to-end files are minimal uncompressed TIFF raws (not DNGs, whose
// embedded matrices always win): LibRaw identifies them by their Make and
// Model tags and runs its usual lookup, so a file naming "Canon" "EOS R5"
// gets, from LibRaw alone, the EOS R's matrix by name prefix -- exactly the
// case the camera constants mend.
#include "camconst/camera_constants.h"
#include "engine/libraw/camera_colour.h"
#include "testkit/process.h"
#include "testkit/synthetic_dng.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace rawkiln {
namespace {

namespace fs = std::filesystem;

// Directory of the optional sample raw files; tests that need one of them skip or narrow their
// checks when it is absent.
const std::string kCorpus = RAWKILN_CORPUS;

// Per-test scratch folder, made empty on construction and deleted with everything in it when the
// object goes out of scope.
class TempDir {
public:
    TempDir()
    {
        // The process id and the running test's name make the path differ between concurrent test
        // processes and between tests, so no two tests share a folder.
        path_ = fs::temp_directory_path() /
                ("rawkiln-camconst-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything an earlier run left at the same path, so every test starts with an empty
        // folder.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    // Gives a path inside the folder without creating the file; an empty name gives the folder
    // itself, which the unreadable-file test relies on.
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

void writeText(const std::string& path, const std::string& text)
{
    // Binary mode writes the bytes exactly as given, including the invalid bytes of the malformed
    // cases.
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A small camera constants file in the file's own style: comments, string
// and array make_model, and each form of level the loader takes.
const char* const kConstantsText = R"json(
/* camera constants written by the test */
{"camera_constants": [
    { // prefix-only in LibRaw: it would take the EOS R's matrix
        "make_model": "Canon EOS R5",
        "dcraw_matrix": [ 9766, -2953, -1254, -4276, 12116, 2433, -437, 1336, 5131 ],
        "ranges": { "white": 16000, "black": 66047 } // absolute black 512
    },
    {
        "make_model": [ "FUJIFILM X-H2", "FUJIFILM X-T5" ],
        "dcraw_matrix": [ 11809, -5358, -1141, -4248, 12164, 2343, -514, 1097, 5848 ],
        "ranges": { "white": [ 16100, 16200, 16050 ] }
    },
    {
        "make_model": "Nikon D1",
        "dcraw_matrix": [ 7000, -2000, -900, -9000, 17000, 2000, -2800, 3300, 8300 ]
    },
    {
        "make_model": "XIAOYI M1",
        "dcraw_matrix": [ 7158, -1911, -606, -3603, 10669, 3277, -1006, 1974, 5290 ],
        "ranges": {
            "black": [ { "iso": 100, "levels": 10 }, { "iso": [ 3200, 6400 ], "levels": [ 50, 60, 50 ] } ],
            "white": [
                { "iso": 100, "levels": [ 10000, 11000, 10000, 12000 ] },
                { "iso": [ 1600, 3200 ], "levels": 11500 }
            ]
        }
    },
    { "make_model": "Sony ILCE-1", "ranges": { "white": 16300 } },          // no matrix
    { "make_model": "Sony ILCE-9M2", "dcraw_matrix": [ 1, 2, 3, 4, 5, 6, 7, 8 ] }, // malformed: dropped
    { "make_model": "Olympus E-M10MarkIV", "dcraw_matrix": [ 9476, -3182, -765, -2613, 10958, 1893, -449, 1315, 5268 ],
      "range": { "white": 4000 } },  // misspelt key: ignored, as the file's own reader does
    { "dcraw_matrix": [ 1, 0, 0, 0, 1, 0, 0, 0, 1 ] },                   // no make_model: skipped
    "not an object"
]}
)json";

// EXPECT rather than ASSERT because gtest's ASSERT macros need a void function; a failed parse is
// recorded and the test goes on with whatever was parsed.
CameraConstants parsedTestConstants()
{
    CameraConstants c;
    EXPECT_TRUE(parseCameraConstants(kConstantsText, c));
    return c;
}

// --- Parsing ---------------------------------------------------------------

TEST(RawkilnCameraConstantsParse, ReadsEntriesAndTheFormsOfLevels)
{
    TempDir dir;
    const std::string path = dir.file("camconst.json");
    writeText(path, kConstantsText);
    CameraConstants c;
    ASSERT_EQ(loadCameraConstants(path, c), ConstantsLoadStatus::Loaded);
    // Of the nine array items, the item without make_model and the bare string are skipped, while
    // the malformed-matrix and misspelt-key entries are kept, which leaves seven; the two FUJIFILM
    // names share one entry.
    EXPECT_EQ(c.cameras.size(), 7u);

    const CameraConstant* r5 = findCameraConstant(c, "Canon", "EOS R5");
    ASSERT_NE(r5, nullptr);
    EXPECT_TRUE(r5->hasMatrix);
    EXPECT_EQ(r5->dcrawMatrix[0], 9766);
    EXPECT_EQ(r5->dcrawMatrix[8], 5131);
    ChannelLevels l{};
    // A single number for white fills all four channels at any ISO, so ISO 100 here stands for any
    // ISO.
    ASSERT_TRUE(levelsAtIso(r5->white, 100, l));
    EXPECT_EQ(l, (ChannelLevels{16000, 16000, 16000, 16000}));
    ASSERT_TRUE(levelsAtIso(r5->black, 100, l));
    // The black level is stored exactly as written; the end-to-end hook test shows it becoming 512
    // once applied.
    EXPECT_EQ(l[0], 66047);

    // Both spellings of an array make_model, letter case ignored.
    const CameraConstant* xh2 = findCameraConstant(c, "Fujifilm", "X-H2");
    ASSERT_NE(xh2, nullptr);
    EXPECT_EQ(findCameraConstant(c, "FUJIFILM", "x-t5"), xh2);
    // ISO 0 stands for an unknown ISO; with only one entry, that entry is used.
    ASSERT_TRUE(levelsAtIso(xh2->white, 0, l));
    // Three values map to R, G and B, and the fourth channel (G2) copies G, so {16100, 16200,
    // 16050} becomes {16100, 16200, 16050, 16200}.
    EXPECT_EQ(l, (ChannelLevels{16100, 16200, 16050, 16200}));  // G2 = G
    // An entry with no black in its ranges has no black levels, unlike an entry that states zero.
    EXPECT_TRUE(xh2->black.entries.empty());

    const CameraConstant* noMatrix = findCameraConstant(c, "Sony", "ILCE-1");
    ASSERT_NE(noMatrix, nullptr);
    EXPECT_FALSE(noMatrix->hasMatrix);
    const CameraConstant* badMatrix = findCameraConstant(c, "Sony", "ILCE-9M2");
    ASSERT_NE(badMatrix, nullptr);
    EXPECT_FALSE(badMatrix->hasMatrix);
    const CameraConstant* misspelt = findCameraConstant(c, "Olympus", "E-M10MarkIV");
    ASSERT_NE(misspelt, nullptr);
    // The entry is still found by name, but nothing under the misspelt "range" key is read as
    // levels.
    EXPECT_TRUE(misspelt->white.entries.empty());

    // Exact names only: no prefix matches either way.
    EXPECT_EQ(findCameraConstant(c, "Canon", "EOS R"), nullptr);
    // Neither a shorter name ("EOS R") nor a longer one ("EOS R50") matches the "EOS R5" entry.
    EXPECT_EQ(findCameraConstant(c, "Canon", "EOS R50"), nullptr);
}

TEST(RawkilnCameraConstantsParse, IsoDependentLevelsTakeTheNearestEntry)
{
    const CameraConstants c = parsedTestConstants();
    const CameraConstant* yi = findCameraConstant(c, "XIAOYI", "M1");
    ASSERT_NE(yi, nullptr);
    // Each case gives the four channel levels expected at one ISO. An entry whose iso is an array
    // covers each listed ISO, and the nearest listed ISO wins.
    struct Case {
        double iso;
        ChannelLevels white, black;
    } cases[] = {
        {0, {10000, 11000, 10000, 12000}, {10, 10, 10, 10}},      // unknown ISO: first entry
        {100, {10000, 11000, 10000, 12000}, {10, 10, 10, 10}},
        {800, {10000, 11000, 10000, 12000}, {10, 10, 10, 10}},    // 700 from 100, 800 from 1600
        {1200, {11500, 11500, 11500, 11500}, {10, 10, 10, 10}},   // white: 1600 nearest; black: 100
        {2400, {11500, 11500, 11500, 11500}, {50, 60, 50, 60}},
        {25600, {11500, 11500, 11500, 11500}, {50, 60, 50, 60}},
    };
    // levelsAtIso must return true for both white and black, since this entry lists both.
    for (const Case& k : cases) {
        ChannelLevels w{}, b{};
        ASSERT_TRUE(levelsAtIso(yi->white, k.iso, w));
        ASSERT_TRUE(levelsAtIso(yi->black, k.iso, b));
        EXPECT_EQ(w, k.white) << "ISO " << k.iso;
        EXPECT_EQ(b, k.black) << "ISO " << k.iso;
    }
}

TEST(RawkilnCameraConstantsParse, UnusableFilesAreReportedNotThrown)
{
    TempDir dir;
    CameraConstants c;
    EXPECT_EQ(loadCameraConstants(dir.file("absent.json"), c), ConstantsLoadStatus::Missing);
    // An empty file, a truncated array, a top-level array, a wrong top-level key, camera_constants
    // as an object instead of an array, and bytes that are not JSON.
    const struct {
        const char* text;
    } bad[] = {{""}, {"{ \"camera_constants\": [ "}, {"[1, 2, 3]"}, {"{\"cameras\": []}"},
               {"{\"camera_constants\": {}}"}, {"\xff\xfe garbage"}};
    for (const auto& b : bad) {
        writeText(dir.file("bad.json"), b.text);
        EXPECT_EQ(loadCameraConstants(dir.file("bad.json"), c), ConstantsLoadStatus::Malformed)
            << b.text;
        // After each failed load the camera list is empty, so no partial result is left in c.
        EXPECT_TRUE(c.cameras.empty());
    }
    // A directory opens but cannot be read.
    EXPECT_EQ(loadCameraConstants(dir.file(""), c), ConstantsLoadStatus::Unreadable);
}

// --- LibRaw's camera list ---------------------------------------------------

TEST(RawkilnCameraConstantsList, ListEntriesGiveExactNamesOnly)
{
    // List entries in the forms the parser has to split: slash-separated aliases, a parenthesised
    // alias, an unclosed parenthesis, a make with a space, and comma-separated models.
    const LibRawCameraList list = makeLibRawCameraList({
        "Canon EOS R",
        "Canon EOS 550D / Rebel T2i / Kiss X4",
        "Sony ILCE-7M3 (A7 III)",
        "Sony ILCE-7R (A7R",
        "PhaseOne IQ3 100MP",
        "Panasonic DMC-ZS40, DMC-TZ60 / TZ61",
    });
    const struct {
        const char* make;
        const char* model;
        bool listed;
    } cases[] = {
        {"Canon", "EOS R", true},        {"canon", "eos r", true},
        {"Canon", "EOS R5", false},      {"Canon", "EOS", false},
        {"Canon", "EOS 550D", true},     {"Canon", "Rebel T2i", true},
        {"Canon", "EOS Kiss X4", true},  {"Sony", "ILCE-7M3", true},
        {"Sony", "ILCE-7M3 (A7 III)", true}, {"Sony", "ILCE-7R", true},
        {"Sony", "ILCE-7", false},       {"Phase One", "IQ3 100MP", true},
        {"Panasonic", "DMC-TZ60", true}, {"Panasonic", "TZ61", true},
        {"", "EOS R", false},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(libRawListContains(list, k.make, k.model), k.listed) << k.make << " " << k.model;
    }
}

TEST(RawkilnCameraConstantsList, TheSystemListKnowsOldBodiesNotNewOnes)
{
    // The list LibRaw itself carries: older bodies appear under their exact names, while newer
    // ones such as "EOS R5" and "Z 6_2" do not.
    const LibRawCameraList& list = libRawCameraList();
    EXPECT_TRUE(libRawListContains(list, "Nikon", "D1"));
    EXPECT_TRUE(libRawListContains(list, "Canon", "EOS R"));
    EXPECT_TRUE(libRawListContains(list, "Olympus", "E-M1 Mark III"));
    EXPECT_FALSE(libRawListContains(list, "Canon", "EOS R5"));
    EXPECT_FALSE(libRawListContains(list, "Nikon", "Z 6_2"));
}

// --- The choice ---------------------------------------------------------------

TEST(RawkilnCameraConstantsChoice, TableOfIdentifiedCameras)
{
    const CameraConstants c = parsedTestConstants();
    // Builds an identification whose normalised and in-file names are the same, with the three
    // LibRaw and DNG flags set directly instead of read from a file.
    auto ident = [](std::string make, std::string model, bool listed, bool matrix, bool dng) {
        CameraIdentification id;
        id.make = id.fileMake = make;
        id.model = id.fileModel = model;
        id.inLibRawList = listed;
        id.libRawHasMatrix = matrix;
        id.dngEmbeddedMatrix = dng;
        return id;
    };
    CameraIdentification fourColour = ident("Canon", "EOS R5", false, true, false);
    fourColour.colors = 4;
    // The normalised model matches no constants entry, but the file's own model "X-H2" does, so
    // the choice has to fall back to the file's name.
    CameraIdentification normalisedAway = ident("Fujifilm", "X-H2 (normalised)", false, false, false);
    normalisedAway.fileModel = "X-H2";

    const struct {
        const char* what;
        CameraIdentification id;
        bool withConstants;
        ColourSource source;
        ColourReason reason;
        const char* constantsName;  // expected entry, or nullptr
    } cases[] = {
        {"exact LibRaw match beats the constants", ident("Nikon", "D1", true, true, false), true,
         ColourSource::LibRaw, ColourReason::LibRawExactMatch, nullptr},
        {"prefix-only LibRaw match", ident("Canon", "EOS R5", false, true, false), true,
         ColourSource::CameraConstants, ColourReason::ConstantsNotInLibRawList, "Canon EOS R5"},
        {"listed but no LibRaw matrix", ident("Fujifilm", "X-H2", true, false, false), true,
         ColourSource::CameraConstants, ColourReason::ConstantsNoLibRawMatrix, "FUJIFILM X-H2"},
        {"unlisted, no LibRaw matrix", ident("FUJIFILM", "X-T5", false, false, false), true,
         ColourSource::CameraConstants, ColourReason::ConstantsNoLibRawMatrix, "FUJIFILM X-H2"},
        {"file's model when the normalised one is unknown", normalisedAway, true,
         ColourSource::CameraConstants, ColourReason::ConstantsNoLibRawMatrix, "FUJIFILM X-H2"},
        {"make spelt differently", ident("YI", "M1", false, false, false), true,
         ColourSource::CameraConstants, ColourReason::ConstantsNoLibRawMatrix, "XIAOYI M1"},
        {"DNG matrices always win", ident("Canon", "EOS R5", false, true, true), true,
         ColourSource::LibRaw, ColourReason::DngEmbeddedMatrix, nullptr},
        {"DNG, no LibRaw matrix either", ident("Fujifilm", "X-H2", false, false, true), true,
         ColourSource::LibRaw, ColourReason::DngEmbeddedMatrix, nullptr},
        {"unknown to both", ident("Kilnworks", "Synthetic One", false, false, false), true,
         ColourSource::LibRaw, ColourReason::UnknownToConstants, nullptr},
        {"constants know it without a matrix", ident("Sony", "ILCE-1", false, true, false), true,
         ColourSource::LibRaw, ColourReason::UnknownToConstants, "Sony ILCE-1"},
        {"malformed matrix dropped", ident("Sony", "ILCE-9M2", false, true, false), true,
         ColourSource::LibRaw, ColourReason::UnknownToConstants, "Sony ILCE-9M2"},
        {"no constants file", ident("Canon", "EOS R5", false, true, false), false,
         ColourSource::LibRaw, ColourReason::NoConstantsFile, nullptr},
        {"four-colour sensor", fourColour, true, ColourSource::LibRaw,
         ColourReason::NotThreeColour, "Canon EOS R5"},
    };
    for (const auto& k : cases) {
        // A null pointer stands for "no constants file".
        const CameraColourChoice got = chooseCameraColour(k.id, k.withConstants ? &c : nullptr);
        EXPECT_EQ(got.source, k.source) << k.what;
        EXPECT_EQ(got.reason, k.reason) << k.what;
        // When an entry is expected, the choice names it even if LibRaw's colour is kept, as in
        // the no-matrix and malformed-matrix cases. Otherwise a LibRaw choice must name no entry.
        if (k.constantsName != nullptr) {
            ASSERT_NE(got.camera, nullptr) << k.what;
            EXPECT_EQ(got.camera->names.front(), k.constantsName) << k.what;
        } else if (k.source == ColourSource::LibRaw) {
            EXPECT_EQ(got.camera, nullptr) << k.what;
        }
    }
}

// --- Tiny TIFF raws for LibRaw ----------------------------------------------

// An uncompressed 16-bit CFA TIFF with Make and Model: LibRaw identifies it
// as a raw of that camera (RGGB; G2 counts as green). `rgb` gives the raw
// value of each CFA colour everywhere (a flat field).
std::vector<uint8_t> makeTinyRaw(const std::string& make, const std::string& model,
                                 std::array<uint16_t, 3> rgb, uint32_t width = 64,
                                 uint32_t height = 48)
{
    std::vector<uint8_t> out;
    // Writes little-endian values, matching the "II" byte order in the header.
    auto u16 = [&](uint32_t v) {
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    };
    auto u32 = [&](uint32_t v) {
        u16(v & 0xffff);
        u16(v >> 16);
    };
    struct Tag {
        uint16_t tag, type;
        uint32_t count, value;
    };
    const uint32_t tagCount = 10;
    // Ten 12-byte entries plus a 2-byte count and a 4-byte next-IFD offset give 126 bytes. After
    // the 8-byte header, Make starts at 134, so for "Canon" Model starts at 140.
    const uint32_t ifdSize = 2 + tagCount * 12 + 4;
    const uint32_t makeAt = 8 + ifdSize;
    const uint32_t modelAt = makeAt + uint32_t(make.size() + 1);
    uint32_t dataAt = modelAt + uint32_t(model.size() + 1);
    // Moves an odd data offset to the next even one: for "Canon" "EOS R5", 140 + 7 = 147 becomes
    // 148.
    dataAt += dataAt & 1;
    // Two bytes per 16-bit sample: 64 × 48 × 2 = 6144 bytes by default.
    const uint32_t dataBytes = width * height * 2;
    // Entries in ascending tag order: width, height, 16 bits per sample, no compression, CFA
    // photometric interpretation, Make, Model, strip offset, one sample per pixel, and strip byte
    // count. Type 2 is ASCII, 3 SHORT, 4 LONG.
    const Tag tags[tagCount] = {
        {256, 4, 1, width},   {257, 4, 1, height},  {258, 3, 1, 16},      {259, 3, 1, 1},
        {262, 3, 1, 32803},   {271, 2, uint32_t(make.size() + 1), makeAt},
        {272, 2, uint32_t(model.size() + 1), modelAt},
        {273, 4, 1, dataAt},  {277, 3, 1, 1},       {279, 4, 1, dataBytes},
    };
    // "II" marks little-endian; 42 is the TIFF magic number, and the u32(8) that follows places
    // the only IFD right after the header.
    out.insert(out.end(), {'I', 'I', 42, 0});
    u32(8);
    u16(tagCount);
    for (const Tag& t : tags) {
        u16(t.tag);
        u16(t.type);
        u32(t.count);
        // A SHORT value fills the first two bytes of the 4-byte value field, and the rest is
        // zero-padded.
        if (t.type == 3) {
            u16(t.value);
            u16(0);
        } else {
            u32(t.value);
        }
    }
    // A next-IFD offset of zero ends the chain, so the file has one image directory.
    u32(0);
    out.insert(out.end(), make.begin(), make.end());
    out.push_back(0);
    out.insert(out.end(), model.begin(), model.end());
    out.push_back(0);
    // Zero-fills the gap between the end of the Model string and the even data offset.
    out.resize(dataAt, 0);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // Index into rgb: even rows alternate R, G and odd rows G, B, which gives the RGGB
            // pattern with both greens reading rgb[1].
            const int colour = (y & 1) == 0 ? ((x & 1) == 0 ? 0 : 1) : ((x & 1) == 0 ? 1 : 2);
            u16(rgb[std::size_t(colour)]);
        }
    }
    return out;
}

// A LibRaw set up as the engine develops: 16-bit linear, as-shot white
// balance, no rescaling to the image's own maximum. (Output colour 0 is not
// used: LibRaw 0.20 indexes its colour-space names with it minus one while
// processing.)
std::unique_ptr<LibRaw> engineLikeLibRaw(int outputColor = 1)
{
    // The settings below give linear 16-bit output with no automatic brightening, the file's white
    // balance and matrix, and no lowering of the white level to the image's own maximum.
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    libraw_output_params_t& p = raw->imgdata.params;
    p.output_bps = 16;
    p.gamm[0] = p.gamm[1] = 1.0;
    p.no_auto_bright = 1;
    p.output_color = outputColor;
    p.use_camera_wb = 1;
    p.use_camera_matrix = 1;
    p.user_qual = 3;
    p.adjust_maximum_thr = 0.0f;
    p.highlight = 0;
    return raw;
}

void expectRgbCam(const float got[3][4], const float want[3][4], float tolerance,
                  const std::string& what)
{
    // Only the 3×3 part is compared; the fourth column is not.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(got[i][j], want[i][j], tolerance) << what << " [" << i << "][" << j << "]";
        }
    }
}

// --- Matrix maths against LibRaw ----------------------------------------------

TEST(RawkilnCameraConstantsMaths, RgbCamFromCamXyzMatchesLibRaw)
{
    TempDir dir;
    const std::string synthetic = dir.file("eos-r.tif");
    {
        // A tiny "EOS R" raw, which LibRaw matches exactly, so cam_xyz is LibRaw's own matrix for
        // that camera.
        const std::vector<uint8_t> bytes = makeTinyRaw("Canon", "EOS R", {1000, 2000, 1500});
        std::ofstream(synthetic, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    const std::string nef = kCorpus + "/raw/hsexif_RAW_NIKON_D1.NEF";
    const struct {
        std::string path;
        bool optional;
    } files[] = {{synthetic, false}, {nef, true}};
    int checked = 0;
    for (const auto& f : files) {
        if (f.optional && !fs::exists(f.path)) {
            continue;
        }
        LibRaw raw(LIBRAW_OPTIONS_NONE);
        ASSERT_EQ(raw.open_file(f.path.c_str()), LIBRAW_SUCCESS) << f.path;
        const libraw_colordata_t& color = raw.imgdata.color;
        // Copied into doubles because matricesFromCamXyz takes doubles and LibRaw stores floats.
        double camXyz[4][3];
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 3; ++j) {
                camXyz[i][j] = color.cam_xyz[i][j];
            }
        }
        // A zero first element means LibRaw found no matrix for the file, and the comparison below
        // would prove nothing.
        ASSERT_NE(camXyz[0][0], 0.0) << f.path;
        const CameraMatrices m = matricesFromCamXyz(camXyz, raw.imgdata.idata.colors);
        // The tolerance allows for float rounding only; preMul is compared relative to its size,
        // since the multipliers are not near 1.
        expectRgbCam(m.rgbCam, color.rgb_cam, 2e-6f, f.path);
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(m.preMul[c], color.pre_mul[c], 2e-6f * color.pre_mul[c]) << f.path;
        }
        ++checked;
    }
    // The synthetic file has passed by now; a skip here only reports that the optional NEF was not
    // found.
    if (checked < 2) {
        GTEST_SKIP() << "corpus file absent: " << nef << " (the synthetic file was checked)";
    }
}

TEST(RawkilnCameraConstantsMaths, DcrawMatrixIsScaledByTenThousand)
{
    const std::array<int, 9> dcraw = {9766, -2953, -1254, -4276, 12116, 2433, -437, 1336, 5131};
    double camXyz[4][3]{};
    for (int i = 0; i < 9; ++i) {
        // Camera-constants matrices are in ten-thousandths, so 9766 becomes 0.9766. i / 3 picks
        // the row and i % 3 the column, and the fourth row stays zero for a three-colour camera.
        camXyz[i / 3][i % 3] = dcraw[std::size_t(i)] / 10000.0;
    }
    const CameraMatrices a = matricesFromDcrawMatrix(dcraw);
    const CameraMatrices b = matricesFromCamXyz(camXyz, 3);
    // A zero tolerance: both paths must produce exactly the same floats.
    expectRgbCam(a.rgbCam, b.rgbCam, 0.0f, "dcraw");
    // A neutral camera response (after daylight balance) maps to neutral
    // sRGB: each row of rgb_cam sums to 1.
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(a.rgbCam[i][0] + a.rgbCam[i][1] + a.rgbCam[i][2], 1.0f, 1e-5f);
        // A three-colour camera leaves the fourth column at zero.
        EXPECT_EQ(a.rgbCam[i][3], 0.0f);
    }
}

// --- The hook end to end ---------------------------------------------------------

class RawkilnCameraConstantsHook : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(parseCameraConstants(kConstantsText, constants));
        r5 = findCameraConstant(constants, "Canon", "EOS R5");
        ASSERT_NE(r5, nullptr);
        // The rgb_cam and pre_mul the hook tests should find after the constants' R5 matrix is
        // applied.
        expected = matricesFromDcrawMatrix(r5->dcrawMatrix);
    }
    std::string writeRaw(const std::string& make, const std::string& model,
                         std::array<uint16_t, 3> rgb = {3000, 5000, 2500})
    {
        // Files are named after the model, so each camera written in one test gets its own file.
        const std::string path = dir.file(model + ".tif");
        const std::vector<uint8_t> bytes = makeTinyRaw(make, model, rgb);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }

    TempDir dir;
    CameraConstants constants;
    const CameraConstant* r5 = nullptr;
    CameraMatrices expected;
};

TEST_F(RawkilnCameraConstantsHook, LibRawAloneGivesTheEosR5ThePrefixMatrix)
{
    auto eosR = engineLikeLibRaw();
    auto eosR5 = engineLikeLibRaw();
    ASSERT_EQ(eosR->open_file(writeRaw("Canon", "EOS R").c_str()), LIBRAW_SUCCESS);
    ASSERT_EQ(eosR5->open_file(writeRaw("Canon", "EOS R5").c_str()), LIBRAW_SUCCESS);
    // With a zero tolerance, LibRaw gives the unlisted "EOS R5" exactly the "EOS R" matrix, which
    // is the prefix match the constants are there to replace.
    expectRgbCam(eosR5->imgdata.color.rgb_cam, eosR->imgdata.color.rgb_cam, 0.0f, "prefix");

    const CameraIdentification id = identifyCamera(*eosR5);
    EXPECT_EQ(id.make, "Canon");
    EXPECT_EQ(id.model, "EOS R5");
    EXPECT_FALSE(id.inLibRawList);
    EXPECT_TRUE(id.libRawHasMatrix);
    EXPECT_FALSE(id.dngEmbeddedMatrix);
    EXPECT_TRUE(identifyCamera(*eosR).inLibRawList);

    // Without the constants file LibRaw's choice stands, untouched.
    float before[3][4];
    // Twelve floats: the whole 3×4 rgb_cam, copied before the hook runs.
    std::copy(&eosR5->imgdata.color.rgb_cam[0][0], &eosR5->imgdata.color.rgb_cam[0][0] + 12,
              &before[0][0]);
    const CameraColourChoice choice = applyCameraColour(*eosR5, nullptr);
    EXPECT_EQ(choice.reason, ColourReason::NoConstantsFile);
    expectRgbCam(eosR5->imgdata.color.rgb_cam, before, 0.0f, "untouched");
}

TEST_F(RawkilnCameraConstantsHook, TheConstantsMatrixSurvivesDevelopment)
{
    auto raw = engineLikeLibRaw();
    ASSERT_EQ(raw->open_file(writeRaw("Canon", "EOS R5").c_str()), LIBRAW_SUCCESS);
    // The hook runs after open_file and before unpack, the order the next test requires.
    const CameraColourChoice choice = applyCameraColour(*raw, &constants);
    EXPECT_EQ(choice.source, ColourSource::CameraConstants);
    EXPECT_EQ(choice.reason, ColourReason::ConstantsNotInLibRawList);
    EXPECT_EQ(choice.camera, r5);
    ASSERT_EQ(raw->unpack(), LIBRAW_SUCCESS);
    const libraw_colordata_t& color = raw->imgdata.color;
    // The stored black 66047 takes effect as an absolute black of 512 on every channel, and the
    // single white of 16000 becomes the maximum.
    EXPECT_EQ(color.black + color.cblack[0], 512u);  // absolute black, all channels
    EXPECT_EQ(color.maximum, 16000u);
    ASSERT_EQ(raw->dcraw_process(), LIBRAW_SUCCESS);
    // What the engine reads after processing.
    expectRgbCam(color.rgb_cam, expected.rgbCam, 0.0f, "after dcraw_process");
    // cam_xyz holds the dcraw matrix divided by ten thousand: 9766 becomes 0.9766.
    EXPECT_FLOAT_EQ(color.cam_xyz[0][0], 0.9766f);
}

TEST_F(RawkilnCameraConstantsHook, WrittenAfterUnpackItIsLost)
{
    // unpack() saves the colour data that dcraw_process() restores: the hook
    // has to run before unpack().
    auto raw = engineLikeLibRaw();
    ASSERT_EQ(raw->open_file(writeRaw("Canon", "EOS R5").c_str()), LIBRAW_SUCCESS);
    float libRawOwn[3][4];
    std::copy(&raw->imgdata.color.rgb_cam[0][0], &raw->imgdata.color.rgb_cam[0][0] + 12,
              &libRawOwn[0][0]);
    // Unpacking first and applying the hook afterwards shows that dcraw_process() brings back
    // LibRaw's own matrix.
    ASSERT_EQ(raw->unpack(), LIBRAW_SUCCESS);
    applyCameraColour(*raw, &constants);
    ASSERT_EQ(raw->dcraw_process(), LIBRAW_SUCCESS);
    expectRgbCam(raw->imgdata.color.rgb_cam, libRawOwn, 0.0f, "restored");
}

TEST_F(RawkilnCameraConstantsHook, LibRawsOwnSrgbDevelopmentUsesMatrixWhiteAndBlack)
{
    // LibRaw's own sRGB output of a flat field: black subtracted, daylight
    // multipliers, scaled to the white level, then rgb_cam -- all from the
    // constants. (The tiny file has no as-shot balance, and LibRaw would
    // then balance automatically: ask for the daylight one.)
    const std::array<uint16_t, 3> rawValues = {3000, 5000, 2500};
    auto raw = engineLikeLibRaw(/*outputColor=*/1);
    // With no as-shot balance in the tiny file, turning off camera white balance makes LibRaw use
    // the daylight multipliers from pre_mul.
    raw->imgdata.params.use_camera_wb = 0;
    ASSERT_EQ(raw->open_file(writeRaw("Canon", "EOS R5", rawValues).c_str()), LIBRAW_SUCCESS);
    ASSERT_EQ(applyCameraColour(*raw, &constants).source, ColourSource::CameraConstants);
    ASSERT_EQ(raw->unpack(), LIBRAW_SUCCESS);
    ASSERT_EQ(raw->dcraw_process(), LIBRAW_SUCCESS);

    const double black = 512, white = 16000;
    const float* pm = expected.preMul;
    // Dividing by the smallest multiplier makes it 1, as LibRaw scales them.
    const double least = std::min({pm[0], pm[1], pm[2]});
    double cam[3];
    for (int c = 0; c < 3; ++c) {
        // Black-subtracted value, balanced, and stretched so the white maps to 65535: 65535 /
        // 15488 ≈ 4.2313, so red gives 2488 × 4.2313 ≈ 10528 before its multiplier ratio, green
        // 4488 gives ≈ 18990 and blue 1988 gives ≈ 8412.
        cam[c] = (rawValues[std::size_t(c)] - black) * (pm[c] / least) * 65535.0 / (white - black);
    }
    const int w = raw->imgdata.sizes.width, h = raw->imgdata.sizes.height;
    // The centre pixel of a flat field, where demosaicing has the same value all around; each
    // pixel holds four 16-bit channels.
    const unsigned short* centre = raw->imgdata.image[(h / 2) * w + w / 2];
    for (int i = 0; i < 3; ++i) {
        double want = 0;
        for (int c = 0; c < 3; ++c) {
            want += expected.rgbCam[i][c] * cam[c];
        }
        // LibRaw clips its output to the 16-bit range, so the expected value is clipped the same
        // way.
        want = std::clamp(want, 0.0, 65535.0);
        // Two units plus 0.2% leaves room for LibRaw's integer steps.
        EXPECT_NEAR(centre[i], want, 2.0 + 0.002 * want) << "channel " << i;
    }
}

TEST_F(RawkilnCameraConstantsHook, NoMatrixInLibRawGetsTheConstantsAndTheirWhite)
{
    auto raw = engineLikeLibRaw();
    ASSERT_EQ(raw->open_file(writeRaw("FUJIFILM", "X-H2").c_str()), LIBRAW_SUCCESS);
    const CameraIdentification id = identifyCamera(*raw);
    EXPECT_FALSE(id.libRawHasMatrix);
    const CameraColourChoice choice = applyCameraColour(*raw, &constants);
    EXPECT_EQ(choice.reason, ColourReason::ConstantsNoLibRawMatrix);
    const CameraMatrices want = matricesFromDcrawMatrix(choice.camera->dcrawMatrix);
    ASSERT_EQ(raw->unpack(), LIBRAW_SUCCESS);
    ASSERT_EQ(raw->dcraw_process(), LIBRAW_SUCCESS);
    expectRgbCam(raw->imgdata.color.rgb_cam, want.rgbCam, 0.0f, "X-H2");
    // Per-channel whites: the lowest, where the first channel clips.
    EXPECT_EQ(raw->imgdata.color.maximum + raw->imgdata.color.black, 16050u);
}

TEST_F(RawkilnCameraConstantsHook, ExactMatchesAndDngsKeepLibRawsColour)
{
    {
        auto raw = engineLikeLibRaw();
        ASSERT_EQ(raw->open_file(writeRaw("Canon", "EOS R").c_str()), LIBRAW_SUCCESS);
        CameraConstants withEosR = constants;
        // byName maps a lower-case full name to an index in cameras; index 0 is the R5 entry. Even
        // with the constants knowing "EOS R", LibRaw's exact match wins.
        withEosR.byName["canon eos r"] = 0;  // the constants know it too
        EXPECT_EQ(applyCameraColour(*raw, &withEosR).reason, ColourReason::LibRawExactMatch);
    }
    synth::DngOptions options;
    options.make = "Canon";
    options.model = "EOS R5";
    const std::string dng = dir.file("r5.dng");
    // A DNG carries its own matrices, so the R5's unlisted name does not matter here.
    ASSERT_TRUE(synth::writeDng(dng, options));
    auto raw = engineLikeLibRaw();
    ASSERT_EQ(raw->open_file(dng.c_str()), LIBRAW_SUCCESS);
    float before[3][4];
    std::copy(&raw->imgdata.color.rgb_cam[0][0], &raw->imgdata.color.rgb_cam[0][0] + 12,
              &before[0][0]);
    EXPECT_EQ(applyCameraColour(*raw, &constants).reason, ColourReason::DngEmbeddedMatrix);
    expectRgbCam(raw->imgdata.color.rgb_cam, before, 0.0f, "DNG");
}

// --- The installed file --------------------------------------------------------

TEST(RawkilnCameraConstantsSystemFile, InstalledFileParsesAndAddsCameras)
{
    if (!fs::exists(kCameraConstantsPath)) {
        GTEST_SKIP() << "camera constants not installed: " << kCameraConstantsPath;
    }
    CameraConstants c;
    ASSERT_EQ(loadCameraConstants(kCameraConstantsPath, c), ConstantsLoadStatus::Loaded);
    // The installed file has to hold well over a small test's worth of cameras.
    EXPECT_GT(c.cameras.size(), 200u);
    const CameraConstant* r5 = findCameraConstant(c, "Canon", "EOS R5");
    ASSERT_NE(r5, nullptr);
    EXPECT_TRUE(r5->hasMatrix);
    EXPECT_NE(findCameraConstant(c, "Nikon", "Z 6_2"), nullptr);
    // Two calls return the same pointer, so the system file is loaded once and kept.
    EXPECT_EQ(systemCameraConstants(), systemCameraConstants());
    ASSERT_NE(systemCameraConstants(), nullptr);

    // Cameras with a matrix that LibRaw does not list by exact name (each
    // spelling tried, with the make spellings mapped to LibRaw's).
    const LibRawCameraList& list = libRawCameraList();
    int withMatrix = 0, added = 0;
    for (const CameraConstant& cam : c.cameras) {
        if (!cam.hasMatrix) {
            continue;
        }
        ++withMatrix;
        bool listed = false;
        for (const std::string& name : cam.names) {
            std::vector<std::string> spellings = {name};
            // When the name starts with one of the constants' make spellings plus a space,
            // regardless of case, the same model is also tried under LibRaw's spelling of that
            // make.
            for (const MakeSpelling& s : makeSpellings()) {
                const std::string prefix = std::string(s.constants) + " ";
                // The length check requires a non-empty model after the make.
                if (name.size() > prefix.size() &&
                    std::equal(prefix.begin(), prefix.end(), name.begin(), [](char a, char b) {
                        return std::tolower(static_cast<unsigned char>(a)) ==
                               std::tolower(static_cast<unsigned char>(b));
                    })) {
                    spellings.push_back(std::string(s.libRaw) + " " + name.substr(prefix.size()));
                }
            }
            for (const std::string& spelling : spellings) {
                // The spelling is split at its first space: the make before it, the model after
                // it.
                const std::size_t space = spelling.find(' ');
                listed = listed || (space != std::string::npos &&
                                    libRawListContains(list, spelling.substr(0, space),
                                                       spelling.substr(space + 1)));
            }
        }
        // Counts only cameras with a matrix that LibRaw lists under none of the spellings tried.
        added += listed ? 0 : 1;
    }
    std::printf("camera constants: %zu cameras, %d with a matrix, %d of those not in LibRaw's list\n",
                c.cameras.size(), withMatrix, added);
    // Stores the count in gtest's XML report next to the printed line.
    RecordProperty("cameras_added", added);
    EXPECT_GT(added, 0);
}

// The package only recommends the camera constants. With the file hidden
// (an empty folder mounted over its own in a private mount namespace, so
// this needs root or user namespaces), rawkiln still probes and develops
// every file: a camera LibRaw knows by a name prefix gets the prefix
// camera's colour, as LibRaw alone gives it, and a camera LibRaw has no
// matrix for still develops (in its raw colours) and is reported supported.
testing::Captured runRawkilnBinary(bool hideConstants, const std::vector<std::string>& args)
{
    if (!hideConstants) {
        return testing::runProgram(RAWKILN_BINARY, args);
    }
    // The folder holding the constants file, which a fresh tmpfs mount covers so the file is no
    // longer seen.
    const std::string folder = fs::path(kCameraConstantsPath).parent_path().string();
    // unshare gives the shell a private mount namespace. In the shell, $0 is the folder to cover
    // and "$@" is the binary with its arguments, which exec runs once the mount has succeeded.
    std::vector<std::string> words = {
        "--mount", "--propagation", "private", "sh", "-c",
        "mount -t tmpfs none \"$0\" && exec \"$@\"", folder, RAWKILN_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    return testing::runProgram("/usr/bin/unshare", words);
}

TEST(RawkilnCameraConstantsSystemFile, WithoutTheFileEveryCameraDevelopsOnLibRawsColour)
{
    if (!fs::exists(kCameraConstantsPath)) {
        GTEST_SKIP() << "camera constants not installed: " << kCameraConstantsPath;
    }
    // Run with no arguments in the hidden setting, the binary is expected to exit with 2; any
    // other status is taken to mean that the mount namespace or tmpfs mount is not available.
    if (runRawkilnBinary(true, {}).status != 2) {
        GTEST_SKIP() << "cannot hide " << kCameraConstantsPath << " (needs a private mount namespace)";
    }
    TempDir dir;
    auto write = [&](const std::string& make, const std::string& model) {
        const std::string path = dir.file(model + ".tif");
        const std::vector<uint8_t> bytes = makeTinyRaw(make, model, {3000, 5000, 2500});
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    };
    // All three files share the same raw values, so their decoded outputs can differ only in
    // colour handling.
    const std::string r5 = write("Canon", "EOS R5");   // LibRaw: EOS R's matrix by prefix
    const std::string eosR = write("Canon", "EOS R");  // LibRaw's own entry
    const std::string xh2 = write("FUJIFILM", "X-H2"); // LibRaw: no matrix at all
    // Every decode must succeed with no error output and report the camera as supported, whether
    // the constants are hidden or not.
    auto decode = [&](bool hide, const std::string& in, const std::string& name) {
        const std::string out = dir.file(name + ".kvt16");
        const testing::Captured c = runRawkilnBinary(hide, {"decode", in, out});
        EXPECT_EQ(c.status, 0) << name << ": " << c.err;
        EXPECT_EQ(c.err, "") << name;
        EXPECT_NE(c.out.find("\"supported\":true"), std::string::npos) << name << ": " << c.out;
        return testing::readFileBytes(out);
    };
    for (const std::string& file : {r5, xh2}) {
        // Hiding the constants does not change what probe prints for either camera.
        EXPECT_EQ(runRawkilnBinary(true, {"probe", file}).out, runRawkilnBinary(false, {"probe", file}).out)
            << file;
    }
    const std::string r5With = decode(false, r5, "r5-with");
    const std::string r5Without = decode(true, r5, "r5-without");
    // With the constants present, the R5 decode must differ from the hidden-file decode, showing
    // the constants were used.
    EXPECT_TRUE(r5Without != r5With) << "the constants were not used when present";
    // Without them, the R5 develops exactly as the EOS R does, through LibRaw's prefix matrix.
    EXPECT_TRUE(r5Without == decode(false, eosR, "eos-r")) << "without them: LibRaw's EOS R colour";
    // 16 + 6 × 64 × 48 = 18448 bytes for the 64 × 48 raw: a camera with no LibRaw matrix still
    // produces a full-size output.
    EXPECT_EQ(decode(true, xh2, "xh2-without").size(), 16u + 6u * 64u * 48u);
}

}  // namespace
}  // namespace rawkiln
