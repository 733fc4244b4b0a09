// SPDX-License-Identifier: GPL-3.0-or-later
// Opening a file with LibRaw with a bound on the work of its identification.
//
// LibRaw 0.20 reads some header structures with 32-bit entry counts taken
// from the file and no check against the file's size (for instance the
// directory of a Phase One header found anywhere in the first 32 bytes), so
// a few bytes can make identification loop for billions of reads. The file
// is therefore read through a stream that counts its operations while
// LibRaw identifies it and gives up (as a corrupt file) past a budget far
// above what any real header needs; once the file is open the stream is no
// longer bounded, since unpacking large files byte by byte is legitimate.
//
// Both LibRaw adapters (the engine and propsift's raw sizes) open files here.
#pragma once

#include <libraw/libraw.h>

#include <memory>
#include <string>

namespace rawkiln {

// Operations (reads, seeks, character reads) allowed during identification:
// real files of every kind in our test corpus need at most about 2000.
inline constexpr long long kIdentifyOperationBudget = 1LL << 20;

// Opens `path` with `raw` like LibRaw::open_file does, through a bounded
// stream kept in `stream`, which must outlive every later use of `raw`
// (declare it before the LibRaw object). Gives LibRaw's result; a file whose
// identification runs over the budget gives LIBRAW_IO_ERROR or another
// LibRaw error, and never throws.
int openRawBounded(LibRaw& raw, const std::string& path,
                   std::unique_ptr<LibRaw_abstract_datastream>& stream);

}  // namespace rawkiln
