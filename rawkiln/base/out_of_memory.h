// SPDX-License-Identifier: GPL-3.0-or-later
// Allocation failures of the development, noted where they happen.
//
// A development step that cannot get its working memory leaves its work
// undone (the image as it was) rather than failing half way; it notes the
// failure here, from whichever thread it runs on, and the engine then ends
// the render as out of memory instead of handing on an image that lacks a
// step.
#pragma once

namespace rawkiln {

void noteAllocationFailed();
// Whether an allocation has failed since clearAllocationFailures().
bool allocationFailed();
void clearAllocationFailures();

}  // namespace rawkiln
