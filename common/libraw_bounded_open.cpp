// SPDX-License-Identifier: GPL-3.0-or-later
// A LibRaw file stream that counts its operations while LibRaw identifies
// the file, and throws LibRaw's own corrupt-file exception past the budget;
// LibRaw's open catches it and fails the open. See libraw_bounded_open.h.
#include "common/libraw_bounded_open.h"

#include <new>

namespace rawkiln {

namespace {

class BoundedFileStream final : public LibRaw_file_datastream {
public:
    explicit BoundedFileStream(const char* path) : LibRaw_file_datastream(path) {}

    void setBounded(bool bounded) { bounded_ = bounded; }

    int read(void* ptr, size_t size, size_t count) override
    {
        spend();
        return LibRaw_file_datastream::read(ptr, size, count);
    }
    int seek(INT64 offset, int whence) override
    {
        spend();
        return LibRaw_file_datastream::seek(offset, whence);
    }
    int get_char() override
    {
        spend();
        return LibRaw_file_datastream::get_char();
    }
    char* gets(char* text, int size) override
    {
        spend();
        return LibRaw_file_datastream::gets(text, size);
    }
    int scanf_one(const char* format, void* value) override
    {
        spend();
        return LibRaw_file_datastream::scanf_one(format, value);
    }

private:
    void spend()
    {
        if (bounded_ && ++operations_ > kIdentifyOperationBudget) {
            throw LIBRAW_EXCEPTION_IO_CORRUPT;
        }
    }

    bool bounded_ = true;
    long long operations_ = 0;
};

}  // namespace

int openRawBounded(LibRaw& raw, const std::string& path,
                   std::unique_ptr<LibRaw_abstract_datastream>& stream)
{
    try {
        auto* bounded = new (std::nothrow) BoundedFileStream(path.c_str());
        stream.reset(bounded);
        if (!bounded || !bounded->valid()) {
            return LIBRAW_IO_ERROR;
        }
        const int result = raw.open_datastream(bounded);
        bounded->setBounded(false);
        return result;
    } catch (...) {
        return LIBRAW_IO_ERROR;
    }
}

}  // namespace rawkiln
