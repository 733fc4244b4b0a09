// SPDX-License-Identifier: GPL-3.0-or-later
// A regular file mapped read-only, for readers that search or decode it in
// place with no copy made (the lensfun database files, a DNG's tile data).
//
// Example:
//   MappedFile f;
//   if (f.open(path, std::size_t(64) << 20, true)) search(f.text());
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rawkiln {

class MappedFile {
public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_)
    {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    ~MappedFile()
    {
        if (data_ != nullptr) {
            ::munmap(data_, size_);
        }
    }

    // Maps the file at `path` when it is a regular, non-empty file of at
    // most `largest` bytes; `populate` reads it all in at once (for a file
    // that is read whole). False, with nothing mapped, otherwise.
    bool open(const std::string& path, std::size_t largest, bool populate)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            std::uint64_t(st.st_size) <= largest) {
            const int flags = MAP_PRIVATE | (populate ? MAP_POPULATE : 0);
            void* at = ::mmap(nullptr, std::size_t(st.st_size), PROT_READ, flags, fd, 0);
            if (at != MAP_FAILED) {
                data_ = at;
                size_ = std::size_t(st.st_size);
            }
        }
        ::close(fd);
        return data_ != nullptr;
    }

    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(data_); }
    std::size_t size() const { return size_; }
    std::string_view text() const { return {static_cast<const char*>(data_), size_}; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace rawkiln
