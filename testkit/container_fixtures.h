// SPDX-License-Identifier: GPL-3.0-or-later
// Container files the tests build byte by byte: HEIF files around an Exif
// block, BigTIFF files, video container headers, and the Exif block itself
// (a TIFF structure encoded by Exiv2 from entries in its text form, as
// addExif takes them).
#pragma once

#include "testkit/fixture_images.h"

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// The TIFF structure of an Exif block holding `entries` (little-endian).
Bytes exifTiffBlock(const ExifEntries& entries);

// An ISO-BMFF box: 32-bit size, type, payload.
Bytes bmffBox(const std::string& type, const Bytes& payload);
// A full box: version and 24-bit flags before the payload.
Bytes bmffFullBox(const std::string& type, std::uint8_t version, std::uint32_t flags,
                  const Bytes& payload);

struct HeifLayout {
    std::uint32_t width = 640, height = 480;  // the primary item's ispe
    bool exifInIdat = false;   // construction method 1 instead of 0
    int exifExtents = 1;       // the Exif item split into this many extents
    bool exifAfterMdat = false;
    std::string brand = "heic";
    Bytes exifPrefix = {0, 0, 0, 6, 'E', 'x', 'i', 'f', 0, 0};  // offset field and identifier
};

// A HEIF file: ftyp, meta (hdlr, pitm, iinf with a `hvc1` primary item and
// an `Exif` item, iref cdsc, iloc version 1, idat, iprp with ispe), mdat.
Bytes heifWithExif(const Bytes& exifTiff, const HeifLayout& layout = {});

// A BigTIFF (version 43) with IFD0 (ImageWidth, ImageLength, Make, Model,
// an SBYTE-free set of tags, Exif IFD pointer as LONG8) and an Exif IFD
// (ExposureTime, FNumber, ISO), little- or big-endian.
Bytes bigTiff(bool littleEndian, const std::string& make, const std::string& model);

// A classic TIFF whose IFD0 and Exif IFD come first and whose one strip
// lies beyond the end of the file.
Bytes tiffWithStripBeyondEnd(const std::string& make);

// A Canon CR3 with only its metadata: ftyp "crx ", moov holding Canon's
// uuid box with CMT1 (IFD0) and CMT2 (Exif IFD) TIFF blocks.
Bytes cr3WithBoxes(const Bytes& cmt1, const Bytes& cmt2);

// A JPEG (SOI, APP1 Exif with `entries`, SOF0, SOS, data, EOI).
Bytes jpegWithExif(const ExifEntries& entries, std::uint16_t width, std::uint16_t height);

// Damaged and header-lying containers for the hostile tests and the fuzz
// seeds: video containers with malformed boxes (sizes 0, 1 with a 64-bit
// size, past the end, nested without end), JPEGs cut short, HEIF files
// with boxes and item locations that do not fit.
struct ContainerCase {
    std::string name;
    Bytes bytes;
    enum Expect { eitherOutcome, refused, summary } expect = eitherOutcome;
};
std::vector<ContainerCase> hostileContainers();

// Headers of video containers: "mp4" (ftyp isom/mp41), "mov" (ftyp qt),
// "mov-noftyp" (moov first), "avi" (RIFF AVI), "mkv" (EBML), "asf".
Bytes videoHeader(const std::string& kind);

// One TIFF directory entry: tag, type, count and the value bytes in the
// file's byte order (placed in the entry when they fit, after it otherwise).
struct TiffEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    Bytes value;
};
// A number of `width` bytes in the given byte order.
Bytes tiffNumber(std::uint64_t value, unsigned width, bool little);

// A classic TIFF (version 42) or a BigTIFF (43) with IFD0 and, when `exif`
// is not empty, an Exif IFD that IFD0 points to (the pointer is added).
Bytes tiffFile(bool big, bool little, const std::vector<TiffEntry>& ifd0,
               const std::vector<TiffEntry>& exif = {});

// A classic TIFF of `size` bytes whose IFD0 holds Make and then `entries`
// SHORT entries that each count every byte after the directory: the values
// all overlap, so a decoder that copies each value copies the file
// `entries` times over.
Bytes tiffWithOverlappingValues(int entries, std::size_t size);

// A PNG (signature, IHDR, the chunks given as type and data, IDAT, IEND).
Bytes pngWithChunks(std::uint32_t width, std::uint32_t height,
                    const std::vector<std::pair<std::string, Bytes>>& chunks);

// Header-only images: BMP with an info header of `headerSize` bytes (12 for
// OS/2 1.x, 16 or 64 for OS/2 2.x, 40, 108 or 124 for Windows); ICO (type 1)
// or CUR (type 2) with one BMP or PNG image; PCX; netpbm from its text
// header; a JPEG 2000 codestream; a JP2 file with an optional Exif uuid box.
Bytes bmpFile(std::uint32_t headerSize, std::int64_t width, std::int64_t height);
Bytes iconFile(std::uint16_t type, std::uint8_t width, std::uint8_t height, const Bytes& image);
Bytes pcxFile(std::uint16_t xmin, std::uint16_t ymin, std::uint16_t xmax, std::uint16_t ymax);
Bytes netpbmFile(const std::string& header);
Bytes j2kCodestream(std::uint32_t width, std::uint32_t height, std::uint32_t xOffset = 0,
                    std::uint32_t yOffset = 0);
Bytes jp2File(std::uint32_t width, std::uint32_t height, const Bytes& exifTiff);

// An EPS. With `binaryHeader`, a DOS EPS: the binary header, the
// PostScript section and, when `tiffPreview` is not empty, a TIFF preview.
// The PostScript text holds `comments` (lines such as "%%BoundingBox: 0 0
// 10 20") and, when `photoshopExif` is not empty, a Photoshop section whose
// image resources hold it as resource 0x0422.
Bytes epsFile(bool binaryHeader, const std::string& comments, const Bytes& photoshopExif,
              const Bytes& tiffPreview = {});

// A maker note: `header`, then an IFD of `entries` in the given byte order
// with the values that do not fit after it; value offsets count from
// `origin`, the place of the note's first byte in whatever its maker's
// offsets count from (0 for notes that count from themselves).
Bytes makerNoteIfd(const Bytes& header, bool little, const std::vector<TiffEntry>& entries,
                   std::uint32_t origin);
// An Exif block in the byte order `little` with Make and Model in IFD0 and
// a maker note in the Exif IFD, made by `note` from its offset in the block.
Bytes exifWithMakerNote(bool little, const std::string& make, const std::string& model,
                        Bytes (*note)(std::uint32_t origin));
// A JPEG (SOI, APP1 Exif holding `tiff`, SOF0, SOS, data, EOI).
Bytes jpegWithTiffBlock(const Bytes& tiff, std::uint16_t width, std::uint16_t height);
