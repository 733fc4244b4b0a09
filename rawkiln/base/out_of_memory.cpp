// SPDX-License-Identifier: GPL-3.0-or-later
// One flag for the process: a decode develops one image at a time.
#include "base/out_of_memory.h"

#include <atomic>

namespace rawkiln {

namespace {

std::atomic<bool> failed{false};

}  // namespace

void noteAllocationFailed()
{
    failed.store(true, std::memory_order_relaxed);
}

bool allocationFailed()
{
    return failed.load(std::memory_order_relaxed);
}

void clearAllocationFailures()
{
    failed.store(false, std::memory_order_relaxed);
}

}  // namespace rawkiln
