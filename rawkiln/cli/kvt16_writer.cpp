// Writing a KVT16 file safely.
//
// The file is written under a unique temporary name in the destination's
// folder and renamed over the destination only once every byte is written
// and the file is closed, so a failed or interrupted decode never leaves a
// damaged file at the path, and decodes running side by side into one folder
// never meet. Every write and the close are checked. A destination that is a
// device or a pipe (not a regular file) is written in place.
#include "cli/kvt16_writer.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rawkiln {

namespace {

static_assert(std::endian::native == std::endian::little,
              "samples are written straight from memory in little-endian order");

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

bool isSpecialFile(const char* path)
{
    struct stat info {};
    if (::stat(path, &info) != 0) {
        return false;
    }
    return !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

bool writeInPlace(const char* path, std::uint32_t width, std::uint32_t height,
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

}  // namespace

bool writeKvt16File(const char* path, std::uint32_t width, std::uint32_t height,
                    const std::uint16_t* samples, std::FILE* err)
{
    if (isSpecialFile(path)) {
        return writeInPlace(path, width, height, samples, err);
    }
    const std::string target(path);
    std::string temporary = folderOf(target) + "/.kvt16-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return fail(err, path, errno);
    }
    // mkostemp creates the file private; give it the mode a plain create
    // would have given.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);

    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return fail(err, path, error);
    }
    errno = 0;
    int error = writeContents(file, width, height, samples);
    if (std::fclose(file) != 0 && error == 0) {
        error = errno != 0 ? errno : EIO;
    }
    if (error == 0 && std::rename(temporary.c_str(), path) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
        return fail(err, path, error);
    }
    return true;
}

}  // namespace rawkiln
