// SPDX-License-Identifier: GPL-3.0-or-later
// Small images the tests write themselves: minimal valid JPEG, PNG and TIFF
// byte streams of a given size, written to a scratch folder, with Exif
// entries added by Exiv2 (keys such as "Exif.Photo.FNumber", values in
// Exiv2's text form such as "28/10").
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

std::vector<std::uint8_t> minimalJpeg(std::uint16_t width, std::uint16_t height);
std::vector<std::uint8_t> minimalPng(std::uint32_t width, std::uint32_t height);
std::vector<std::uint8_t> minimalTiff(std::uint16_t width, std::uint16_t height);

// A fresh file under the scratch folder of this test process.
std::filesystem::path writeScratchFile(const std::string& name, const std::vector<std::uint8_t>& bytes);

using ExifEntries = std::vector<std::pair<std::string, std::string>>;
// Adds the entries to the image file with Exiv2. False when Exiv2 refuses.
bool addExif(const std::filesystem::path& path, const ExifEntries& entries);

// Adds one entry of the given Exif type (Exiv2's type name: "SByte",
// "SShort", "SLong" ...) instead of the tag's usual type.
bool addExifOfType(const std::filesystem::path& path, const std::string& key,
                   const std::string& typeName, const std::string& value);
