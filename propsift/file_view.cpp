// SPDX-License-Identifier: GPL-3.0-or-later
// Read-only mapping of a file (POSIX mmap). Pages are read only where a
// walker looks, so a JPEG's segment walk touches its first kilobytes only.
#include "propsift/file_view.h"

#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

FileView::~FileView()
{
    if (mapping_ != nullptr)
        munmap(mapping_, size_);
}

namespace {

// Paths into the device and process trees (/dev/stdin, /dev/fd/0,
// /proc/self/fd/0 ...) name streams and devices, never an image file, even
// when they lead to one: standard input is not read.
bool isDevicePath(const std::string& path)
{
    std::error_code error;
    const std::filesystem::path full = std::filesystem::absolute(path, error).lexically_normal();
    if (error)
        return true;
    const std::string text = full.string();
    return text.rfind("/dev/", 0) == 0 || text.rfind("/proc/", 0) == 0;
}

} // namespace

bool FileView::open(const std::string& path)
{
    if (isDevicePath(path))
        return false;
    // Not blocking: opening a FIFO without a writer returns at once, and
    // the file type check below refuses it before anything is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
        close(fd);
        return false;
    }
    size_ = static_cast<std::size_t>(info.st_size);
    if (size_ > 0) {
        void* mapped = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED) {
            close(fd);
            size_ = 0;
            return false;
        }
        mapping_ = mapped;
        data_ = static_cast<const std::uint8_t*>(mapped);
    }
    close(fd);
    return true;
}
