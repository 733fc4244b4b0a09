// SPDX-License-Identifier: GPL-3.0-or-later
// Keeps the JPEG library's warnings off standard error while LibRaw reads
// JPEG-compressed raw data (see jpeg_messages.cpp).
#pragma once

namespace rawkiln {

// From the first call on, warnings of the JPEG library that LibRaw's
// loaders would print are dropped. Cheap; may be called for every file.
void silenceJpegWarnings();

}  // namespace rawkiln
