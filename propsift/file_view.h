// SPDX-License-Identifier: GPL-3.0-or-later
// A whole file mapped read-only into memory, so that the binary walkers can
// look anywhere in it through a ByteReader without reading it all first.
#pragma once

#include "propsift/byte_reader.h"

#include <cstddef>
#include <string>

class FileView {
public:
    FileView() = default;
    FileView(const FileView&) = delete;
    FileView& operator=(const FileView&) = delete;
    ~FileView();

    // Maps the regular file at `path`. False, before anything is read, when
    // it cannot be opened, is not a regular file (a FIFO, socket, device or
    // directory) or lies in /dev or /proc; an empty file maps to an empty view.
    bool open(const std::string& path);

    ByteReader bytes() const { return ByteReader(data_, size_); }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    void* mapping_ = nullptr;
};
