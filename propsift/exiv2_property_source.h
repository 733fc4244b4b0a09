// SPDX-License-Identifier: GPL-3.0-or-later
// The image property source: opens an image file with Exiv2 and builds the
// property tree of its first image. It is the only part of propsift that
// sees Exiv2 (LibRaw is seen by raw_size.cpp alone); everything else works
// on the property tree.
//
// The tree holds "PixelWidth" and "PixelHeight" at the top level (the stored
// size of the full image; for a camera RAW the full developed size before
// orientation, as LibRaw identifies it), "{TIFF}" with the tags of IFD0,
// "{Exif}" with the tags of the Exif sub-IFD, and "{MakerNote}" with the
// picture profile as "FilmMode" (Fujifilm film simulations, Panasonic film
// modes) or "PhotoStyle" (the profiles of the other makers).
#pragma once

#include "propsift/property_value.h"

#include <cstdint>
#include <string>
#include <vector>

// Reads the property tree of the file at `path` (a local file; the path is
// never taken as a URL). Returns false, with a reason in `error`, when the
// file cannot be read or holds no image the source understands. Never
// throws and never prints.
bool readPropertyTree(const std::string& path, PropertyDict& tree, std::string& error);

// The text of an ASCII tag: the bytes up to the first NUL, without the
// spaces that pad it at the end (leading and inner spaces stay), as valid
// UTF-8. Valid UTF-8 sequences are kept; every other byte is taken as
// Latin-1.
std::string asciiTagText(const std::uint8_t* bytes, std::size_t size);
