// Read-only mapping of a file (POSIX mmap). Pages are read only where a
// walker looks, so a JPEG's segment walk touches its first kilobytes only.
#include "propsift/file_view.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

FileView::~FileView()
{
    if (mapping_ != nullptr)
        munmap(mapping_, size_);
}

bool FileView::open(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
