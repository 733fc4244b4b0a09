// SPDX-License-Identifier: GPL-3.0-or-later
// A lens entry's calibration data read straight from the database text,
// without lensfun's XML parser: the part of the lensfun adapter that fills a
// lens with the <distortion>, <tca>, <vignetting> and <real-focal-length>
// entries of its <calibration> blocks.
//
// lensfun's own parser costs about 150 instructions a byte of XML, and a
// lens's calibration is most of its entry (11 KB for a common zoom with 84
// vignetting entries), so a probe would spend more on it than LibRaw spends
// identifying the file. The entries are plain self-closing elements of
// numeric attributes: this reader turns them into the same calibration
// records, in the same order and with the same number conversion (strtod in
// the C locale, stored as float) as lensfun's parser, and adds them through
// lensfun's own calls, so the lens interpolates exactly as if lensfun had
// read it. Anything it does not know as lensfun knows it (another element, an
// unknown attribute or model, an entity, a malformed tag) makes it refuse
// the entry whole, and the caller lets lensfun parse it instead.
//
// Only the lensfun adapter (lensfun_profile.cpp) and its tests include this.
//
// Example:
//   lfLens full(*nameOnly);                 // the matched lens, without data
//   if (!addCalibrationFromXml(element, full)) ... parse with lensfun instead
#pragma once

#include <string_view>

struct lfLens;

namespace rawkiln {

// Adds the calibration entries of `lensElement` (the text of one <lens>
// element, its tags included or not) to `lens`. False, with `lens` left as
// it was, when the text holds anything this reader does not take; true also
// when there is no calibration at all.
bool addCalibrationFromXml(std::string_view lensElement, lfLens& lens);

}  // namespace rawkiln
