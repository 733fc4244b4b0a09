// SPDX-License-Identifier: GPL-3.0-or-later
// Hostile variants of a generated DNG through the built tools: truncated,
// zero-filled, bit-flipped and header-lying files (absurd sizes, huge entry
// counts, looping IFDs, levels and tags that contradict each other). Each
// variant is probed, decoded and summarised by propsift, and each run must
// end within the time bound with an outcome the contract allows.
#include "contract_checks.h"
#include "hostile_support.h"
#include "testkit/opcode_bytes.h"
#include "testkit/synthetic_dng.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace hostile {
namespace {

struct DngCase {
    std::string name;
    std::function<Bytes()> make;
    // When above the file's size, the file is extended (sparsely) to it.
    std::uint64_t padTo = 0;
    // True when the decode must fail (a refusal rather than a file).
    bool mustFail = false;
};

synth::DngOptions baseOptions()
{
    synth::DngOptions o;
    o.width = 96;
    o.height = 64;
    o.orientation = 6;
    o.iso = 400;
    const double k[5] = {-0.2, 0.02, 0, 0, 0};
    o.opcodeList3 = rawkiln::testing::list({rawkiln::testing::vignetteOp(k)});
    return o;
}

const Bytes& base()
{
    static const Bytes bytes = synth::makeDng(baseOptions());
    return bytes;
}

std::size_t stripAt() { return get32(base(), *findTiffEntry(base(), 0, 273) + 8, true); }
std::size_t stripBytes() { return get32(base(), *findTiffEntry(base(), 0, 279) + 8, true); }
std::size_t ifdEntries() { return get16(base(), 8, true); }

Bytes truncated(std::size_t size)
{
    Bytes b = base();
    b.resize(std::min(size, b.size()));
    return b;
}

Bytes withValue(std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> values)
{
    Bytes b = base();
    for (const auto& [tag, value] : values) EXPECT_TRUE(setTiffValue(b, 0, tag, value)) << tag;
    return b;
}

Bytes withCount(std::uint16_t tag, std::uint32_t count)
{
    Bytes b = base();
    EXPECT_TRUE(setTiffCount(b, 0, tag, count)) << tag;
    return b;
}

Bytes withOpcodeList3(const Bytes& list)
{
    synth::DngOptions o = baseOptions();
    o.opcodeList3 = list;
    return synth::makeDng(o);
}

// LibRaw takes "IIII" or "MMMM" in the first 32 bytes as a Phase One
// header. Found by the probe fuzz target (from a mutated IIQ file, reduced
// to these bytes): without a bound, LibRaw's identification of this
// 1664-byte file reads for minutes.
Bytes phaseOneHeaderLoop()
{
    Bytes b(1664, 0);
    const char head[] = "IIII\0waR";
    std::copy(head, head + 8, b.begin() + 8);
    put32le(b, 16, 0x600);  // directory offset, from the "IIII"
    return b;
}

std::vector<DngCase> cases()
{
    std::vector<DngCase> c;
    // Truncated.
    for (std::size_t size : {std::size_t{0}, std::size_t{4}, std::size_t{8}, std::size_t{30},
                             std::size_t{8 + 2 + 12 * 10}, stripAt() - 1,
                             stripAt() + stripBytes() / 2, base().size() - 1}) {
        c.push_back({"truncated_" + std::to_string(size), [size] { return truncated(size); }, 0,
                     size < base().size() - 1});
    }
    // Zero-filled.
    c.push_back({"zero_filled", [] { return Bytes(base().size(), 0); }, 0, true});
    c.push_back({"zero_after_header", [] {
                     Bytes b = base();
                     std::fill(b.begin() + 8, b.end(), 0);
                     return b;
                 }, 0, true});
    c.push_back({"zero_ifd", [] {
                     Bytes b = base();
                     std::fill(b.begin() + 10, b.begin() + 10 + 12 * ifdEntries(), 0);
                     return b;
                 }, 0, true});
    c.push_back({"zero_mosaic", [] {  // a valid file, but all black
                     Bytes b = base();
                     std::fill(b.begin() + stripAt(), b.end(), 0);
                     return b;
                 }, 0, true});
    // Bit-flipped: anywhere, and inside the header and IFD0.
    for (int i = 0; i < 8; ++i) {
        c.push_back({"flip_any_" + std::to_string(i),
                     [i] { return flipBits(base(), 100 + i, 1 << i); }});
        c.push_back({"flip_header_" + std::to_string(i),
                     [i] { return flipBits(base(), 200 + i, 1 + i, 0, stripAt()); }});
    }
    // Header lies: sizes.
    c.push_back({"size_100000x100000", [] {
                     return withValue({{256, 100000}, {257, 100000}, {278, 100000}});
                 }, 0, true});
    // The same with a (sparse) file big enough to look like it holds the data:
    // the raw buffer alone is beyond LibRaw's memory limit.
    c.push_back({"size_100000x100000_sparse", [] {
                     return withValue({{256, 100000}, {257, 100000}, {278, 100000},
                                       {279, 0xfffffff0}});
                 }, std::uint64_t{160} << 20, true});
    c.push_back({"size_40000x30000_sparse", [] {
                     return withValue({{256, 40000}, {257, 30000}, {278, 30000}, {279, 0}});
                 }, std::uint64_t{40} << 20, true});
    c.push_back({"width_0", [] { return withValue({{256, 0}}); }, 0, true});
    c.push_back({"height_1", [] { return withValue({{257, 1}, {278, 1}}); }});
    c.push_back({"width_odd_65535", [] { return withValue({{256, 65535}}); }, 0, true});
    c.push_back({"rows_per_strip_1", [] { return withValue({{278, 1}}); }});
    // Sample layout.
    c.push_back({"bits_0", [] { return withValue({{258, 0}}); }});
    c.push_back({"bits_1", [] { return withValue({{258, 1}}); }});
    c.push_back({"bits_64", [] { return withValue({{258, 64}}); }});
    c.push_back({"samples_1000", [] { return withValue({{277, 1000}}); }});
    c.push_back({"compression_jpeg", [] { return withValue({{259, 7}}); }});
    c.push_back({"compression_lossy", [] { return withValue({{259, 34892}}); }});
    c.push_back({"compression_unknown", [] { return withValue({{259, 65535}}); }});
    c.push_back({"cfa_pattern_255x255", [] {
                     Bytes b = base();
                     const std::size_t e = *findTiffEntry(b, 0, 33421);
                     put16le(b, e + 8, 255);
                     put16le(b, e + 10, 255);
                     return b;
                 }});
    // Data location.
    c.push_back({"strip_offset_beyond_end", [] { return withValue({{273, 0xffffff00}}); }, 0, true});
    c.push_back({"strip_bytes_huge", [] { return withValue({{279, 0xffffffff}}); }});
    c.push_back({"strip_bytes_0", [] { return withValue({{279, 0}}); }});
    // Structure: counts and loops.
    c.push_back({"ifd_entry_count_65535", [] {
                     Bytes b = base();
                     put16le(b, 8, 0xffff);
                     return b;
                 }});
    c.push_back({"ifd0_offset_beyond_end", [] {
                     Bytes b = base();
                     put32le(b, 4, 0xfffffff0);
                     return b;
                 }});
    c.push_back({"ifd0_next_loops_to_itself", [] {
                     Bytes b = base();
                     put32le(b, 8 + 2 + 12 * ifdEntries(), 8);
                     return b;
                 }});
    c.push_back({"exif_ifd_is_ifd0", [] { return withValue({{34665, 8}}); }});
    c.push_back({"exif_ifd_beyond_end", [] { return withValue({{34665, 0xfffffff0}}); }});
    c.push_back({"subifd_loops_to_ifd0", [] {
                     Bytes b = base();
                     const std::size_t e = *findTiffEntry(b, 0, 254);
                     put16le(b, e, 330);  // NewSubFileType becomes SubIFDs -> IFD0
                     put16le(b, e + 2, 4);
                     put32le(b, e + 8, 8);
                     return b;
                 }});
    c.push_back({"make_count_huge", [] { return withCount(271, 0xfffffff0); }});
    c.push_back({"color_matrix_count_huge", [] { return withCount(50721, 0x10000000); }});
    c.push_back({"opcode_tag_count_huge", [] { return withCount(51022, 0x7fffffff); }});
    // Levels and versions.
    c.push_back({"black_above_white", [] { return withValue({{50714, 60000}, {50717, 10}}); }});
    c.push_back({"white_0", [] { return withValue({{50717, 0}}); }});
    c.push_back({"dng_version_0", [] { return withValue({{50706, 0}}); }});
    // Opcode lists that lie about their contents.
    c.push_back({"opcode_count_huge", [] {
                     return withOpcodeList3(rawkiln::testing::Blob().u32(0xffffffff).bytes);
                 }});
    c.push_back({"opcode_bytes_huge", [] {
                     return withOpcodeList3(rawkiln::testing::Blob()
                                                .u32(1).u32(3).u32(0x01030000).u32(0)
                                                .u32(0xfffffff0).bytes);
                 }});
    c.push_back({"gain_map_points_huge", [] {
                     rawkiln::testing::GainMapSpec g;
                     g.bottom = 64;
                     g.right = 96;
                     g.pointsV = 0x10000;
                     g.pointsH = 0x10000;
                     g.gains = {1.0f, 1.0f, 1.0f, 1.0f};
                     return withOpcodeList3(rawkiln::testing::list({gainMapOp(g)}));
                 }});
    // Found by fuzzing.
    c.push_back({"phase_one_header_loop", phaseOneHeaderLoop, 0, true});
    return c;
}

// Test names carry the case; the parameter prints as its name too.
void PrintTo(const DngCase& c, std::ostream* os) { *os << c.name; }

class HostileDng : public ::testing::TestWithParam<DngCase> {};

TEST_P(HostileDng, EveryToolEndsWithAContractOutcome)
{
    const DngCase& c = GetParam();
    const std::string folder = scratchFolder(c.name);
    const std::string input = folder + "/input.dng";
    ASSERT_TRUE(writeBytes(input, c.make()));
    if (c.padTo > std::filesystem::file_size(input)) {
        ASSERT_EQ(::truncate(input.c_str(), off_t(c.padTo)), 0);
    }

    const nlohmann::json report = checkProbe(RAWKILN_BINARY, input);
    const bool decoded = checkDecode(RAWKILN_BINARY, input, folder);
    if (c.mustFail) {
        EXPECT_FALSE(decoded);
    }
    // A file the probe says it can develop, at the probe's size.
    if (decoded && report.is_object()) {
        EXPECT_EQ(report["supported"], true);
    }
    checkPropsift(PROPSIFT_BINARY, input);
    std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Variants, HostileDng, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<DngCase>& info) {
                             return info.param.name;
                         });

// A file whose data looks present for a size beyond the development bound
// (512 megapixels) opens without an output image: the probe reports its
// size as unsupported, and the decode refuses at once instead of building
// gigabytes of buffers.
TEST(HostileDngLimits, BeyondTheDevelopmentBoundOpensWithoutAnImage)
{
    const std::string folder = scratchFolder("beyond_bound");
    const std::string input = folder + "/input.dng";
    ASSERT_TRUE(writeBytes(input, withValue({{256, 40000}, {257, 30000}, {278, 30000}, {279, 0}})));
    ASSERT_EQ(::truncate(input.c_str(), off_t{40} << 20), 0);

    const nlohmann::json report = checkProbe(RAWKILN_BINARY, input);
    EXPECT_EQ(report["supported"], false);
    EXPECT_EQ(report["nativeWidth"], 30000);  // orientation 6: a quarter turn
    EXPECT_EQ(report["nativeHeight"], 40000);
    const Outcome o = runBounded(RAWKILN_BINARY, {"decode", input, folder + "/out.kvt16"}, 5.0);
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "CIRAWFilter outputImage was nil\n");
    std::filesystem::remove_all(folder);
}

// The unmodified file is developed, so the cases above start from a file
// every tool reads.
TEST(HostileDngBase, TheBaseFileDecodes)
{
    const std::string folder = scratchFolder("base");
    const std::string input = folder + "/input.dng";
    ASSERT_TRUE(writeBytes(input, base()));
    const nlohmann::json report = checkProbe(RAWKILN_BINARY, input);
    EXPECT_EQ(report["supported"], true);
    EXPECT_EQ(report["width"], 64);  // orientation 6: a quarter turn
    EXPECT_TRUE(checkDecode(RAWKILN_BINARY, input, folder));
    checkPropsift(PROPSIFT_BINARY, input);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace hostile
