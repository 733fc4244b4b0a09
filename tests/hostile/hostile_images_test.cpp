// SPDX-License-Identifier: GPL-3.0-or-later
// Hostile variants of the JPEG, PNG and TIFF fixtures (and of hand-built
// CIFF files) through propsift and the rawkiln probe: truncated,
// zero-filled, bit-flipped and header-lying files, nested and repeated
// directories, and metadata blocks far larger than any camera writes. Each
// run must end within the time bound with an outcome the contract allows.
#include "contract_checks.h"
#include "testkit/container_fixtures.h"
#include "testkit/fixture_images.h"
#include "hostile_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace hostile {
namespace {

struct ImageCase {
    std::string name;
    std::function<Bytes()> make;
    bool mustFail = false;  // propsift must end with status 1
};

const ExifEntries& exifEntries()
{
    static const ExifEntries entries = {{"Exif.Image.Make", "Canon"},
                                        {"Exif.Image.Model", "Canon EOS 5D"},
                                        {"Exif.Photo.FNumber", "28/10"},
                                        {"Exif.Photo.ExposureTime", "1/250"},
                                        {"Exif.Photo.ISOSpeedRatings", "400"}};
    return entries;
}

Bytes withExif(const std::string& name, const Bytes& image)
{
    const auto path = writeScratchFile(name, image);
    EXPECT_TRUE(addExif(path, exifEntries()));
    const std::string text = readText(path.string());
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    std::filesystem::remove(path.parent_path(), ignored);  // when empty
    return Bytes(text.begin(), text.end());
}

const Bytes& jpeg()
{
    static const Bytes b = withExif("base.jpg", minimalJpeg(16, 8));
    return b;
}
const Bytes& png()
{
    static const Bytes b = withExif("base.png", minimalPng(8, 16));
    return b;
}
const Bytes& tiff()
{
    static const Bytes b = withExif("base.tif", minimalTiff(8, 8));
    return b;
}

// Where the TIFF structure inside the JPEG's Exif segment starts.
std::size_t jpegTiffBase()
{
    const Bytes& b = jpeg();
    const char marker[] = "Exif\0\0";
    const auto at = std::search(b.begin(), b.end(), marker, marker + 6);
    EXPECT_NE(at, b.end());
    return std::size_t(at - b.begin()) + 6;
}

Bytes cut(const Bytes& b, std::size_t size) { return Bytes(b.begin(), b.begin() + std::min(size, b.size())); }

// A CIFF file: the header, then the root heap. Heap k of a nest is the
// first bytes of heap k + 1 (all start where the root heap starts), so the
// nest is written innermost first: each level appends its directory, whose
// `entries` subdirectory entries all point at the heap before it, and the
// directory's offset in the level's last four bytes.
Bytes ciffNested(int depth, int entries)
{
    Bytes b = {'I', 'I', 0, 0, 0, 0, 'H', 'E', 'A', 'P', 'C', 'C', 'D', 'R', 0, 0, 1, 0,
               0, 0, 0, 0, 0, 0, 0, 0};
    const std::size_t root = b.size();
    put32le(b, 2, std::uint32_t(root));
    b.reserve(root + std::size_t(depth + 1) * (6 + 10 * std::size_t(entries)));
    // The innermost heap: an empty directory.
    b.insert(b.end(), {0, 0, 0, 0, 0, 0});
    for (int level = 0; level < depth; ++level) {
        const std::uint32_t nested = std::uint32_t(b.size() - root);
        b.resize(b.size() + 2 + 10 * std::size_t(entries) + 4);
        put16le(b, root + nested, std::uint16_t(entries));
        for (int i = 0; i < entries; ++i) {
            const std::size_t e = root + nested + 2 + 10 * std::size_t(i);
            put16le(b, e, 0x300a);  // a subdirectory (type bits 0x3000)
            put32le(b, e + 2, nested);
            put32le(b, e + 6, 0);
        }
        put32le(b, b.size() - 4, nested);
    }
    return b;
}

// JPEG with `segments` APP segments of the largest size (about 64 KB each)
// before the image, each an Exif segment whose TIFF structure claims 65535
// entries.
Bytes jpegManySegments(int segments)
{
    Bytes b = jpeg();
    Bytes segment = {0xff, 0xe1, 0xff, 0xff, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0,
                     0xff, 0xff};
    segment.resize(2 + 0xffff, 0x11);
    for (int i = 0; i < segments; ++i) b.insert(b.begin() + 2, segment.begin(), segment.end());
    return b;
}

// A PNG whose compressed text chunk (the one Exiv2 reads Exif from) inflates
// to `megabytes` MB.
Bytes pngTextBomb(unsigned megabytes)
{
    Bytes compressed(1 << 22);
    z_stream z{};
    deflateInit(&z, 9);
    std::vector<std::uint8_t> zeros(1 << 20, '0');
    z.next_out = compressed.data();
    z.avail_out = uInt(compressed.size());
    for (unsigned i = 0; i < megabytes; ++i) {
        z.next_in = zeros.data();
        z.avail_in = uInt(zeros.size());
        deflate(&z, i + 1 == megabytes ? Z_FINISH : Z_NO_FLUSH);
    }
    compressed.resize(z.total_out);
    deflateEnd(&z);

    Bytes chunk;
    const char keyword[] = "Raw profile type exif";
    chunk.insert(chunk.end(), keyword, keyword + sizeof keyword);  // with its NUL
    chunk.push_back(0);  // compression method
    chunk.insert(chunk.end(), compressed.begin(), compressed.end());

    const Bytes base = minimalPng(8, 8);
    Bytes b(base.begin(), base.begin() + 33);  // signature and IHDR
    Bytes framed(8);
    put32be(framed, 0, std::uint32_t(chunk.size()));
    std::memcpy(framed.data() + 4, "zTXt", 4);
    framed.insert(framed.end(), chunk.begin(), chunk.end());
    const uLong crc = crc32(crc32(0, nullptr, 0), framed.data() + 4, uInt(framed.size() - 4));
    framed.resize(framed.size() + 4);
    put32be(framed, framed.size() - 4, std::uint32_t(crc));
    b.insert(b.end(), framed.begin(), framed.end());
    b.insert(b.end(), base.begin() + 33, base.end());
    return b;
}

void addDamaged(std::vector<ImageCase>& c, const std::string& kind, const Bytes& (*image)())
{
    const std::size_t size = image().size();
    for (std::size_t at : {std::size_t{2}, std::size_t{8}, size / 3, size / 2, size - 1})
        c.push_back({kind + "_truncated_" + std::to_string(at), [image, at] { return cut(image(), at); }});
    c.push_back({kind + "_zero_filled", [image] { return Bytes(image().size(), 0); }, true});
    for (int i = 0; i < 6; ++i)
        c.push_back({kind + "_flip_" + std::to_string(i),
                     [image, i] { return flipBits(image(), 300 + i, 1 << i); }});
}

std::vector<ImageCase> cases()
{
    std::vector<ImageCase> c;
    addDamaged(c, "jpeg", jpeg);
    addDamaged(c, "png", png);
    addDamaged(c, "tiff", tiff);

    // JPEG header lies.
    c.push_back({"jpeg_app1_length_beyond_end", [] {
                     Bytes b = jpeg();
                     put16be(b, jpegTiffBase() - 8, 0xffff);
                     return b;
                 }});
    c.push_back({"jpeg_exif_entry_count_65535", [] {
                     Bytes b = jpeg();
                     const std::size_t t = jpegTiffBase();
                     put16le(b, t + ifd0Offset(b, t), 0xffff);
                     return b;
                 }});
    c.push_back({"jpeg_exif_ifd_is_ifd0", [] {
                     Bytes b = jpeg();
                     setTiffValue(b, jpegTiffBase(), 34665, 8);
                     return b;
                 }});
    c.push_back({"jpeg_ifd0_next_loops", [] {
                     Bytes b = jpeg();
                     const std::size_t t = jpegTiffBase(), ifd = ifd0Offset(b, t);
                     put32le(b, t + ifd + 2 + 12 * get16(b, t + ifd, true), std::uint32_t(ifd));
                     return b;
                 }});
    c.push_back({"jpeg_make_count_huge", [] {
                     Bytes b = jpeg();
                     setTiffCount(b, jpegTiffBase(), 271, 0xfffffff0);
                     return b;
                 }});
    c.push_back({"jpeg_size_0x0", [] {
                     Bytes b = jpeg();
                     const auto sof = std::search_n(b.begin(), b.end(), 1, 0xc0);
                     put32be(b, std::size_t(sof - b.begin()) + 4, 0);
                     return b;
                 }});
    // PNG header lies.
    c.push_back({"png_width_2g", [] {
                     Bytes b = png();
                     put32be(b, 16, 0x7fffffff);
                     put32be(b, 20, 0x7fffffff);
                     return b;
                 }});
    c.push_back({"png_chunk_length_huge", [] {
                     Bytes b = png();
                     put32be(b, 33, 0xfffffff0);  // the chunk after IHDR
                     return b;
                 }});
    // TIFF header lies.
    c.push_back({"tiff_entry_count_65535", [] {
                     Bytes b = tiff();
                     put16le(b, ifd0Offset(b, 0), 0xffff);
                     return b;
                 }});
    c.push_back({"tiff_ifd0_next_loops", [] {
                     Bytes b = tiff();
                     const std::size_t ifd = ifd0Offset(b, 0);
                     put32le(b, ifd + 2 + 12 * get16(b, ifd, true), std::uint32_t(ifd));
                     return b;
                 }});
    c.push_back({"tiff_size_100000x100000", [] {
                     Bytes b = tiff();
                     setTiffValue(b, 0, 256, 100000);
                     setTiffValue(b, 0, 257, 100000);
                     return b;
                 }});
    c.push_back({"tiff_exif_ifd_beyond_end", [] {
                     Bytes b = tiff();
                     setTiffValue(b, 0, 34665, 0xfffffff0);
                     return b;
                 }});
    // Nesting and size.
    c.push_back({"ciff_nested_100000", [] { return ciffNested(100000, 1); }, true});
    c.push_back({"ciff_repeated_2x30", [] { return ciffNested(30, 2); }, true});
    c.push_back({"ciff_nested_3", [] { return ciffNested(3, 1); }});
    c.push_back({"jpeg_300_full_exif_segments", [] { return jpegManySegments(300); }});
    c.push_back({"png_text_inflating_to_512mb", [] { return pngTextBomb(512); }});
    return c;
}

// Test names carry the case; the parameter prints as its name too.
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class HostileImage : public ::testing::TestWithParam<ImageCase> {};

TEST_P(HostileImage, PropsiftAndProbeEndWithAContractOutcome)
{
    const ImageCase& c = GetParam();
    const std::string folder = scratchFolder(c.name);
    const std::string input = folder + "/input";
    ASSERT_TRUE(writeBytes(input, c.make()));
    checkPropsift(PROPSIFT_BINARY, input);
    if (c.mustFail) {
        const Outcome o = runBounded(PROPSIFT_BINARY, {input}, kTimeBoundSeconds);
        EXPECT_EQ(o.status, 1) << o.out;
    }
    checkProbe(RAWKILN_BINARY, input);
    std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Variants, HostileImage, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ImageCase>& info) {
                             return info.param.name;
                         });

// The unmodified fixtures give a summary with the Exif values, so the
// variants above start from files propsift reads.
TEST(HostileImageBase, TheBaseFixturesHaveSummaries)
{
    for (const Bytes* image : {&jpeg(), &png(), &tiff()}) {
        const std::string folder = scratchFolder("base");
        const std::string input = folder + "/input";
        ASSERT_TRUE(writeBytes(input, *image));
        const Outcome o = runBounded(PROPSIFT_BINARY, {input}, kTimeBoundSeconds);
        EXPECT_EQ(o.status, 0);
        EXPECT_NE(o.out.find("\"make\":\"Canon\""), std::string::npos) << o.out;
        std::filesystem::remove_all(folder);
    }
}

// Video containers, JPEGs cut short and HEIF files whose boxes lie: each
// run ends within a second with the outcome the case expects.
class HostileContainer : public ::testing::TestWithParam<ContainerCase> {};

TEST_P(HostileContainer, EndsQuicklyWithTheExpectedOutcome)
{
    const ContainerCase& c = GetParam();
    const std::string folder = scratchFolder(c.name);
    const std::string input = folder + "/input";
    ASSERT_TRUE(writeBytes(input, c.bytes));
    checkPropsift(PROPSIFT_BINARY, input);
    const Outcome o = runBounded(PROPSIFT_BINARY, {input}, kTimeBoundSeconds);
    EXPECT_LT(o.seconds, 1.0);
    if (c.expect == ContainerCase::refused) {
        EXPECT_EQ(o.status, 1) << o.out;
    } else if (c.expect == ContainerCase::summary) {
        EXPECT_EQ(o.status, 0) << o.out;
    }
    checkProbe(RAWKILN_BINARY, input);
    std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Containers, HostileContainer, ::testing::ValuesIn(hostileContainers()),
                         [](const ::testing::TestParamInfo<ContainerCase>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace hostile

namespace hostile {
namespace {

// TIFFs whose 250 entries each count all of their bytes. At 4 MB, a decoder
// that copied every value would need 2 GB: the file is read from IFD0 and
// the Exif IFD alone. At 32 KB the decoder's copies stay small (7 MB), but
// turning each of those values into a property array took 200 MB. Both stay within
// an address space a little above what an ordinary run needs (outside the
// sanitizer build, where the bound applies).
TEST(HostileTiff, OverlappingValuesStayWithinBoundedMemory)
{
    for (const std::size_t size : {std::size_t{32} << 10, std::size_t{4} << 20}) {
        const std::string folder = scratchFolder("tiff_overlap");
        const std::string input = folder + "/input";
        ASSERT_TRUE(writeBytes(input, tiffWithOverlappingValues(250, size)));
        const Outcome o = runBounded(PROPSIFT_BINARY, {input}, kTimeBoundSeconds, 160);
        EXPECT_EQ(o.status, 0) << size << ": " << o.err;
        EXPECT_NE(o.out.find("\"make\":\"ACM\""), std::string::npos) << size << ": " << o.out;
        std::filesystem::remove_all(folder);
    }
}

}  // namespace
}  // namespace hostile
