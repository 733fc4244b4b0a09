// SPDX-License-Identifier: GPL-3.0-or-later
// What kind of container a file is, from its first bytes: which reader its
// metadata goes to, and whether it is a video format that propsift refuses
// without parsing (it summarises still images only).
#pragma once

#include "propsift/byte_reader.h"

enum class ContainerKind {
    jpeg,     // FF D8 FF
    tiff,     // classic TIFF header, "II*\0" or "MM\0*"
    bigTiff,  // BigTIFF header (version 43, 8-byte offsets)
    heif,     // ISO-BMFF still image: HEIF, HEIC, AVIF
    cr3,      // ISO-BMFF Canon RAW ("crx " brand)
    png,      // PNG signature
    bmp,      // "BM"
    icon,     // ICO or CUR directory header
    pcx,      // PCX header (0x0a, version, encoding, bits per pixel)
    netpbm,   // "P1" to "P7" followed by whitespace
    j2k,      // JPEG 2000 codestream (SOC, SIZ)
    jp2,      // JPEG 2000 file format (signature box)
    eps,      // DOS EPS binary header or "%!PS"
    video,    // QuickTime/MP4 family without a still-image brand, RIFF other
              // than WebP, Matroska/WebM, ASF
    other,    // anything else: left to the general reader
};

ContainerKind containerKind(const ByteReader& file);
