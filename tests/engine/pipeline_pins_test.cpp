// SPDX-License-Identifier: GPL-3.0-or-later
// Decoder-version pins: a decoder version promises that the same file, version
// and options give the same bytes. Each case decodes a generated DNG (or a
// real camera file, when the corpus is present) with a fixed set of options
// and compares the SHA-256 of the KVT16 output with the digest recorded when
// the version's output was last changed on purpose. A mismatch prints the new
// digest; replacing a pinned digest is a deliberate act recorded in
// CHANGELOG.md.
#include "testkit/dng_fixture.h"
#include "testkit/opcode_bytes.h"
#include "testkit/sha256.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>

namespace rawkiln::testing {
namespace {

// The option sets every generated fixture is pinned with: the defaults, the
// neutral development, and each adjustment alone at a middle and at its
// largest amount (for a switch, the value that is not its default).
const std::vector<std::pair<std::string, std::vector<std::string>>>& optionSets()
{
    static const std::vector<std::pair<std::string, std::vector<std::string>>> sets = [] {
        std::vector<std::pair<std::string, std::vector<std::string>>> s;
        s.push_back({"defaults", {}});
        s.push_back({"neutral", kColorimetric});
        const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> amounts = {
            {"--luma-nr", {"0.5", "1"}},  {"--color-nr", {"0.5", "1"}},
            {"--sharpness", {"0.5", "1"}}, {"--contrast", {"0.5", "1"}},
            {"--detail", {"1.5", "3"}},    {"--moire", {"1.5", "3"}},
            {"--local-tone", {"0.5", "1"}}, {"--boost", {"0.5", "0"}},
            {"--boost-shadow", {"0.5", "2"}}};
        for (const auto& [word, values] : amounts) {
            s.push_back({word + " " + values.first, {word, values.first}});
            s.push_back({word + " " + values.second, {word, values.second}});
        }
        s.push_back({"--gamut off", {"--gamut", "off"}});
        s.push_back({"--lens-correction off", {"--lens-correction", "off"}});
        s.push_back({"--lens-correction on", {"--lens-correction", "on"}});
        return s;
    }();
    return sets;
}

// A plain scene at base ISO: the default generated DNG.
synth::DngOptions plainFixture() { return {}; }

// A camera and zoom lens that lensfun profiles, shot at ISO 1600 with
// matching noise, turned on its side, on another filter layout.
synth::DngOptions noisyLensFixture()
{
    synth::DngOptions o;
    o.width = 640;
    o.height = 480;
    o.cfa = "GBRG";
    o.orientation = 6;
    o.make = "NIKON CORPORATION";
    o.model = "NIKON D750";
    o.lensMake = "Nikon";
    o.lensModel = "AF-S Nikkor 24-120mm f/4G ED VR";
    o.focalLength = 35;
    o.fNumber = 5.6;
    o.iso = 1600;
    o.noiseSigma = 60;
    o.seed = 7;
    return o;
}

// A body and prime whose lensfun profile has no TCA, red and blue drawn
// magnified as a lens draws them on light discs (blurred by a point spread
// of 0.6 pixels) and on thin dark lines between them: with lens correction
// on, the aberration is measured and corrected on the mosaic.
synth::DngOptions mosaicCaFixture()
{
    synth::DngOptions o;
    o.scene = [](double x, double y) {
        const double cell = 48.0, sigma = 0.6;
        const double dx = x - cell * (std::floor(x / cell) + 0.5), dy = y - cell * (std::floor(y / cell) + 0.5);
        const double disc = 0.5 * std::erfc((std::hypot(dx, dy) - 12.0) / (sigma * std::sqrt(2.0)));
        const double line = 0.5 * std::erfc((std::fabs(std::fabs(dx) - 22.0) - 0.75) / (sigma * std::sqrt(2.0)));
        const double v = 0.08 + 0.45 * disc + 0.25 * (1.0 - line);
        return synth::Rgb{v, v, v};
    };
    o.width = 960;
    o.height = 640;
    o.make = "NIKON CORPORATION";
    o.model = "NIKON D750";
    o.lensMake = "Nikon";
    o.lensModel = "AF-S Nikkor 50mm f/1.8G";
    o.focalLength = 50;
    o.fNumber = 4;
    o.caRed = 1.0015;
    o.caBlue = 0.9985;
    o.supersampling = 2;
    o.iso = 800;
    o.noiseSigma = 40;
    o.seed = 11;
    return o;
}

// The file's own lens correction: a warp and a vignette in OpcodeList3.
synth::DngOptions opcodeFixture()
{
    synth::DngOptions o;
    o.cfa = "BGGR";
    o.iso = 400;
    o.noiseSigma = 20;
    const double k[5] = {0.4, 0.1, 0, 0, 0};
    o.opcodeList3 = list({warpOp({{{1.0, -0.05, 0, 0}, {0, 0}}}), vignetteOp(k)});
    return o;
}

// When RAWKILN_PIN_OUT names a directory, the tests write the digests they
// compute there as tables in the format of pins/*.inc instead of comparing:
// the way a deliberate change of output is recorded (then copied over the
// pinned tables and described in CHANGELOG.md).
const char* pinOutDir()
{
    const char* d = std::getenv("RAWKILN_PIN_OUT");
    return (d != nullptr && *d != '\0') ? d : nullptr;
}

class DecoderPins : public DngFixture {
protected:
    // Decodes `input` with every option set and compares each digest.
    void checkAll(const std::string& input, const std::map<std::string, std::string>& pinned,
                  const std::string& table)
    {
        if (const char* out = pinOutDir()) {
            std::ofstream f(fs::path(out) / (table + ".inc"));
            for (const auto& [name, options] : optionSets()) {
                f << "    {\"" << name << "\", \"" << digestOf(input, options) << "\"},\n";
            }
            ASSERT_TRUE(f.good()) << "cannot write the table " << table;
            return;
        }
        for (const auto& [name, options] : optionSets()) {
            const auto pin = pinned.find(name);
            ASSERT_NE(pin, pinned.end()) << "no pinned digest for " << name;
            EXPECT_EQ(digestOf(input, options), pin->second) << "options: " << name;
        }
    }

    std::string digestOf(const std::string& input, const std::vector<std::string>& options)
    {
        const std::string output = (dir / "out.kvt16").string();
        std::vector<std::string> args{"decode", input, output};
        args.insert(args.end(), options.begin(), options.end());
        const Captured r = runProgram(kRawkiln, args);
        EXPECT_EQ(r.status, 0) << r.err;
        return testhelp::sha256Hex(readFileBytes(output));
    }
};

TEST(Sha256, KnownDigests)
{
    EXPECT_EQ(testhelp::sha256Hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(testhelp::sha256Hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Two padding blocks (56 bytes) and several whole blocks.
    EXPECT_EQ(testhelp::sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(testhelp::sha256Hex(std::string(1000, 'a')),
              "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}

TEST_F(DecoderPins, PlainDng)
{
    checkAll(write(plainFixture()), {
#include "pins/plain_dng.inc"
    }, "plain_dng");
}

TEST_F(DecoderPins, NoisyDngWithProfiledLens)
{
    checkAll(write(noisyLensFixture()), {
#include "pins/noisy_lens_dng.inc"
    }, "noisy_lens_dng");
}

TEST_F(DecoderPins, DngWithAberrationCorrectedOnTheMosaic)
{
    checkAll(write(mosaicCaFixture()), {
#include "pins/mosaic_ca_dng.inc"
    }, "mosaic_ca_dng");
}

TEST_F(DecoderPins, DngWithOpcodeLensCorrection)
{
    checkAll(write(opcodeFixture()), {
#include "pins/opcode_dng.inc"
    }, "opcode_dng");
}

// Camera RAW files (decoder version "9") from the corpus, at their defaults
// and in the neutral development.
TEST_F(DecoderPins, CorpusCameraRaws)
{
    const fs::path corpus = fs::path(RAWKILN_CORPUS) / "raw";
    if (!fs::is_directory(corpus)) {
        GTEST_SKIP() << "no corpus at " << corpus;
    }
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
#include "pins/corpus_raw.inc"
    };
    const char* out = pinOutDir();
    std::ofstream table;
    if (out != nullptr) {
        table.open(fs::path(out) / "corpus_raw.inc");
    }
    for (const auto& [file, defaults, neutral] : cases) {
        const std::string path = (corpus / file).string();
        if (!fs::exists(path)) {
            continue;
        }
        if (out != nullptr) {
            table << "    {\"" << file << "\", \"" << digestOf(path, {}) << "\",\n     \""
                  << digestOf(path, kColorimetric) << "\"},\n";
            continue;
        }
        EXPECT_EQ(digestOf(path, {}), defaults) << file;
        EXPECT_EQ(digestOf(path, kColorimetric), neutral) << file;
    }
}

}  // namespace
}  // namespace rawkiln::testing
