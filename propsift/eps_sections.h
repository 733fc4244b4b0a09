// SPDX-License-Identifier: GPL-3.0-or-later
// Encapsulated PostScript: the image size and the Exif block of an EPS (or
// plain PostScript) file. A DOS EPS binary header names the PostScript
// section and a TIFF preview; the PostScript section's comments give the
// size (Photoshop's "%ImageData:" in pixels, else "%%BoundingBox:" in
// points) and may hold a Photoshop section ("%BeginPhotoshop:", image
// resources in hexadecimal) whose Exif resource (0x0422) is the picture's
// Exif block. Without one, the Exif of the TIFF preview stands in.
#pragma once

#include "propsift/byte_reader.h"

#include <cstdint>
#include <optional>
#include <vector>

struct EpsMetadata {
    std::optional<std::int64_t> width, height;
    std::vector<std::uint8_t> exif;   // the Photoshop Exif resource (a TIFF structure), or empty
    std::optional<ByteReader> previewTiff;  // the TIFF preview, when there is no such resource
};

// False when the file is neither a DOS EPS binary nor starts "%!PS".
bool readEpsMetadata(const ByteReader& file, EpsMetadata& found);
