// SPDX-License-Identifier: GPL-3.0-or-later
// Time-bounded runs of the built tools and byte editors for hostile
// variants of the generated fixtures. See hostile_support.h.
#include "hostile_support.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hostile {

namespace {

// Reads the whole stream from its start. The rewind is needed because the child wrote through a
// duplicate of this descriptor, which shares its file offset, so the offset sits at the end of the
// output.
std::string slurp(std::FILE* f)
{
    std::string text;
    std::rewind(f);
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    return text;
}

// True only when the compiler defines `__SANITIZE_ADDRESS__` for an AddressSanitizer build.
bool sanitizerBuild()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

}  // namespace

Outcome runBounded(const std::string& program, const std::vector<std::string>& args,
                   double seconds, unsigned addressSpaceMb)
{
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Outcome o;
    const auto start = std::chrono::steady_clock::now();
    // The child redirects its streams into the two temporary files, sets its limit and replaces
    // itself with `program`. Exit status 127 means execv failed.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(::fileno(out), 1);
        ::dup2(::fileno(err), 2);
        if (!sanitizerBuild()) {
            // The sanitizers reserve terabytes of address space up front.
            const rlim_t bytes = rlim_t(addressSpaceMb) << 20;
            const struct rlimit limit{bytes, bytes};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        // argv[0] is the program path itself, followed by `args` and the terminating null. The
        // pointers stay valid because `words` lives until execv.
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    // Polls without blocking every 5 ms until the child exits or the time bound passes. After that
    // it kills the child and reaps it so that `status` is filled.
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (elapsed > seconds) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            o.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A child ended by a signal reports 128 plus the signal number, so a timeout's SIGKILL (9)
    // gives 137.
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = slurp(out);
    o.err = slurp(err);
    std::fclose(out);
    std::fclose(err);
    return o;
}

std::string scratchFolder(const std::string& name)
{
    // The process id in the name keeps test processes running at the same time apart. remove_all
    // clears whatever an earlier run under the same name left behind.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("hostile_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder.string();
}

bool writeBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // False when opening or writing failed.
    return bool(f);
}

std::string readText(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void put16le(Bytes& b, std::size_t at, std::uint16_t v)
{
    b.at(at) = std::uint8_t(v);
    b.at(at + 1) = std::uint8_t(v >> 8);
}
void put32le(Bytes& b, std::size_t at, std::uint32_t v)
{
    put16le(b, at, std::uint16_t(v));
    put16le(b, at + 2, std::uint16_t(v >> 16));
}
void put16be(Bytes& b, std::size_t at, std::uint16_t v)
{
    b.at(at) = std::uint8_t(v >> 8);
    b.at(at + 1) = std::uint8_t(v);
}
void put32be(Bytes& b, std::size_t at, std::uint32_t v)
{
    put16be(b, at, std::uint16_t(v >> 16));
    put16be(b, at + 2, std::uint16_t(v));
}
// Example: bytes 01 02 read little-endian give 0x0201 and big-endian give 0x0102. `at` throws on
// reads past the end.
std::uint16_t get16(const Bytes& b, std::size_t at, bool little)
{
    return little ? std::uint16_t(b.at(at) | b.at(at + 1) << 8)
                  : std::uint16_t(b.at(at) << 8 | b.at(at + 1));
}
std::uint32_t get32(const Bytes& b, std::size_t at, bool little)
{
    const std::uint32_t first = get16(b, at, little), second = get16(b, at + 2, little);
    return little ? first | second << 16 : first << 16 | second;
}

namespace {

// A TIFF header starts with "II" for little-endian and "MM" for big-endian; only the first byte is
// checked.
bool littleEndian(const Bytes& b, std::size_t base) { return b.at(base) == 'I'; }

// `ifd` is relative to `base`. An IFD is a 2-byte entry count followed by 12-byte entries, each
// starting with its tag, and the scan returns the first match.
std::optional<std::size_t> findInIfd(const Bytes& b, std::size_t base, std::size_t ifd,
                                     std::uint16_t tag)
{
    const bool le = littleEndian(b, base);
    const std::size_t count = get16(b, base + ifd, le);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = base + ifd + 2 + 12 * i;
        if (get16(b, entry, le) == tag) return entry;
    }
    return std::nullopt;
}

}  // namespace

std::size_t ifd0Offset(const Bytes& b, std::size_t base)
{
    return get32(b, base + 4, littleEndian(b, base));
}

std::optional<std::size_t> findTiffEntry(const Bytes& b, std::size_t base, std::uint16_t tag)
{
    const std::size_t ifd0 = ifd0Offset(b, base);
    if (auto e = findInIfd(b, base, ifd0, tag)) return e;
    // Tag 34665 is the Exif IFD pointer. Its 4-byte value at entry offset 8 is the Exif IFD's
    // offset, also relative to `base`, which is searched only when IFD0 lacks the tag.
    if (auto exif = findInIfd(b, base, ifd0, 34665))
        return findInIfd(b, base, get32(b, *exif + 8, littleEndian(b, base)), tag);
    return std::nullopt;
}

bool setTiffValue(Bytes& b, std::size_t base, std::uint16_t tag, std::uint32_t value)
{
    const auto e = findTiffEntry(b, base, tag);
    if (!e) return false;
    const bool le = littleEndian(b, base);
    const bool isShort = get16(b, *e + 2, le) == 3;
    // In little-endian order a SHORT value occupies the first two bytes of the value field, so one
    // 32-bit write covers SHORT and LONG alike. In big-endian order a SHORT needs its own 16-bit
    // write at the field's start (type 3 is SHORT).
    if (le) {
        put32le(b, *e + 8, value);
    } else if (isShort) {
        put16be(b, *e + 8, std::uint16_t(value));
    } else {
        put32be(b, *e + 8, value);
    }
    return true;
}

bool setTiffCount(Bytes& b, std::size_t base, std::uint16_t tag, std::uint32_t count)
{
    const auto e = findTiffEntry(b, base, tag);
    if (!e) return false;
    // The count is the 4-byte field at entry offset 4.
    if (littleEndian(b, base)) put32le(b, *e + 4, count); else put32be(b, *e + 4, count);
    return true;
}

Bytes flipBits(Bytes b, std::uint64_t seed, int flips, std::size_t from, std::size_t to)
{
    if (b.empty()) return b;
    // A `to` of 0, or one past the end, means the end of the buffer.
    if (to == 0 || to > b.size()) to = b.size();
    // A xorshift generator. The +1 gives seed 0 the nonzero state 1, and the same seed always
    // gives the same flips.
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (int i = 0; i < flips; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Picks a bit position in [from*8, to*8). For example, from 10 and to 12 give bits 80 to
        // 95, which lie in bytes 10 and 11.
        const std::size_t bit = from * 8 + state % ((to - from) * 8);
        b[bit / 8] ^= std::uint8_t(1u << (bit % 8));
    }
    return b;
}

}  // namespace hostile
