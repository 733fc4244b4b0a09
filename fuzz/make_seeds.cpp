// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the seed corpora of the fuzz targets from the project's own
// fixtures: small synthetic DNGs (several sizes, filter layouts,
// orientations, with and without opcode lists and lens data), minimal JPEG,
// PNG and TIFF images with Exif entries, decode option words and opcode
// lists.
//
//   make_seeds <folder>   (creates <folder>/<target> for each target)
#include "testkit/container_fixtures.h"
#include "testkit/fixture_images.h"
#include "testkit/lossless_jpeg.h"
#include "testkit/opcode_bytes.h"
#include "testkit/synthetic_dng.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Creates or replaces the file at `path` so that it holds exactly `bytes`; the stream is opened in
// binary mode so that no byte is translated on any platform.
void writeFile(const fs::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Reads a whole file back as raw bytes; the stream-buffer iterators keep whitespace and NUL bytes,
// which formatted extraction would skip.
Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Puts the selector byte in front of a seed for fuzz_parsers, which picks its parser from the
// first byte modulo 4: 0 option words, 1 opcode list, 2 TIFF walker, 3 lossless-JPEG tile.
Bytes prefixed(std::uint8_t first, const Bytes& rest)
{
    Bytes out{first};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// Builds six synthetic DNGs, one for each shape, and uses the shape's position to vary one more
// feature at a time.
std::vector<Bytes> makeDngs()
{
    using namespace rawkiln::testing;
    const double vignette[5] = {-0.3, 0.05, 0, 0, 0};
    std::vector<Bytes> dngs;
    struct Shape {
        std::uint32_t w, h;
        const char* cfa;
        std::uint16_t orientation;
        std::uint32_t iso;
    };
    const Shape shapes[] = {{64, 64, "RGGB", 1, 100},   {96, 64, "BGGR", 6, 800},
                            {128, 96, "GRBG", 3, 1600}, {64, 128, "GBRG", 8, 200},
                            {256, 256, "RGGB", 5, 3200}, {128, 128, "BGGR", 2, 100}};
    // Position in `shapes` selects the extras: odd positions get noise of sigma 20, 1 a vignette
    // opcode list, 2 a warp opcode list, 3 lens data, 4 a crop; 0 and 5 stay plain.
    int index = 0;
    for (const Shape& s : shapes) {
        synth::DngOptions o;
        o.width = s.w;
        o.height = s.h;
        o.cfa = s.cfa;
        o.orientation = s.orientation;
        o.iso = s.iso;
        o.noiseSigma = index % 2 ? 20.0 : 0.0;
        if (index == 1) o.opcodeList3 = list({vignetteOp(vignette)});
        if (index == 2) o.opcodeList3 = list({warpOp({{{1.0, -0.02, 0.001, 0}, {0, 0}}})});
        if (index == 3) {
            o.lensMake = "Canon";
            o.lensModel = "Canon EF 50mm f/1.8 STM";
            o.focalLength = 50;
            o.fNumber = 2.8;
        }
        // The crop starts 8 pixels in and is 240 wide, so 8 + 240 = 248 stays inside the 256 by
        // 256 image of this shape.
        if (index == 4) {
            o.cropX = 8;
            o.cropY = 8;
            o.cropWidth = 240;
            o.cropHeight = 240;
        }
        dngs.push_back(synth::makeDng(o));
        ++index;
    }
    return dngs;
}

// Returns each plain image, then a copy carrying the Exif entries when `addExif` succeeds, so up
// to six images; the tagged copies pass through files in `scratch`.
std::vector<Bytes> makeImages(const fs::path& scratch)
{
    const ExifEntries exif = {{"Exif.Image.Make", "Canon"},
                              {"Exif.Image.Model", "Canon EOS 5D"},
                              {"Exif.Photo.FNumber", "28/10"},
                              {"Exif.Photo.ExposureTime", "1/250"},
                              {"Exif.Photo.ISOSpeedRatings", "400"},
                              {"Exif.Photo.FocalLength", "50/1"},
                              {"Exif.Photo.DateTimeOriginal", "2024:05:01 10:20:30"},
                              {"Exif.Image.Orientation", "6"},
                              {"Exif.Photo.LensModel", "EF50mm f/1.8"}};
    std::vector<Bytes> images;
    const std::pair<const char*, Bytes> plain[] = {{"a.jpg", minimalJpeg(16, 8)},
                                                   {"b.png", minimalPng(8, 16)},
                                                   {"c.tif", minimalTiff(8, 8)}};
    for (const auto& [name, bytes] : plain) {
        images.push_back(bytes);
        const fs::path path = scratch / name;
        writeFile(path, bytes);
        // The tagged image is read back from disk because `addExif` works on the file at `path`,
        // not on the bytes in memory.
        if (addExif(path, exif)) images.push_back(readFile(path));
    }
    return images;
}

// Maker notes in the other byte order than their (big-endian) Exif block.
Bytes leicaNote(std::uint32_t)
{
    return makerNoteIfd(Bytes{'L', 'E', 'I', 'C', 'A', 0, 6, 0}, true,
                        {{0x0412, 2, 9, Bytes{'S', 't', 'a', 'n', 'd', 'a', 'r', 'd', 0}}}, 0);
}

Bytes sonyNote(std::uint32_t origin)
{
    return makerNoteIfd(Bytes{'S', 'O', 'N', 'Y', ' ', 'D', 'S', 'C', ' ', 0, 0, 0}, true,
                        {{0xb020, 2, 9, Bytes{'S', 't', 'a', 'n', 'd', 'a', 'r', 'd', 0}}}, origin);
}

}  // namespace

// Exits with status 2 unless exactly one argument names the output folder.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: make_seeds <folder>\n", stderr);
        return 2;
    }
    const fs::path root = argv[1];
    // Each target gets its own folder under the root, named after the target, even those that
    // receive no seeds below.
    for (const char* t : {"fuzz_propsift", "fuzz_raw_probe", "fuzz_raw_decode", "fuzz_parsers"})
        fs::create_directories(root / t);
    // Holds the intermediate files of makeImages; the folder is removed just before main returns.
    const fs::path scratch = root / "scratch";
    fs::create_directories(scratch);

    const std::vector<Bytes> dngs = makeDngs();
    const std::vector<Bytes> images = makeImages(scratch);
    int n = 0;
    // Each DNG seeds every target: as is for the probe and propsift, with a settings byte appended
    // for decode, and behind selector 2 for the TIFF walker.
    for (const Bytes& dng : dngs) {
        const std::string name = "dng" + std::to_string(n);
        writeFile(root / "fuzz_raw_probe" / name, dng);
        writeFile(root / "fuzz_propsift" / name, dng);
        // Decode seeds end with the settings byte: defaults, then all on.
        Bytes settings = dng;
        // For n = 0 the byte is 0x03, which sets bits 1 and 2 of applySettings and so enables lens
        // correction and gamut mapping with no amounts; for n = 1 the byte is 0xff, which also
        // sets every amount.
        settings.push_back(n % 2 ? 0xff : 0x03);
        writeFile(root / "fuzz_raw_decode" / name, settings);
        writeFile(root / "fuzz_parsers" / ("tiff" + std::to_string(n)), prefixed(2, dng));
        ++n;
    }
    n = 0;
    // The plain and Exif-tagged images go only to the targets that open arbitrary files, not to
    // the decoder or the parsers.
    for (const Bytes& image : images) {
        writeFile(root / "fuzz_propsift" / ("img" + std::to_string(n)), image);
        writeFile(root / "fuzz_raw_probe" / ("img" + std::to_string(n)), image);
        ++n;
    }
    // Containers: HEIF layouts, BigTIFF, video headers, and the damaged
    // containers of the hostile tests (malformed boxes, JPEGs cut short).
    const Bytes exifBlock = exifTiffBlock({{"Exif.Image.Make", "Canon"},
                                           {"Exif.Photo.ExposureTime", "1/250"},
                                           {"Exif.Photo.FNumber", "28/10"}});
    HeifLayout idat;
    idat.exifInIdat = true;
    idat.exifExtents = 2;
    HeifLayout after;
    after.exifAfterMdat = true;
    after.brand = "avif";
    const std::pair<const char*, Bytes> containers[] = {
        {"heif_mdat", heifWithExif(exifBlock)},
        {"heif_idat", heifWithExif(exifBlock, idat)},
        {"avif_after_mdat", heifWithExif(exifBlock, after)},
        {"bigtiff_ii", bigTiff(true, "Canon", "EOS")},
        {"bigtiff_mm", bigTiff(false, "Canon", "EOS")},
        {"mp4", videoHeader("mp4")},
        {"mov", videoHeader("mov")},
        {"avi", videoHeader("avi")},
        {"mkv", videoHeader("mkv")},
        {"png_exif", pngWithChunks(16, 8, {{"eXIf", exifBlock}})},
        {"bmp_os2", bmpFile(12, 16, 8)},
        {"bmp_v5", bmpFile(124, 16, -8)},
        {"ico", iconFile(1, 16, 16, bmpFile(40, 16, 32))},
        {"cur_png", iconFile(2, 0, 0, pngWithChunks(256, 256, {}))},
        {"pcx", pcxFile(0, 0, 15, 7)},
        {"pgm", netpbmFile("P5\n# seed\n16 8\n255\n")},
        {"pam", netpbmFile("P7\nWIDTH 16\nHEIGHT 8\nDEPTH 1\nMAXVAL 255\nENDHDR\n")},
        {"j2c", j2kCodestream(16, 8)},
        {"jp2_exif", jp2File(16, 8, exifBlock)},
        {"eps_photoshop", epsFile(true, "%%BoundingBox: 0 0 16 8\n%ImageData: 16 8 8 3 1 16 1 \"beginimage\"\n", exifBlock)},
        {"eps_tiff_preview", epsFile(true, "%%BoundingBox: 0 0 16 8\n", {}, exifBlock)},
        {"tiff_typed_sizes", tiffFile(false, false, {{256, 5, 1, Bytes{0, 0, 0, 81, 0, 0, 0, 2}}, {257, 2, 2, Bytes{'7', 0}}})},
        {"jpeg_leica_note", jpegWithTiffBlock(exifWithMakerNote(false, "LEICA CAMERA AG", "LEICA T (Typ 701)", leicaNote), 16, 8)},
        {"jpeg_sony_note", jpegWithTiffBlock(exifWithMakerNote(false, "SONY", "ILCE-7M3", sonyNote), 16, 8)},
        {"bigtiff_wide", tiffFile(true, true, {{256, 16, 1, tiffNumber(5000000000ull, 8, true)}, {257, 16, 1, tiffNumber(8, 8, true)}})},
    };
    // Container seeds are for propsift alone, which identifies formats well beyond RAW.
    for (const auto& [name, bytes] : containers)
        writeFile(root / "fuzz_propsift" / name, bytes);
    // The hostile cases are prefixed so that their names cannot clash with the container names
    // above.
    for (const ContainerCase& c : hostileContainers())
        writeFile(root / "fuzz_propsift" / ("hostile_" + c.name), c.bytes);

    using namespace rawkiln::testing;
    // This vignette has a nonzero third coefficient, unlike the one embedded in the DNG seeds, so
    // the two seed sets hold different parameter lists.
    const double vignette[5] = {-0.3, 0.05, 0.01, 0, 0};
    GainMapSpec gain;
    gain.bottom = 64;
    gain.right = 64;
    const std::vector<Bytes> lists = {
        list({vignetteOp(vignette)}),
        list({warpOp({{{1.0, -0.02, 0.001, 0}, {0.0001, 0}}}, 0.45, 0.55)}),
        list({warpOp({{{1, 0.01, 0, 0}, {0, 0}}, {{1, 0.02, 0, 0}, {0, 0}}, {{1, 0.03, 0, 0}, {0, 0}}})}),
        list({gainMapOp(gain), {77, 1, Bytes(12, 7)}}),
        list({{4, 0, Blob().u32(0).u32(0).bytes}, {6, 0, Blob().u32(1).u32(2).u32(60).u32(62).bytes}}),
    };
    // Opcode lists are written behind selector 1, so they reach parseOpcodeList directly without a
    // TIFF around them.
    n = 0;
    for (const Bytes& l : lists)
        writeFile(root / "fuzz_parsers" / ("ops" + std::to_string(n++)), prefixed(1, l));
    // Option words, separated by '|' here and by NUL bytes in the seed.
    const std::vector<std::string> options = {
        "--luma-nr|0.5|--color-nr|nan|--sharpness|1e40",
        "--detail|-3|--moire|inf|--local-tone|0x1p-3|--boost|2",
        "--gamut|off|--lens-correction|yes|--decoder|9.dng|--boost-shadow",
        "--contrast|  .25e1x|--bogus|--luma-nr",
    };
    n = 0;
    // Each '|' becomes a NUL byte, the separator fuzzOptions splits at; the fuzzer then adds the
    // fixed words "rawkiln decode in out" in front of these words.
    for (const std::string& o : options) {
        Bytes words(o.begin(), o.end());
        for (std::uint8_t& c : words)
            if (c == '|') c = 0;
        writeFile(root / "fuzz_parsers" / ("opt" + std::to_string(n++)), prefixed(0, words));
    }
    // Lossless-JPEG tiles in several coding styles, whole and cut short.
    {
        // A 96 by 64 mosaic of values between 1000 and 3999, since the modulo 3000 result lies in
        // 0 to 2999; the tiles encode only its top-left 32 by 32 region.
        std::vector<std::uint16_t> mosaic(96 * 64);
        for (std::size_t i = 0; i < mosaic.size(); ++i) mosaic[i] = std::uint16_t(1000 + (i * 2654435761u) % 3000);
        const synth::LosslessJpegStyle styles[] = {{2, 1, 16}, {1, 4, 14}, {4, 7, 12}, {2, 6, 16}};
        n = 0;
        // Each style yields two seeds with consecutive numbers, the whole tile and then its first
        // half, so the four styles give ljpeg0 to ljpeg7.
        for (const synth::LosslessJpegStyle& style : styles) {
            const Bytes tile = synth::encodeLosslessJpegTile(mosaic.data(), 96, 64, 0, 0, 32, 32, style);
            writeFile(root / "fuzz_parsers" / ("ljpeg" + std::to_string(n++)), prefixed(3, tile));
            // Cutting at half the byte count ends the stream partway through the coded rows, which
            // exercises the decoder's handling of input that runs out early.
            const Bytes cut(tile.begin(), tile.begin() + std::ptrdiff_t(tile.size() / 2));
            writeFile(root / "fuzz_parsers" / ("ljpeg" + std::to_string(n++)), prefixed(3, cut));
        }
    }
    // Only the scratch folder is removed; the target folders and their seeds stay for the fuzzers.
    fs::remove_all(scratch);
    return 0;
}
