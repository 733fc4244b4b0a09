// SPDX-License-Identifier: GPL-3.0-or-later
// The property source's own container readers on files the tests build:
// container sniffing (video formats refused), JPEGs cut short after their
// Exif segment, TIFF strips past the end, HEIF Exif items in every layout
// the box walk reads, BigTIFF directories, and the value forms the source
// places in the tree (text without padding, signed types).
#include "propsift/bmff_boxes.h"
#include "propsift/container_kind.h"
#include "propsift/exiv2_property_source.h"
#include "propsift/jpeg_segments.h"
#include "propsift/summary_rules.h"
#include "testkit/container_fixtures.h"
#include "testkit/fixture_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace {

const ExifEntries cameraEntries{
    {"Exif.Image.Make", "ACME"},
    {"Exif.Image.Model", "Box 1"},
    {"Exif.Photo.ExposureTime", "1/250"},
    {"Exif.Photo.FNumber", "28/10"},
    {"Exif.Photo.DateTimeOriginal", "2024:05:06 07:08:09"},
};

// The summary of a file, or nullopt when the source refuses it.
std::optional<MetadataSummary> summaryOf(const Bytes& bytes, const std::string& name)
{
    const auto path = writeScratchFile(name, bytes);
    PropertyDict tree;
    std::string error;
    if (!readPropertyTree(path.string(), tree, error))
        return std::nullopt;
    return buildSummary(tree);
}

void expectCamera(const std::optional<MetadataSummary>& summary, const std::string& what)
{
    ASSERT_TRUE(summary.has_value()) << what;
    EXPECT_EQ(summary->count("make") ? summary->at("make") : "<none>", "ACME") << what;
    EXPECT_EQ(summary->count("model") ? summary->at("model") : "<none>", "Box 1") << what;
    EXPECT_EQ(summary->count("exposureTime") ? summary->at("exposureTime") : "<none>", "1/250")
        << what;
    EXPECT_EQ(summary->count("dateTimeOriginal") ? summary->at("dateTimeOriginal") : "<none>",
              "2024:05:06 07:08:09")
        << what;
}

Bytes readFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A JPEG with the camera entries: SOI, APP1 Exif, SOF0, SOS, data, EOI.
const Bytes& taggedJpeg()
{
    static const Bytes bytes = [] {
        const auto path = writeScratchFile("tagged.jpg", minimalJpeg(64, 48));
        EXPECT_TRUE(addExif(path, cameraEntries));
        return readFile(path);
    }();
    return bytes;
}

// Offset just past the APP1 segment.
std::size_t endOfApp1(const Bytes& jpeg)
{
    const std::size_t length = std::size_t{jpeg[4]} << 8 | jpeg[5];
    EXPECT_EQ(jpeg[3], 0xe1);
    return 4 + length;
}

Bytes cut(const Bytes& b, std::size_t size) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(size, b.size()))); }

TEST(PropsiftContainers, KindFromTheFirstBytes)
{
    struct Case {
        const char* name;
        Bytes bytes;
        ContainerKind kind;
    };
    Bytes mp42WithMif1 = bmffBox("ftyp", Bytes{'m', 'p', '4', '2', 0, 0, 0, 0, 'i', 's', 'o', 'm', 'm', 'i', 'f', '1'});
    Bytes cr3 = bmffBox("ftyp", Bytes{'c', 'r', 'x', ' ', 0, 0, 0, 1, 'c', 'r', 'x', ' ', 'i', 's', 'o', 'm'});
    Bytes webp = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'};
    const Case cases[] = {
        {"jpeg", minimalJpeg(8, 8), ContainerKind::jpeg},
        {"tiff", minimalTiff(8, 8), ContainerKind::tiff},
        {"bigtiff big-endian", bigTiff(false, "A", "B"), ContainerKind::bigTiff},
        {"heic", heifWithExif(exifTiffBlock(cameraEntries)), ContainerKind::heif},
        {"mp42 with a mif1 brand", mp42WithMif1, ContainerKind::heif},
        {"cr3", cr3, ContainerKind::cr3},
        {"mp4", videoHeader("mp4"), ContainerKind::video},
        {"mov", videoHeader("mov"), ContainerKind::video},
        {"mov without ftyp", videoHeader("mov-noftyp"), ContainerKind::video},
        {"ftyp too short for a brand", bmffBox("ftyp", Bytes{'h', 'e', 'i'}), ContainerKind::video},
        {"avi", videoHeader("avi"), ContainerKind::video},
        {"matroska", videoHeader("mkv"), ContainerKind::video},
        {"asf", videoHeader("asf"), ContainerKind::video},
        {"webp", webp, ContainerKind::other},
        {"png", minimalPng(8, 8), ContainerKind::png},
        {"empty", Bytes{}, ContainerKind::other},
    };
    for (const Case& c : cases)
        EXPECT_EQ(containerKind(ByteReader(c.bytes)), c.kind) << c.name;
}

TEST(PropsiftContainers, VideoContainersAreRefused)
{
    for (const char* kind : {"mp4", "mov", "mov-noftyp", "avi", "mkv", "asf"})
        EXPECT_FALSE(summaryOf(videoHeader(kind), std::string("video.") + kind)) << kind;
}

TEST(PropsiftJpeg, CutShortAfterTheExifSegmentKeepsItsSummary)
{
    const Bytes& jpeg = taggedJpeg();
    const std::size_t app1End = endOfApp1(jpeg);
    // Right after APP1: no frame header, so no image size.
    const auto noFrame = summaryOf(cut(jpeg, app1End), "cut_app1.jpg");
    expectCamera(noFrame, "cut after APP1");
    EXPECT_EQ(noFrame->count("imgW"), 0u);
    // Inside the entropy-coded data, after the frame header: the size too.
    const auto inData = summaryOf(cut(jpeg, jpeg.size() - 3), "cut_data.jpg");
    expectCamera(inData, "cut in the scan");
    EXPECT_EQ(inData->at("imgW"), "64");
    EXPECT_EQ(inData->at("imgH"), "48");
    // Cut inside the frame header: the Exif values, no size.
    const auto inFrame = summaryOf(cut(jpeg, app1End + 6), "cut_sof.jpg");
    expectCamera(inFrame, "cut in SOF");
    EXPECT_EQ(inFrame->count("imgW"), 0u);
    // A JPEG that ends before any segment holds nothing to describe.
    EXPECT_FALSE(summaryOf(cut(jpeg, 4), "cut_4.jpg"));
}

TEST(PropsiftJpeg, SegmentWalk)
{
    const Bytes& jpeg = taggedJpeg();
    const std::size_t app1End = endOfApp1(jpeg);
    JpegSegments found;

    // Stray bytes after a segment and fill bytes before a marker are passed over.
    Bytes stray = jpeg;
    stray.insert(stray.begin() + static_cast<std::ptrdiff_t>(app1End), {'?', '>', 0xff, 0xff});
    ASSERT_TRUE(walkJpegSegments(ByteReader(stray), found));
    ASSERT_TRUE(found.exif && found.width);
    EXPECT_EQ(*found.width, 64u);
    EXPECT_EQ(*found.height, 48u);

    // An APP1 segment cut short gives the part that is there.
    const Bytes half = cut(jpeg, app1End / 2);
    ASSERT_TRUE(walkJpegSegments(ByteReader(half), found));
    ASSERT_TRUE(found.exif);
    EXPECT_EQ(found.exif->data() + found.exif->size(), ByteReader(half).data() + half.size());

    // A length below 2 ends the walk; so does a length past the end.
    Bytes badLength = jpeg;
    badLength[4] = 0;
    badLength[5] = 1;
    ASSERT_TRUE(walkJpegSegments(ByteReader(badLength), found));
    EXPECT_FALSE(found.exif || found.width);

    EXPECT_FALSE(walkJpegSegments(ByteReader(minimalPng(8, 8)), found));
}

TEST(PropsiftTiff, StripPastTheEndKeepsTheDirectories)
{
    const auto summary = summaryOf(tiffWithStripBeyondEnd("ACME"), "strip_beyond.tif");
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->at("make"), "ACME");
    EXPECT_EQ(summary->at("exposureTime"), "1/60");
    EXPECT_EQ(summary->at("imgW"), "64");
}

TEST(PropsiftCr3, MetadataBoxesWhereExiv2CannotReadThem)
{
    const Bytes cmt1 = exifTiffBlock({{"Exif.Image.Make", "Canon"}, {"Exif.Image.Model", "Canon EOS M50"}});
    const Bytes cmt2 = exifTiffBlock({{"Exif.Image.ExposureTime", "1/80"},
                                      {"Exif.Image.FNumber", "35/10"},
                                      {"Exif.Image.DateTimeOriginal", "2018:02:21 12:08:56"}});
    const Bytes cr3 = cr3WithBoxes(cmt1, cmt2);
    Cr3Metadata boxes;
    ASSERT_TRUE(readCr3Metadata(ByteReader(cr3), boxes));
    ASSERT_TRUE(boxes.ifd0 && boxes.exif);
    EXPECT_EQ(boxes.ifd0->size(), cmt1.size());
    const auto summary = summaryOf(cr3, "boxes.cr3");
    ASSERT_TRUE(summary);
    EXPECT_EQ(*summary, (MetadataSummary{{"make", "Canon"},
                                         {"model", "Canon EOS M50"},
                                         {"exposureTime", "1/80"},
                                         {"fNumber", "3.5"},
                                         {"dateTimeOriginal", "2018:02:21 12:08:56"}}));
    // Without Canon's uuid box there is nothing to read.
    EXPECT_FALSE(readCr3Metadata(ByteReader(videoHeader("mp4")), boxes));
}

struct HeifCase {
    const char* name;
    HeifLayout layout;
};

class PropsiftHeif : public ::testing::TestWithParam<HeifCase> {};

TEST_P(PropsiftHeif, ExifItemAndPrimarySize)
{
    const HeifCase& c = GetParam();
    const auto summary = summaryOf(heifWithExif(exifTiffBlock(cameraEntries), c.layout),
                                   std::string(c.name) + ".heic");
    expectCamera(summary, c.name);
    EXPECT_EQ(summary->at("imgW"), std::to_string(c.layout.width));
    EXPECT_EQ(summary->at("imgH"), std::to_string(c.layout.height));
}

HeifLayout layout(bool idat, int extents, bool afterMdat, const char* brand = "heic",
                  Bytes prefix = {0, 0, 0, 6, 'E', 'x', 'i', 'f', 0, 0})
{
    HeifLayout l;
    l.exifInIdat = idat;
    l.exifExtents = extents;
    l.exifAfterMdat = afterMdat;
    l.brand = brand;
    l.exifPrefix = std::move(prefix);
    l.width = 4032;
    l.height = 3024;
    return l;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, PropsiftHeif,
    ::testing::Values(HeifCase{"in_mdat", layout(false, 1, false)},
                      HeifCase{"in_idat", layout(true, 1, false)},
                      HeifCase{"three_extents", layout(false, 3, false)},
                      HeifCase{"idat_two_extents", layout(true, 2, false)},
                      HeifCase{"after_mdat", layout(false, 1, true)},
                      HeifCase{"avif", layout(false, 1, false, "avif")},
                      HeifCase{"no_identifier", layout(false, 1, false, "heic", {0, 0, 0, 0})},
                      HeifCase{"uncounted_identifier",
                               layout(false, 1, false, "heic", {0, 0, 0, 0, 'E', 'x', 'i', 'f', 0, 0})}),
    [](const ::testing::TestParamInfo<HeifCase>& info) { return std::string(info.param.name); });

TEST(PropsiftHeifCut, ExifInsideTheFileStillCounts)
{
    // Exif in idat, file cut inside the media data: everything is still there.
    const Bytes idat = heifWithExif(exifTiffBlock(cameraEntries), layout(true, 1, false));
    expectCamera(summaryOf(cut(idat, idat.size() - 10), "cut_idat.heic"), "cut in mdat");

    // Exif after the media data, cut inside the Exif item: the size alone.
    const Bytes after = heifWithExif(exifTiffBlock(cameraEntries), layout(false, 1, true));
    const auto sizeOnly = summaryOf(cut(after, after.size() - 20), "cut_exif.heic");
    ASSERT_TRUE(sizeOnly);
    EXPECT_EQ(*sizeOnly, (MetadataSummary{{"imgW", "4032"}, {"imgH", "3024"}}));

    // Cut inside the meta box: nothing can be read.
    EXPECT_FALSE(summaryOf(cut(after, 60), "cut_meta.heic"));
}

TEST(PropsiftHeifBoxes, SizesThatDoNotFitAreRefused)
{
    const Bytes good = heifWithExif(exifTiffBlock(cameraEntries), layout(false, 1, false));
    HeifMetadata found;
    ASSERT_TRUE(readHeifMetadata(ByteReader(good), found));
    ASSERT_TRUE(found.exif && found.width);

    const std::size_t ftypSize = good[3];
    const std::size_t metaAt = ftypSize;
    const auto withMetaSize = [&](std::uint32_t size) {
        Bytes b = good;
        for (int k = 0; k < 4; ++k)
            b[metaAt + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(size >> (24 - 8 * k));
        return b;
    };
    // Larger than the file, and smaller than its own header.
    EXPECT_FALSE(readHeifMetadata(ByteReader(withMetaSize(0x7fffffff)), found));
    EXPECT_FALSE(readHeifMetadata(ByteReader(withMetaSize(4)), found));
    // Size 0 runs to the end of the file: the meta box then holds the mdat
    // too, and its own children are still read.
    EXPECT_TRUE(readHeifMetadata(ByteReader(withMetaSize(0)), found));
    EXPECT_TRUE(found.width.has_value());

    // A 64-bit size (size 1) in front of the meta box.
    Bytes large(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(metaAt));
    const std::uint32_t metaSize = std::uint32_t{good[metaAt]} << 24 | std::uint32_t{good[metaAt + 1]} << 16 |
                                   std::uint32_t{good[metaAt + 2]} << 8 | good[metaAt + 3];
    large.insert(large.end(), {0, 0, 0, 1, 'm', 'e', 't', 'a', 0, 0, 0, 0});
    const std::uint32_t newSize = metaSize + 8;
    for (int k = 0; k < 4; ++k)
        large.push_back(static_cast<std::uint8_t>(newSize >> (24 - 8 * k)));
    large.insert(large.end(), good.begin() + static_cast<std::ptrdiff_t>(metaAt + 8), good.end());
    ASSERT_TRUE(readHeifMetadata(ByteReader(large), found));
    EXPECT_TRUE(found.width.has_value());
    // The Exif item's offsets count from the start of the file: they moved
    // by the 8 bytes inserted, so the item no longer decodes as TIFF, but
    // nothing is read outside the file.
}

TEST(PropsiftBigTiff, IfdZeroAndExifIfdInBothByteOrders)
{
    for (const bool little : {true, false}) {
        const auto summary = summaryOf(bigTiff(little, "ACME", "Big 1"), "big.btf");
        ASSERT_TRUE(summary) << little;
        EXPECT_EQ(*summary, (MetadataSummary{{"make", "ACME"},
                                             {"model", "Big 1"},
                                             {"imgW", "320"},
                                             {"imgH", "200"},
                                             {"exposureTime", "1/500"},
                                             {"fNumber", "5.6"},
                                             {"iso", "800"}}))
            << (little ? "II" : "MM");
    }
    // Cut inside IFD0: refused; cut inside the Exif IFD: IFD0 alone.
    const Bytes b = bigTiff(true, "ACME", "Big 1");
    EXPECT_FALSE(summaryOf(cut(b, 40), "big_cut.btf"));
    const auto ifd0Only = summaryOf(cut(b, 520), "big_cut2.btf");
    ASSERT_TRUE(ifd0Only);
    EXPECT_EQ(ifd0Only->at("make"), "ACME");
    EXPECT_EQ(ifd0Only->count("exposureTime"), 0u);
}

TEST(PropsiftValues, TextLosesItsTrailingPaddingOnly)
{
    const auto path = writeScratchFile("padded.jpg", minimalJpeg(8, 8));
    ASSERT_TRUE(addExif(path, {{"Exif.Image.Make", "PENTAX Corporation "},
                               {"Exif.Image.Model", "  PENTAX  K10D        "},
                               {"Exif.Image.Software", "     "}}));
    PropertyDict tree;
    std::string error;
    ASSERT_TRUE(readPropertyTree(path.string(), tree, error));
    const MetadataSummary summary = buildSummary(tree);
    EXPECT_EQ(summary.at("make"), "PENTAX Corporation");
    EXPECT_EQ(summary.at("model"), "  PENTAX  K10D");
    EXPECT_EQ(summary.at("software"), "");
}

TEST(PropsiftValues, CaptureDateOfIfdZeroWhenTheExifIfdHasNone)
{
    const auto path = writeScratchFile("ifd0date.jpg", minimalJpeg(8, 8));
    ASSERT_TRUE(addExif(path, {{"Exif.Image.DateTimeOriginal", "1994:01:02 15:52:32"}}));
    PropertyDict tree;
    std::string error;
    ASSERT_TRUE(readPropertyTree(path.string(), tree, error));
    EXPECT_EQ(buildSummary(tree).at("dateTimeOriginal"), "1994:01:02 15:52:32");
    // The Exif IFD's own value wins.
    ASSERT_TRUE(addExif(path, {{"Exif.Photo.DateTimeOriginal", "2001:02:03 04:05:06"}}));
    ASSERT_TRUE(readPropertyTree(path.string(), tree, error));
    EXPECT_EQ(buildSummary(tree).at("dateTimeOriginal"), "2001:02:03 04:05:06");
}

TEST(PropsiftValues, SignedTypesReadAsSigned)
{
    struct Case {
        const char* key;
        const char* type;
        const char* value;
        const char* field;
        const char* expected;
    };
    const Case cases[] = {
        {"Exif.Image.Orientation", "SByte", "-3", "orientation", "-3"},
        {"Exif.Image.Orientation", "SShort", "-300", "orientation", "-300"},
        {"Exif.Image.Orientation", "SLong", "-70000", "orientation", "-70000"},
        {"Exif.Photo.PixelXDimension", "SByte", "100", "pixelW", "100"},
        {"Exif.Photo.WhiteBalance", "SByte", "-1", "wb", "Manual white balance"},
    };
    for (const Case& c : cases) {
        const auto path = writeScratchFile("signed.jpg", minimalJpeg(8, 8));
        ASSERT_TRUE(addExifOfType(path, c.key, c.type, c.value)) << c.key << " " << c.type;
        PropertyDict tree;
        std::string error;
        ASSERT_TRUE(readPropertyTree(path.string(), tree, error));
        const MetadataSummary summary = buildSummary(tree);
        EXPECT_EQ(summary.count(c.field) ? summary.at(c.field) : "<none>", c.expected)
            << c.key << " as " << c.type;
    }
}

} // namespace
