// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: rawkiln's small parsers on arbitrary bytes. The first byte
// picks one:
//   0: decode option words (the rest split at NUL bytes), parsed and applied
//      to the tests' scripted filter; every amount that reaches the filter
//      must be finite and inside its range;
//   1: a DNG opcode list (parseOpcodeList);
//   2: the DNG TIFF walker (readDngOpcodeBytes on a scratch file), then each
//      list it finds through the opcode parser, as the engine does;
//   3: a lossless-JPEG tile stream (header, then the whole decode): rows
//      come in order, never more than the header's height.
#include "cli/decode_options.h"
#include "dng/lossless_jpeg.h"
#include "dng/opcodes.h"
#include "dng/tags.h"
#include "testkit/fake_engine.h"
#include "fuzz_temp_file.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void checkAmount(float value, float upper)
{
    if (!std::isfinite(value) || value < 0.0f || value > upper) std::abort();
}

void fuzzOptions(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> words{"rawkiln", "decode", "in", "out"};
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    words.push_back(word);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    const rawkiln::DecodeOptions options =
        rawkiln::parseDecodeOptions(static_cast<int>(words.size()), argv.data(), 4);
    rawkiln::testing::FakeScript script;
    std::vector<std::string> log;
    rawkiln::testing::FakeFilter filter(script, log);
    rawkiln::applyDecodeOptions(filter, options);
    checkAmount(filter.luminanceNoiseReductionAmount(), 1.0f);
    checkAmount(filter.colorNoiseReductionAmount(), 1.0f);
    checkAmount(filter.sharpnessAmount(), 1.0f);
    checkAmount(filter.contrastAmount(), 1.0f);
    checkAmount(filter.detailAmount(), 3.0f);
    checkAmount(filter.moireReductionAmount(), 3.0f);
    checkAmount(filter.localToneMapAmount(), 1.0f);
    checkAmount(filter.boostAmount(), 1.0f);
    checkAmount(filter.boostShadowAmount(), 2.0f);
}

void fuzzOpcodes(const std::uint8_t* data, std::size_t size)
{
    rawkiln::OpcodeList list;
    std::string why;
    if (!rawkiln::parseOpcodeList(data, size, list, &why) && !list.opcodes.empty()) std::abort();
}

void fuzzTiffWalker(const std::uint8_t* data, std::size_t size)
{
    static fuzzing::TempFile file(".dng");
    if (!file.write(data, size)) return;
    rawkiln::DngOpcodeBytes lists;
    if (!rawkiln::readDngOpcodeBytes(file.path(), lists)) return;
    for (const std::vector<std::uint8_t>& bytes : lists.list) {
        if (bytes.size() > size) std::abort();  // never more than the file holds
        rawkiln::OpcodeList list;
        rawkiln::parseOpcodeList(bytes.data(), bytes.size(), list);
    }
}

void fuzzLosslessJpeg(const std::uint8_t* data, std::size_t size)
{
    rawkiln::LosslessJpegInfo info;
    if (!rawkiln::readLosslessJpegHeader(data, size, info)) return;
    const std::size_t samples = std::size_t(info.width) * std::size_t(info.components);
    int expected = 0;
    std::uint64_t sum = 0;
    rawkiln::decodeLosslessJpeg(data, size, (data[0] & 1) != 0, [&](int row, const std::uint16_t* v) {
        if (row != expected++ || row >= info.height) std::abort();
        for (std::size_t i = 0; i < samples; ++i) sum += v[i];  // every sample readable
    });
    if (sum == 1) std::abort();  // keeps the reads
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    switch (data[0] % 4) {
    case 0: fuzzOptions(data + 1, size - 1); break;
    case 1: fuzzOpcodes(data + 1, size - 1); break;
    case 2: fuzzTiffWalker(data + 1, size - 1); break;
    default: fuzzLosslessJpeg(data + 1, size - 1); break;
    }
    return 0;
}
