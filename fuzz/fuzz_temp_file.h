// SPDX-License-Identifier: GPL-3.0-or-later
// A scratch file for fuzz targets whose code under test reads a path: one
// file per process under TMPDIR (or /tmp), rewritten with each input and
// removed at exit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace fuzzing {

class TempFile {
public:
    explicit TempFile(const char* suffix)
    {
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir && *dir ? dir : "/tmp") + "/fuzz-input-" +
                std::to_string(::getpid()) + suffix;
    }
    ~TempFile() { std::remove(path_.c_str()); }

    // Writes the bytes as the whole file; false when it cannot be written.
    bool write(const std::uint8_t* data, std::size_t size)
    {
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        if (!f) return false;
        const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
        return std::fclose(f) == 0 && ok;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace fuzzing
