// SPDX-License-Identifier: GPL-3.0-or-later
// Writing a KVT16 file.
//
// What the caller sees is what opening the path with fopen(path, "wb") and
// writing gives: a symbolic link is followed and the file it names is
// written (a dangling link creates its target), an existing file keeps its
// identity, mode, owner, group and other names, and a path that fopen
// cannot open fails with the error number fopen would give. Within that,
// the file is written as a new file beside the one it replaces or creates
// and put in its place once every byte is written, so a failed write never
// leaves a damaged file and decodes running side by side into one folder
// never meet. The new file has no name while it is written (O_TMPFILE):
// it is linked under the path (a new file) or under a unique name renamed
// over the old file at once, with every signal held back between the two
// calls, so a process ended at any moment leaves the folder as it was or
// with the whole new file (SIGKILL between those two calls, which cannot
// be held back, leaves the whole new file under its unique name). Where the filesystem has no
// unnamed files, or they cannot be linked (no /proc), it is written under
// a unique temporary name, which is removed when the write fails.
//
// An existing file is written in place instead (truncated, then written, as
// fopen does) when a rename would change what the caller sees: it has more
// than one hard link, carries set-id or sticky bits or extended attributes
// (ACLs), its owner or group cannot be given to the new file, or the folder
// does not let us create or rename there; and when the new file cannot be
// written for lack of space while the old file's space and the free space
// together hold the image (a nearly full disk, where fopen would succeed).
// The caller passes a complete image, so only a failing write (a full disk)
// can then leave a partial file. A path that is no regular file (device,
// pipe, directory) and a path ending in '/' go straight to fopen.
//
// A file-size limit (RLIMIT_FSIZE) fails the write with EFBIG and its
// message: SIGXFSZ, which would end the process, is ignored while writing.
#include "cli/kvt16_writer.h"

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace rawkiln {

namespace {

static_assert(std::endian::native == std::endian::little,
              "samples are written straight from memory in little-endian order");

constexpr int kMaxLinkHops = 40;  // the kernel's own limit on a path walk
constexpr int kTemporaryAttempts = 100;

void putLittleEndian32(unsigned char* out, std::uint32_t value)
{
    out[0] = static_cast<unsigned char>(value);
    out[1] = static_cast<unsigned char>(value >> 8);
    out[2] = static_cast<unsigned char>(value >> 16);
    out[3] = static_cast<unsigned char>(value >> 24);
}

bool fail(std::FILE* err, const char* path, int error)
{
    std::fprintf(err, "Failed to write %s: %s\n", path, std::strerror(error));
    return false;
}

// Header and samples; gives 0 or the error number of the first failure.
int writeContents(std::FILE* file, std::uint32_t width, std::uint32_t height,
                  const std::uint16_t* samples)
{
    unsigned char header[16];
    std::memcpy(header, "KVT16RGB", 8);
    putLittleEndian32(header + 8, width);
    putLittleEndian32(header + 12, height);
    if (std::fwrite(header, 1, sizeof header, file) != sizeof header) {
        return errno != 0 ? errno : EIO;
    }
    const std::size_t count = std::size_t{width} * height * 3;
    if (std::fwrite(samples, sizeof(std::uint16_t), count, file) != count) {
        return errno != 0 ? errno : EIO;
    }
    return 0;
}

// Writes the contents through `fd` and closes it; 0 or the error number.
int writeAndClose(int fd, std::uint32_t width, std::uint32_t height, const std::uint16_t* samples)
{
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    errno = 0;
    int error = writeContents(file, width, height, samples);
    if (std::fclose(file) != 0 && error == 0) {
        error = errno != 0 ? errno : EIO;
    }
    return error;
}

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

std::string inFolder(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Follows symbolic links at the last component of `path` (a chain of them
// too) to the name of the file they lead to, which need not exist. 0 or
// the error number.
int resolveLinks(const std::string& path, std::string& target)
{
    std::string current = path;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            target = current;
            return 0;
        }
        std::array<char, PATH_MAX> buffer{};
        const ssize_t length = ::readlink(current.c_str(), buffer.data(), buffer.size());
        if (length < 0) {
            return errno;
        }
        if (static_cast<std::size_t>(length) >= buffer.size()) {
            return ENAMETOOLONG;
        }
        const std::string link(buffer.data(), static_cast<std::size_t>(length));
        current = link.front() == '/' ? link : inFolder(folderOf(current), link);
    }
    return ELOOP;
}

std::string randomSuffix()
{
    static std::atomic<unsigned long long> counter{0};
    unsigned long long bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        bits = static_cast<unsigned long long>(
                   std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (static_cast<unsigned long long>(::getpid()) << 40);
    }
    bits ^= counter.fetch_add(0x9e3779b97f4a7c15ull);
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix;
    for (int i = 0; i < 12; ++i) {
        suffix += kDigits[bits % 36];
        bits /= 36;
    }
    return suffix;
}

// Creates a new file with a unique name in `folder`, with `mode` as a plain
// create applies it (the umask, a default ACL). The descriptor, or -1 with
// errno set.
int createNamedTemporary(const std::string& folder, mode_t mode, std::string& name)
{
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        name = inFolder(folder, ".kvt16-" + randomSuffix());
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

// A new file in a folder, written before it takes its place: unnamed (an
// O_TMPFILE inode, `name` empty) or under a unique temporary name.
struct Temporary {
    int fd = -1;
    std::string name;
};

// Creates the temporary, unnamed where `unnamed` and the filesystem allows.
// The mode applies as for a plain create. false with errno set.
bool createTemporary(const std::string& folder, mode_t mode, bool unnamed, Temporary& t)
{
    t.name.clear();
    t.fd = unnamed ? ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode) : -1;
    if (t.fd < 0) {
        t.fd = createNamedTemporary(folder, mode, t.name);
    }
    return t.fd >= 0;
}

// Closes the temporary's descriptor (when still open) and removes its name.
void discard(Temporary& t)
{
    if (t.fd >= 0) {
        ::close(t.fd);
        t.fd = -1;
    }
    if (!t.name.empty()) {
        ::unlink(t.name.c_str());
    }
}

// Gives the unnamed file open as `fd` the name `name`: 0 or the error
// number (EEXIST when the name is taken).
int linkUnnamed(int fd, const std::string& name)
{
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    const int error = errno;
    if (error == EEXIST) {
        return error;
    }
    // Without /proc, a privileged process can still link the descriptor.
    if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) {
        return 0;
    }
    return error;
}

// How putting a written temporary in place went.
enum class Placed { Done, LinkRefused, RenameFailed };

// Puts the complete temporary at `target`: a named one is renamed over it;
// an unnamed one is linked as `target` when nothing is there (`replacing`
// false), else linked under a unique name renamed over it at once. The
// temporary's descriptor stays open; its name is gone once placed.
Placed place(Temporary& t, const std::string& target, bool replacing, int& error)
{
    if (!t.name.empty()) {
        if (std::rename(t.name.c_str(), target.c_str()) != 0) {
            error = errno;
            return Placed::RenameFailed;
        }
        t.name.clear();
        return Placed::Done;
    }
    if (!replacing) {
        error = linkUnnamed(t.fd, target);
        if (error == 0) {
            return Placed::Done;
        }
        if (error != EEXIST) {
            return Placed::LinkRefused;
        }
    }
    // A name exists only between the link and the rename: signals that
    // end the process (an interrupt, a termination) wait until both are
    // done. Only SIGKILL can still fall between the two calls.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    const bool blocked = ::pthread_sigmask(SIG_BLOCK, &all, &previous) == 0;
    Placed placed = Placed::LinkRefused;
    error = EEXIST;
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        const std::string name = inFolder(folderOf(target), ".kvt16-" + randomSuffix());
        error = linkUnnamed(t.fd, name);
        if (error == EEXIST) {
            continue;
        }
        if (error != 0) {
            break;
        }
        if (std::rename(name.c_str(), target.c_str()) != 0) {
            error = errno;
            ::unlink(name.c_str());
            placed = Placed::RenameFailed;
            break;
        }
        placed = Placed::Done;
        break;
    }
    if (blocked) {
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    return placed;
}

// Writes the contents into the temporary: all of it, flushed, the
// descriptor still open (an unnamed file would be lost with it). 0 or the
// error number; the temporary is discarded on failure.
int writeTemporary(Temporary& t, std::uint32_t width, std::uint32_t height, const std::uint16_t* samples)
{
    const int copy = ::fcntl(t.fd, F_DUPFD_CLOEXEC, 0);
    std::FILE* file = copy >= 0 ? ::fdopen(copy, "wb") : nullptr;
    if (file == nullptr) {
        const int error = errno;
        if (copy >= 0) {
            ::close(copy);
        }
        discard(t);
        return error;
    }
    errno = 0;
    int error = writeContents(file, width, height, samples);
    if (std::fclose(file) != 0 && error == 0) {
        error = errno != 0 ? errno : EIO;
    }
    if (error != 0) {
        discard(t);
    }
    return error;
}

// The contract's way: fopen(path, "wb"), write, close.
bool writeWithFopen(const char* path, std::uint32_t width, std::uint32_t height,
                    const std::uint16_t* samples, std::FILE* err)
{
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        return fail(err, path, errno);
    }
    errno = 0;
    int error = writeContents(file, width, height, samples);
    if (std::fclose(file) != 0 && error == 0) {
        error = errno != 0 ? errno : EIO;
    }
    return error == 0 ? true : fail(err, path, error);
}

// Nothing exists at the path (or it is a dangling link): create the file it
// names through a temporary beside it. A temporary that cannot be created
// fails as creating the file itself would (missing folder, no permission).
bool writeNewFile(const char* path, std::uint32_t width, std::uint32_t height,
                  const std::uint16_t* samples, std::FILE* err)
{
    std::string target;
    if (const int error = resolveLinks(path, target); error != 0) {
        return fail(err, path, error);
    }
    for (const bool unnamed : {true, false}) {
        Temporary temporary;
        if (!createTemporary(folderOf(target), 0666, unnamed, temporary)) {
            return fail(err, path, errno);
        }
        if (const int error = writeTemporary(temporary, width, height, samples); error != 0) {
            return fail(err, path, error);
        }
        int error = 0;
        const Placed placed = place(temporary, target, false, error);
        discard(temporary);
        if (placed == Placed::Done) {
            return true;
        }
        if (placed == Placed::RenameFailed || !unnamed) {
            return fail(err, path, error);
        }
        // An unnamed file that cannot be linked: once more with a name.
    }
    return fail(err, path, EIO);
}

// Whether replacing the file open as `fd` (described by `info`) by a renamed
// new file would look the same to the caller as writing it; then `target`
// is the name to rename over.
bool mayReplace(int fd, const char* path, const struct stat& info, std::string& target)
{
    if (info.st_nlink != 1 || (info.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0) {
        return false;
    }
    const ssize_t attributes = ::flistxattr(fd, nullptr, 0);
    if (attributes != 0 && !(attributes < 0 && errno == ENOTSUP)) {
        return false;
    }
    struct stat named {};
    if (resolveLinks(path, target) != 0 || ::stat(target.c_str(), &named) != 0 ||
        named.st_dev != info.st_dev || named.st_ino != info.st_ino) {
        return false;
    }
    // In a sticky folder only the file's or the folder's owner may rename
    // over the file (and a privileged process, which the rename shows).
    struct stat folder {};
    if (::stat(folderOf(target).c_str(), &folder) != 0) {
        return false;
    }
    const uid_t self = ::geteuid();
    return (folder.st_mode & S_ISVTX) == 0 || self == 0 || info.st_uid == self ||
           folder.st_uid == self;
}

// A new file ready to take the place of the one described by `info`: same
// owner, group and mode. false when one cannot be made.
bool makeReplacement(const std::string& target, const struct stat& info, bool unnamed, Temporary& t)
{
    if (!createTemporary(folderOf(target), 0600, unnamed, t)) {
        return false;
    }
    struct stat made {};
    bool ready = ::fstat(t.fd, &made) == 0;
    if (ready && (made.st_uid != info.st_uid || made.st_gid != info.st_gid)) {
        ready = ::fchown(t.fd, info.st_uid, info.st_gid) == 0;
    }
    ready = ready && ::fchmod(t.fd, info.st_mode & 0777) == 0;
    if (!ready) {
        discard(t);
        return false;
    }
    return true;
}

// Whether the image fits where the file open as `fd` (described by `info`)
// is once that file is truncated: its blocks and the free space together.
bool fitsInPlace(int fd, const struct stat& info, std::uint32_t width, std::uint32_t height)
{
    struct statvfs space {};
    if (::fstatvfs(fd, &space) != 0) {
        return false;
    }
    const unsigned long long block = space.f_frsize != 0 ? space.f_frsize : space.f_bsize;
    const unsigned long long free =
        (::geteuid() == 0 ? space.f_bfree : space.f_bavail) * static_cast<unsigned long long>(block);
    const unsigned long long held = static_cast<unsigned long long>(info.st_blocks) * 512u;
    const unsigned long long needed = 16 + 6ull * width * height;
    return free + held >= needed;
}

// The file open as `fd`, truncated and written, as fopen "wb" would.
bool writeInPlace(int fd, const char* path, std::uint32_t width, std::uint32_t height,
                  const std::uint16_t* samples, std::FILE* err)
{
    if (::ftruncate(fd, 0) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(err, path, error);
    }
    const int error = writeAndClose(fd, width, height, samples);
    return error == 0 ? true : fail(err, path, error);
}

// An existing regular file. It is opened for writing first, without
// truncation, so that the access checks and their error are those of the
// contract's open.
bool writeExistingFile(const char* path, std::uint32_t width, std::uint32_t height,
                       const std::uint16_t* samples, std::FILE* err)
{
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        return fail(err, path, errno);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return writeWithFopen(path, width, height, samples, err);
    }
    std::string target;
    if (!mayReplace(fd, path, info, target)) {
        return writeInPlace(fd, path, width, height, samples, err);
    }
    for (const bool unnamed : {true, false}) {
        Temporary replacement;
        if (!makeReplacement(target, info, unnamed, replacement)) {
            return writeInPlace(fd, path, width, height, samples, err);
        }
        if (const int error = writeTemporary(replacement, width, height, samples); error != 0) {
            // Out of space for a second copy, but not for the image itself.
            if (error == ENOSPC && fitsInPlace(fd, info, width, height)) {
                return writeInPlace(fd, path, width, height, samples, err);
            }
            ::close(fd);
            return fail(err, path, error);
        }
        int error = 0;
        const Placed placed = place(replacement, target, true, error);
        discard(replacement);
        if (placed == Placed::Done) {
            ::close(fd);
            return true;
        }
        if (placed == Placed::RenameFailed || !unnamed) {
            return writeInPlace(fd, path, width, height, samples, err);
        }
    }
    return writeInPlace(fd, path, width, height, samples, err);
}

// The path's kind decides the way.
bool writeFile(const char* path, std::uint32_t width, std::uint32_t height,
               const std::uint16_t* samples, std::FILE* err)
{
    const std::size_t length = std::strlen(path);
    if (length == 0 || path[length - 1] == '/') {
        return writeWithFopen(path, width, height, samples, err);
    }
    struct stat info {};
    if (::stat(path, &info) != 0) {
        if (errno == ENOENT) {
            return writeNewFile(path, width, height, samples, err);
        }
        return writeWithFopen(path, width, height, samples, err);
    }
    if (!S_ISREG(info.st_mode)) {
        return writeWithFopen(path, width, height, samples, err);
    }
    return writeExistingFile(path, width, height, samples, err);
}

}  // namespace

bool writeKvt16File(const char* path, std::uint32_t width, std::uint32_t height,
                    const std::uint16_t* samples, std::FILE* err)
{
    // A write past a file-size limit then fails with EFBIG instead of
    // ending the process.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    const bool ignoring = ::sigaction(SIGXFSZ, &ignore, &previous) == 0;
    const bool written = writeFile(path, width, height, samples, err);
    if (ignoring) {
        ::sigaction(SIGXFSZ, &previous, nullptr);
    }
    return written;
}

}  // namespace rawkiln
