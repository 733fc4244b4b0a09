// SPDX-License-Identifier: GPL-3.0-or-later
// A read-only view of bytes with checked reads: every read names its offset
// and length and fails, instead of reading past the end, when they do not
// lie wholly inside the view. The binary walkers (JPEG segments, ISO-BMFF
// boxes, BigTIFF directories, container sniffing) read only through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

class ByteReader {
public:
    ByteReader() = default;
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    explicit ByteReader(const std::vector<std::uint8_t>& bytes)
        : data_(bytes.data()), size_(bytes.size())
    {
    }

    std::size_t size() const { return size_; }
    const std::uint8_t* data() const { return data_; }

    // True when [offset, offset + length) lies inside the view.
    bool contains(std::uint64_t offset, std::uint64_t length) const
    {
        return offset <= size_ && length <= size_ - offset;
    }

    // The bytes [offset, offset + length) as a view of their own.
    std::optional<ByteReader> slice(std::uint64_t offset, std::uint64_t length) const
    {
        if (!contains(offset, length))
            return std::nullopt;
        return ByteReader(data_ + offset, static_cast<std::size_t>(length));
    }

    std::optional<std::uint8_t> u8(std::uint64_t offset) const
    {
        if (!contains(offset, 1))
            return std::nullopt;
        return data_[offset];
    }

    std::optional<std::uint16_t> u16(std::uint64_t offset, bool littleEndian) const
    {
        const auto v = unsignedOf(offset, 2, littleEndian);
        return v ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*v)) : std::nullopt;
    }
    std::optional<std::uint32_t> u32(std::uint64_t offset, bool littleEndian) const
    {
        const auto v = unsignedOf(offset, 4, littleEndian);
        return v ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v)) : std::nullopt;
    }
    std::optional<std::uint64_t> u64(std::uint64_t offset, bool littleEndian) const
    {
        return unsignedOf(offset, 8, littleEndian);
    }

    std::optional<std::uint16_t> u16be(std::uint64_t offset) const { return u16(offset, false); }
    std::optional<std::uint32_t> u32be(std::uint64_t offset) const { return u32(offset, false); }
    std::optional<std::uint64_t> u64be(std::uint64_t offset) const { return u64(offset, false); }

    // An unsigned number of `width` bytes (0 to 8); width 0 reads as 0.
    std::optional<std::uint64_t> unsignedOf(std::uint64_t offset, unsigned width,
                                            bool littleEndian) const
    {
        if (width > 8 || !contains(offset, width))
            return std::nullopt;
        std::uint64_t value = 0;
        for (unsigned i = 0; i < width; ++i) {
            const std::uint8_t byte = data_[offset + (littleEndian ? width - 1 - i : i)];
            value = value << 8 | byte;
        }
        return value;
    }

    // True when the four bytes at `offset` spell `code` (a box type, a brand).
    bool hasFourCc(std::uint64_t offset, const char* code) const
    {
        if (!contains(offset, 4))
            return false;
        for (std::size_t i = 0; i < 4; ++i)
            if (data_[offset + i] != static_cast<std::uint8_t>(code[i]))
                return false;
        return true;
    }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};
