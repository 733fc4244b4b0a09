// SPDX-License-Identifier: GPL-3.0-or-later
// Image sizes (and where present the Exif block) read from the headers of
// the formats that carry no camera metadata of their own or whose readers
// we keep to ourselves: PNG chunks, BMP in all its header versions, ICO and
// CUR, PCX, the netpbm family, JPEG 2000 codestreams and JP2/JPX boxes.
// Every field is read through the bounded byte reader; no pixel data is
// read. Each reader answers false when the bytes do not hold its header.
#pragma once

#include "propsift/byte_reader.h"

#include <cstdint>
#include <optional>

struct ImageHeader {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::optional<ByteReader> exif;  // a TIFF structure, when the format holds one
};

// PNG: IHDR's width and height, and the eXIf chunk (without an "Exif\0\0"
// identifier some writers put before it). Chunks are walked up to IEND, the
// end of the file or a fixed count; a chunk cut short ends the walk.
bool readPngHeader(const ByteReader& file, ImageHeader& found);

// BMP: the OS/2 1.x header (12 bytes, 16-bit unsigned sizes), the OS/2 2.x
// header (16 to 64 bytes) and the Windows headers (40, 52, 56, 108, 124
// bytes; a negative height is a top-down image of that many rows).
bool readBmpHeader(const ByteReader& file, ImageHeader& found);

// ICO and CUR: the first image of the directory; a size byte of 0 means
// 256, and an image stored as PNG gives its own IHDR size.
bool readIconHeader(const ByteReader& file, ImageHeader& found);

// PCX: the window (xmin, ymin, xmax, ymax) of the 128-byte header.
bool readPcxHeader(const ByteReader& file, ImageHeader& found);

// PBM, PGM, PPM (P1 to P6, comments allowed) and PAM (P7, WIDTH and HEIGHT
// lines before ENDHDR).
bool readNetpbmHeader(const ByteReader& file, ImageHeader& found);

// A JPEG 2000 codestream: its SIZ marker segment right after SOC, the
// image area less its offset.
bool readJ2kCodestreamHeader(const ByteReader& file, ImageHeader& found);

// JP2 and JPX: the `ihdr` box of `jp2h` (else the SIZ of the `jp2c`
// codestream) and the Exif block of the `uuid` box "JpgTiffExif->JP2".
bool readJp2Header(const ByteReader& file, ImageHeader& found);
