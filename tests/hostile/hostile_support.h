// SPDX-License-Identifier: GPL-3.0-or-later
// Support for the hostile-file tests: running a built tool with a time
// bound (and, outside the sanitizer build, an address-space bound) and
// small byte editors for the generated fixtures (TIFF entries, seeded bit
// flips, big-endian and little-endian writes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hostile {

using Bytes = std::vector<std::uint8_t>;

struct Outcome {
    int status = -1;      // exit status, or 128 + signal
    bool timedOut = false;
    double seconds = 0;
    std::string out;
    std::string err;
};

// Runs `program` with `args`; kills it after `seconds` (timedOut is then
// set). Outside the sanitizer build the child's address space is limited to
// `addressSpaceMb`, so a runaway allocation fails in the child instead of
// exhausting the machine.
Outcome runBounded(const std::string& program, const std::vector<std::string>& args,
                   double seconds = 20.0, unsigned addressSpaceMb = 6144);

// A fresh folder for this test process (removed by the caller at will).
std::string scratchFolder(const std::string& name);
bool writeBytes(const std::string& path, const Bytes& bytes);
std::string readText(const std::string& path);

void put16le(Bytes& b, std::size_t at, std::uint16_t v);
void put32le(Bytes& b, std::size_t at, std::uint32_t v);
void put16be(Bytes& b, std::size_t at, std::uint16_t v);
void put32be(Bytes& b, std::size_t at, std::uint32_t v);
std::uint16_t get16(const Bytes& b, std::size_t at, bool little);
std::uint32_t get32(const Bytes& b, std::size_t at, bool little);

// The offset of the 12-byte entry of `tag` in the TIFF structure that starts
// at `base` (IFD0 and the IFDs its Exif pointer names), or nothing.
std::optional<std::size_t> findTiffEntry(const Bytes& b, std::size_t base, std::uint16_t tag);
// Sets the entry's count and value field (the value as a LONG/SHORT in the
// entry itself, in the file's byte order). False when the tag is absent.
bool setTiffValue(Bytes& b, std::size_t base, std::uint16_t tag, std::uint32_t value);
bool setTiffCount(Bytes& b, std::size_t base, std::uint16_t tag, std::uint32_t count);
// Offset of IFD0 of the TIFF structure at `base`.
std::size_t ifd0Offset(const Bytes& b, std::size_t base);

// `flips` bits flipped at positions drawn from [from, to) by a fixed seed.
Bytes flipBits(Bytes b, std::uint64_t seed, int flips, std::size_t from = 0, std::size_t to = 0);

}  // namespace hostile
