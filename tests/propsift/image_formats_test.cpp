// SPDX-License-Identifier: GPL-3.0-or-later
// Image sizes and Exif blocks of every container, on files built byte by
// byte: TIFF and BigTIFF sizes read by their tag types (64-bit values
// included), PNG eXIf chunks that are no TIFF structure, the header-only
// formats (BMP in all header versions, ICO/CUR, PCX, netpbm, JPEG 2000)
// with sizes of 0, cut short and huge, EPS with a Photoshop section or a
// TIFF preview, and TIFFs whose entries would make a decoder copy the file
// hundreds of times.
#include "propsift/container_kind.h"
#include "propsift/exiv2_property_source.h"
#include "propsift/image_headers.h"
#include "propsift/summary_rules.h"
#include "propsift/tiff_ifds.h"
#include "testkit/container_fixtures.h"
#include "testkit/fixture_images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace {

// Writes the bytes to a scratch file and reads them as the tool does. nullopt stands for a refused
// file, the status 1 case.
std::optional<MetadataSummary> summaryOf(const Bytes& bytes, const std::string& name)
{
    const auto path = writeScratchFile(name, bytes);
    PropertyDict tree;
    std::string error;
    if (!readPropertyTree(path.string(), tree, error))
        return std::nullopt;
    return buildSummary(tree);
}

std::string entry(const std::optional<MetadataSummary>& summary, const std::string& key)
{
    if (!summary)
        return "<refused>";
    const auto it = summary->find(key);
    return it == summary->end() ? "<none>" : it->second;
}

// TIFF ASCII values end in a NUL that the entry's count includes, so "ACME" gives 5 bytes to match
// count 5.
Bytes ascii(const std::string& s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

TEST(PropsiftTiffSizes, ReadByTheirTagTypes)
{
    // The file of the report: ImageWidth SHORT 40, ImageLength ASCII "7", Make "A".
    const Bytes reported = {0x49, 0x49, 0x2a, 0x00, 0x08, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x01,
                            0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x01, 0x01,
                            0x02, 0x00, 0x02, 0x00, 0x00, 0x00, 0x37, 0x00, 0x00, 0x00, 0x0f, 0x01,
                            0x02, 0x00, 0x02, 0x00, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00};
    const auto summary = summaryOf(reported, "reported.tif");
    EXPECT_EQ(entry(summary, "imgW"), "40");
    EXPECT_EQ(entry(summary, "imgH"), "<none>") << "text is never a number";
    EXPECT_EQ(entry(summary, "make"), "A");

    struct Case {
        const char* name;
        TiffEntry width;
        const char* imgW;
    };
    // Encodes v in w bytes, little-endian here.
    const auto n = [](std::uint64_t v, unsigned w) { return tiffNumber(v, w, true); };
    // A RATIONAL is two LONGs, numerator then denominator: 81 then 2.
    Bytes rational = n(81, 4);
    const Bytes two = n(2, 4);
    rational.insert(rational.end(), two.begin(), two.end());
    Bytes whole = n(6000, 4);
    const Bytes one = n(1, 4);
    whole.insert(whole.end(), one.begin(), one.end());
    // Tags 256, 257 and 271 are ImageWidth, ImageLength and Make. Only a single whole number
    // becomes a size. 81/2 is not whole, text and a count of 2 are refused, 0x00200010 is read as
    // the SHORTs 16 and 32, and SSHORT 0xfffb is -5.
    const Case cases[] = {
        {"SHORT", {256, 3, 1, n(640, 2)}, "640"},
        {"LONG past 2^31", {256, 4, 1, n(2147483648u, 4)}, "2147483648"},
        {"LONG 2^32-1", {256, 4, 1, n(0xffffffffu, 4)}, "4294967295"},
        {"RATIONAL 81/2", {256, 5, 1, rational}, "<none>"},
        {"RATIONAL 6000/1", {256, 5, 1, whole}, "6000"},
        {"ASCII", {256, 2, 2, ascii("7")}, "<none>"},
        {"two SHORTs", {256, 3, 2, n(0x00200010, 4)}, "<none>"},
        {"SSHORT -5", {256, 8, 1, n(0xfffb, 2)}, "-5"},
    };
    for (const Case& c : cases) {
        // Height and Make are fixed in every case, so only the width entry decides imgW.
        const Bytes file = tiffFile(false, true, {c.width, {257, 3, 1, n(480, 2)}, {271, 2, 5, ascii("ACME")}});
        const auto s = summaryOf(file, "typed.tif");
        EXPECT_EQ(entry(s, "imgW"), c.imgW) << c.name;
        EXPECT_EQ(entry(s, "imgH"), "480") << c.name;
        EXPECT_EQ(entry(s, "make"), "ACME") << c.name;
    }
}

TEST(PropsiftTiffSizes, BigTiffKeepsSixtyFourBitValues)
{
    for (const bool little : {true, false}) {
        const auto n = [little](std::uint64_t v, unsigned w) { return tiffNumber(v, w, little); };
        // Types 16 and 17 are the BigTIFF LONG8 and SLONG8; the second list goes to the Exif IFD.
        // A width of 5000000000 and an Orientation of 2^32 would lose bits if cut to 32 bits. 2^53
        // is still exact as a double, which is why fNumber reads 9007199254740992.0.
        const Bytes file = tiffFile(true, little,
                                    {{256, 16, 1, n(5000000000ull, 8)},
                                     {257, 16, 1, n(4000, 8)},
                                     {271, 2, 5, ascii("ACME")},
                                     {274, 16, 1, n(1ull << 32, 8)}},
                                    {{33437, 16, 1, n(1ull << 53, 8)},
                                     {34855, 16, 1, n(0xffffffffffffffffull, 8)},
                                     {41987, 17, 1, n(static_cast<std::uint64_t>(-7), 8)}});
        const auto s = summaryOf(file, "wide.tif");
        EXPECT_EQ(entry(s, "imgW"), "5000000000") << little;
        EXPECT_EQ(entry(s, "imgH"), "4000") << little;
        EXPECT_EQ(entry(s, "orientation"), "4294967296") << little;
        EXPECT_EQ(entry(s, "fNumber"), "9007199254740992.0") << little;
        EXPECT_EQ(entry(s, "iso"), "<none>") << "2^64-1 is no signed 64-bit integer";
        EXPECT_EQ(entry(s, "wb"), "Manual white balance") << "SLONG8 -7";
        EXPECT_EQ(entry(s, "make"), "ACME") << little;
    }
}

// The same bytes that are no TIFF structure, as a JPEG APP1 Exif segment
// and as a PNG eXIf chunk: both give their size and nothing else.
TEST(PropsiftPng, MalformedExifChunkCostsItsEntriesOnly)
{
    const Bytes notTiff = {'N', 'O', 'T', ' ', 'T', 'I', 'F', 'F', 0, 1, 2, 3};
    const auto png = summaryOf(pngWithChunks(33, 17, {{"eXIf", notTiff}}), "bad_exif.png");
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(*png, (MetadataSummary{{"imgW", "33"}, {"imgH", "17"}}));

    // Hand-built APP1 after SOI. Its length counts the 2 length bytes, the 6-byte "Exif\0\0"
    // identifier and the 12 payload bytes, 20 in all. The plain JPEG follows without its own SOI.
    Bytes jpeg = {0xff, 0xd8, 0xff, 0xe1, 0, static_cast<std::uint8_t>(2 + 6 + notTiff.size()), 'E', 'x', 'i', 'f', 0, 0};
    jpeg.insert(jpeg.end(), notTiff.begin(), notTiff.end());
    const Bytes plain = minimalJpeg(33, 17);
    jpeg.insert(jpeg.end(), plain.begin() + 2, plain.end());
    // The JPEG must give exactly the PNG's summary: size only.
    EXPECT_EQ(summaryOf(jpeg, "bad_exif.jpg"), png);

    // A good chunk, with or without the identifier some writers put first.
    const Bytes exif = exifTiffBlock({{"Exif.Image.Make", "ACME"}, {"Exif.Photo.FNumber", "28/10"}});
    Bytes withId = {'E', 'x', 'i', 'f', 0, 0};
    withId.insert(withId.end(), exif.begin(), exif.end());
    for (const Bytes& chunk : {exif, withId}) {
        const auto s = summaryOf(pngWithChunks(33, 17, {{"eXIf", chunk}}), "exif.png");
        EXPECT_EQ(entry(s, "make"), "ACME");
        EXPECT_EQ(entry(s, "fNumber"), "2.8");
        EXPECT_EQ(entry(s, "imgW"), "33");
    }
    // An eXIf chunk whose length runs past the end is not read.
    Bytes cut = pngWithChunks(33, 17, {{"eXIf", exif}});
    // 33 bytes are the PNG signature and IHDR chunk, and 8 more are the eXIf length and type
    // fields. The file therefore ends halfway through the chunk data, and the size alone remains.
    cut.resize(33 + 8 + exif.size() / 2);
    EXPECT_EQ(summaryOf(cut, "cut.png"), (MetadataSummary{{"imgW", "33"}, {"imgH", "17"}}));
}

// imgH is checked only for files that are not refused.
struct HeaderCase {
    const char* name;
    Bytes bytes;
    ContainerKind kind;
    const char* imgW;  // "<refused>": status 1
    const char* imgH;
};

// Takes a copy so the source bytes stay whole; a size past the end leaves them unchanged.
Bytes cutTo(Bytes b, std::size_t size)
{
    b.resize(std::min(size, b.size()));
    return b;
}

Bytes pngIcon(std::uint32_t w, std::uint32_t h) { return pngWithChunks(w, h, {}); }

std::vector<HeaderCase> headerCases()
{
    using K = ContainerKind;
    // Bytes 10 to 13 are the BMP pixel-data offset. The size still comes from the header, so 20 by
    // 10 is expected.
    Bytes bmpPixelsPastEnd = bmpFile(40, 20, 10);
    bmpPixelsPastEnd[10] = 0xff;  // pixel data offset far past the end
    bmpPixelsPastEnd[13] = 0x7f;
    Bytes icoEntryPastEnd = iconFile(1, 48, 48, pngIcon(48, 48));
    icoEntryPastEnd[18] = 0xff;   // image offset past the end
    icoEntryPastEnd[21] = 0x7f;
    // With a count of 0 the file is not even sniffed as an icon, so it is kind other.
    Bytes icoNoImages = iconFile(1, 16, 16, bmpFile(40, 16, 32));
    icoNoImages[4] = 0;           // a count of 0
    Bytes j2kCut = cutTo(j2kCodestream(640, 480), 20);
    // In ICO a directory width of 0 means 256, and an embedded PNG gives its own size (512). A BMP
    // inside an icon stores double height, e.g. 16 by 32 for a 16 by 16 icon. A negative BMP
    // height (top-down) is reported as its absolute value, even for -2^31. A PCX window is
    // inclusive, so 0 to 639 gives 640. A netpbm number larger than any 64-bit value, a height or
    // maxval of 0, or a PAM without ENDHDR is refused.
    return {
        {"bmp_os2_1x", bmpFile(12, 300, 200), K::bmp, "300", "200"},
        {"bmp_os2_1x_max", bmpFile(12, 65535, 65535), K::bmp, "65535", "65535"},
        {"bmp_os2_2x_short", bmpFile(16, 320, 240), K::bmp, "320", "240"},
        {"bmp_os2_2x", bmpFile(64, 320, 240), K::bmp, "320", "240"},
        {"bmp_v3", bmpFile(40, 127, 64), K::bmp, "127", "64"},
        {"bmp_v4_top_down", bmpFile(108, 127, -64), K::bmp, "127", "64"},
        {"bmp_v5_top_down_min", bmpFile(124, 1, -2147483648ll), K::bmp, "1", "2147483648"},
        {"bmp_huge", bmpFile(40, 2147483647, 2147483647), K::bmp, "2147483647", "2147483647"},
        {"bmp_pixels_past_end", bmpPixelsPastEnd, K::bmp, "20", "10"},
        {"bmp_width_0", bmpFile(40, 0, 10), K::bmp, "<refused>", ""},
        {"bmp_width_negative", bmpFile(40, -20, 10), K::bmp, "<refused>", ""},
        {"bmp_header_size_unknown", bmpFile(200, 20, 10), K::bmp, "<refused>", ""},
        {"bmp_cut_in_header", cutTo(bmpFile(40, 20, 10), 20), K::bmp, "<refused>", ""},
        {"ico_bmp", iconFile(1, 16, 16, bmpFile(40, 16, 32)), K::icon, "16", "16"},
        {"ico_256", iconFile(1, 0, 0, bmpFile(40, 256, 512)), K::icon, "256", "256"},
        {"ico_png_512", iconFile(1, 0, 0, pngIcon(512, 512)), K::icon, "512", "512"},
        {"cur", iconFile(2, 32, 24, bmpFile(40, 32, 48)), K::icon, "32", "24"},
        {"ico_image_past_end", icoEntryPastEnd, K::icon, "48", "48"},
        {"ico_count_0", icoNoImages, K::other, "<refused>", ""},
        {"ico_cut_in_directory", cutTo(iconFile(1, 16, 16, {}), 12), K::other, "<refused>", ""},
        {"pcx", pcxFile(0, 0, 639, 479), K::pcx, "640", "480"},
        {"pcx_offset_window", pcxFile(10, 20, 10, 20), K::pcx, "1", "1"},
        {"pcx_max", pcxFile(0, 0, 65535, 65535), K::pcx, "65536", "65536"},
        {"pcx_inverted_window", pcxFile(10, 0, 9, 20), K::pcx, "<refused>", ""},
        {"pbm", netpbmFile("P1\n# a comment\n17 9\n"), K::netpbm, "17", "9"},
        {"pgm_binary", netpbmFile("P5 640\t480 255\n"), K::netpbm, "640", "480"},
        {"ppm_comments_everywhere", netpbmFile("P6#c\n3#c\n#c\n2 65535\n"), K::netpbm, "3", "2"},
        {"pam", netpbmFile("P7\nWIDTH 227\nHEIGHT 149\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n"), K::netpbm, "227", "149"},
        {"pnm_huge", netpbmFile("P4 999999999999 1\n"), K::netpbm, "999999999999", "1"},
        {"pnm_too_many_digits", netpbmFile("P4 99999999999999999999999 1\n"), K::netpbm, "<refused>", ""},
        {"pnm_height_0", netpbmFile("P2 4 0 255\n"), K::netpbm, "<refused>", ""},
        {"pnm_cut_after_width", Bytes{'P', '3', ' ', '4', '0'}, K::netpbm, "<refused>", ""},
        {"pnm_maxval_0", netpbmFile("P6 4 4 0\n"), K::netpbm, "<refused>", ""},
        {"pam_without_endhdr", netpbmFile("P7\nWIDTH 3\nHEIGHT 3\n"), K::netpbm, "<refused>", ""},
        {"j2k", j2kCodestream(640, 480), K::j2k, "640", "480"},
        {"j2k_offset", j2kCodestream(100, 50, 7, 9), K::j2k, "100", "50"},
        {"j2k_huge", j2kCodestream(0xfffffffe, 0xfffffffe), K::j2k, "4294967294", "4294967294"},
        {"j2k_width_0", j2kCodestream(0, 480), K::j2k, "<refused>", ""},
        {"j2k_cut_in_siz", j2kCut, K::j2k, "<refused>", ""},
        {"jp2", jp2File(800, 600, {}), K::jp2, "800", "600"},
    };
}

TEST(PropsiftHeaders, SizesFromTheirOwnHeaders)
{
    for (const HeaderCase& c : headerCases()) {
        // The sniffed container kind is checked apart from the summary, so a refusal can be told
        // from a misdetected format.
        EXPECT_EQ(containerKind(ByteReader(c.bytes)), c.kind) << c.name;
        const auto summary = summaryOf(c.bytes, c.name);
        EXPECT_EQ(entry(summary, "imgW"), c.imgW) << c.name;
        if (summary) {
            EXPECT_EQ(entry(summary, "imgH"), c.imgH) << c.name;
        }
    }
}

TEST(PropsiftJpeg2000, ExifUuidBoxAndCodestreamSize)
{
    const Bytes exif = exifTiffBlock({{"Exif.Image.Make", "ACME"}, {"Exif.Photo.ExposureTime", "1/60"}});
    const auto s = summaryOf(jp2File(1024, 768, exif), "tagged.jp2");
    EXPECT_EQ(entry(s, "make"), "ACME");
    EXPECT_EQ(entry(s, "exposureTime"), "1/60");
    EXPECT_EQ(entry(s, "imgW"), "1024");
    EXPECT_EQ(entry(s, "imgH"), "768");

    // Without jp2h, the codestream's SIZ gives the size.
    Bytes noHeader = jp2File(1024, 768, {});
    const Bytes jp2h = {'j', 'p', '2', 'h'};
    // Renaming the jp2h box type to "skip" hides the header box. std::begin("skip") + 4 copies the
    // letters without the NUL.
    const auto at = std::search(noHeader.begin(), noHeader.end(), jp2h.begin(), jp2h.end());
    ASSERT_NE(at, noHeader.end());
    std::copy(std::begin("skip"), std::begin("skip") + 4, at);
    EXPECT_EQ(entry(summaryOf(noHeader, "nojp2h.jp2"), "imgW"), "1024");
    // A codestream box cut short keeps its SIZ.
    EXPECT_EQ(entry(summaryOf(cutTo(noHeader, noHeader.size() - 4), "cut.jp2"), "imgH"), "768");
    // The signature alone holds nothing to describe.
    EXPECT_EQ(entry(summaryOf(cutTo(noHeader, 12), "sig.jp2"), "imgW"), "<refused>");
}

const ExifEntries canonEntries{
    {"Exif.Image.Make", "Canon"},
    {"Exif.Image.Model", "Canon EOS 5D Mark III"},
    {"Exif.Photo.ExposureTime", "1/200"},
    {"Exif.Photo.FNumber", "8/1"},
    {"Exif.Photo.ISOSpeedRatings", "100"},
    {"Exif.Photo.FocalLength", "24/1"},
};

TEST(PropsiftEps, PhotoshopSectionExifAndImageData)
{
    const Bytes exif = exifTiffBlock(canonEntries);
    // %ImageData gives the pixel size, 5760 by 3840, over the bounding box's 432 by 288 points.
    // The Photoshop section carries the Exif, both with and without the binary header.
    const std::string comments = "%%BoundingBox: 0 0 432 288\n%ImageData: 5760 3840 8 3 1 5760 1 \"beginimage\"\n";
    for (const bool binary : {true, false}) {
        const auto s = summaryOf(epsFile(binary, comments, exif), "photoshop.eps");
        EXPECT_EQ(entry(s, "make"), "Canon") << binary;
        EXPECT_EQ(entry(s, "model"), "Canon EOS 5D Mark III") << binary;
        EXPECT_EQ(entry(s, "exposureTime"), "1/200") << binary;
        // A whole f-number keeps one decimal, as 8/1 shows, the same way 28/10 gives 2.8.
        EXPECT_EQ(entry(s, "fNumber"), "8.0") << binary;
        EXPECT_EQ(entry(s, "iso"), "100") << binary;
        EXPECT_EQ(entry(s, "imgW"), "5760") << binary;
        EXPECT_EQ(entry(s, "imgH"), "3840") << binary;
    }
}

TEST(PropsiftEps, BoundingBoxPreviewAndDamagedSections)
{
    // Without %ImageData the bounding box (in points) is the size.
    const auto box = summaryOf(epsFile(false, "%%BoundingBox: 10 20 110 70\n", {}), "box.eps");
    EXPECT_EQ(entry(box, "imgW"), "100");
    EXPECT_EQ(entry(box, "imgH"), "50");
    // The TIFF preview's Exif when there is no Photoshop section.
    const Bytes preview = tiffFile(false, false, {{256, 3, 1, tiffNumber(64, 2, false)},
                                                  {257, 3, 1, tiffNumber(48, 2, false)},
                                                  {271, 2, 6, ascii("Canon")}},
                                   {{33434, 5, 1, [] {
                                         // The RATIONAL 1/500, built in the preview's byte order.
                                         Bytes r = tiffNumber(1, 4, false);
                                         const Bytes d = tiffNumber(500, 4, false);
                                         r.insert(r.end(), d.begin(), d.end());
                                         return r;
                                     }()}});
    const auto withPreview = summaryOf(epsFile(true, "%%BoundingBox: 0 0 300 200\n", {}, preview), "preview.eps");
    EXPECT_EQ(entry(withPreview, "make"), "Canon");
    EXPECT_EQ(entry(withPreview, "exposureTime"), "1/500");
    EXPECT_EQ(entry(withPreview, "imgW"), "300") << "the preview's size is not the picture's";

    const Bytes exif = exifTiffBlock(canonEntries);
    struct Case {
        const char* name;
        Bytes bytes;
        const char* make;
        const char* imgW;
    };
    Bytes declaredHuge = epsFile(false, "%%BoundingBox: 0 0 30 20\n", exif);
    {
        const std::string key = "%BeginPhotoshop: ";
        const auto at = std::search(declaredHuge.begin(), declaredHuge.end(), key.begin(), key.end());
        const std::string huge = "9999999999";
        // The digits go in front of the stated length, making it far larger than the file. The
        // section is passed over, but the bounding box is still read.
        declaredHuge.insert(at + static_cast<std::ptrdiff_t>(key.size()), huge.begin(), huge.end());
    }
    Bytes binaryPastEnd = epsFile(true, "%%BoundingBox: 0 0 30 20\n", exif);
    binaryPastEnd[4] = 0xf0; // PostScript offset past the end
    binaryPastEnd[7] = 0x7f;
    Bytes binaryCut = epsFile(true, "%%BoundingBox: 0 0 30 20\n", exif);
    // Dropping the last 40 bytes still leaves the Exif readable.
    binaryCut.resize(binaryCut.size() - 40);
    const Case cases[] = {
        {"photoshop length beyond any file", declaredHuge, "<none>", "30"},
        {"photoshop section cut short", cutTo(epsFile(false, "%%BoundingBox: 0 0 30 20\n", exif), 200), "<none>", "30"},
        {"binary header past the end", binaryPastEnd, "<refused>", "<refused>"},
        {"binary file cut short", binaryCut, "Canon", "30"},
        {"bounding box inverted", epsFile(false, "%%BoundingBox: 30 20 0 0\n", {}), "<refused>", "<refused>"},
        {"bounding box words", epsFile(false, "%%BoundingBox: (atend)\n", {}), "<refused>", "<refused>"},
        {"image data of zeros", epsFile(false, "%ImageData: 0 0 8 3\n%%BoundingBox: 0 0 9 9\n", {}), "<none>", "9"},
    };
    for (const Case& c : cases) {
        const auto s = summaryOf(c.bytes, "damaged.eps");
        EXPECT_EQ(entry(s, "make"), c.make) << c.name;
        EXPECT_EQ(entry(s, "imgW"), c.imgW) << c.name;
    }
}

// Entries that all count the same megabytes: a decoder that copies every
// value would copy the file hundreds of times. The value count sees it,
// and the file is read from IFD0 and the Exif IFD alone.
TEST(PropsiftDamagedTiff, OverlappingValuesAreCountedAndBypassed)
{
    // 250 entries that each cover the same 1 MiB.
    const Bytes damaged = tiffWithOverlappingValues(250, std::size_t{1} << 20);
    // tiffValueBytes sums every entry's value length, so the overlap counts as more than 200 MiB.
    EXPECT_GT(tiffValueBytes(ByteReader(damaged)), std::uint64_t{200} << 20);
    const auto s = summaryOf(damaged, "overlap.tif");
    // Read through IFD0 and the Exif IFD alone, the file still yields its Make.
    EXPECT_EQ(entry(s, "make"), "ACM");

    const Bytes plain = tiffFile(false, true, {{256, 3, 1, tiffNumber(64, 2, true)}, {271, 2, 5, ascii("ACME")}});
    EXPECT_LT(tiffValueBytes(ByteReader(plain)), 64u);
    // A directory that points at itself is counted once.
    Bytes loop = plain;
    // The next-IFD offset sits after the 8-byte header, the 2-byte entry count and two 12-byte
    // entries, 34 bytes in.
    const std::size_t next = 8 + 2 + 12 * 2;
    // Pointing the next-IFD link at offset 8, where IFD0 starts, makes the chain loop onto itself.
    loop[next] = 8;
    // Equal totals show the looping directory is visited only once.
    EXPECT_EQ(tiffValueBytes(ByteReader(loop)), tiffValueBytes(ByteReader(plain)));
}

} // namespace
