// SPDX-License-Identifier: GPL-3.0-or-later
// Picture-profile labels from camera maker notes: Fujifilm film simulations,
// Panasonic photo styles and film modes, Canon picture styles, Nikon picture
// controls, Sony creative styles, Olympus/OM picture modes, Pentax image
// tones. Each function maps the raw value a maker note stores to the name the
// maker gives the profile, or to nothing when the value is unknown, unset or
// unreadable: a bare number or garbled text never becomes a label.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Fujifilm FilmMode tag (0x1401).
std::optional<std::string> fujifilmFilmModeLabel(std::int64_t code);
// Fujifilm Color/Saturation tag (0x1003): only its monochrome, Acros and
// sepia codes name a film simulation; colour saturation steps give nothing.
std::optional<std::string> fujifilmMonochromeLabel(std::int64_t code);
// Panasonic PhotoStyle tag (0x0089).
std::optional<std::string> panasonicPhotoStyleLabel(std::int64_t code);
// Panasonic FilmMode tag (0x0042) of the older bodies.
std::optional<std::string> panasonicFilmModeLabel(std::int64_t code);
// Canon picture style (processing-information record, entry 10).
std::optional<std::string> canonPictureStyleLabel(std::int64_t code);
// Nikon picture-control record (maker-note tag 0x0023), as raw bytes: a
// four-digit version, then the name, 20 bytes padded with NULs, at offset 4
// (versions 01xx and 02xx) or at offset 8 (03xx, the Z bodies).
std::optional<std::string> nikonPictureControlLabel(const std::vector<std::uint8_t>& record);
// Sony creative style as text (maker-note tag 0xb020).
std::optional<std::string> sonyCreativeStyleLabel(const std::string& stored);
// Sony creative style from the camera-settings record (numeric).
std::optional<std::string> sonyCreativeStyleCodeLabel(std::int64_t code);
// Olympus/OM picture mode (camera-settings tag 0x0520, first value).
std::optional<std::string> olympusPictureModeLabel(std::int64_t code);
// Leica film mode as text (maker-note tag 0x0412): the camera's own words.
std::optional<std::string> leicaFilmModeLabel(const std::string& stored);
// Pentax image tone (maker-note tag 0x004f).
std::optional<std::string> pentaxImageToneLabel(std::int64_t code);
