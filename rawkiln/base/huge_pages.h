// Transparent huge pages for the large pixel buffers.
//
// A development walks buffers of hundreds of megabytes row by row and, in
// the column passes of the stages, down columns of planes whose rows are
// tens of kilobytes apart: with 4 KB pages nearly every row is a page of
// its own, a TLB miss, and the first touch of each page a fault. Where the
// kernel offers huge pages on request (transparent_hugepage "madvise", the
// usual setting), advising a fresh buffer before it is first written backs
// it with 2 MB pages instead. Nothing else changes: the memory, its
// contents and its accounting are the same, and a kernel without huge pages
// ignores the advice.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>

namespace rawkiln {

// Buffers smaller than this gain little from huge pages.
inline constexpr std::size_t kHugePageAdviceMinimum = std::size_t(4) << 20;

// Advises the whole 2 MB-aligned pages inside [p, p + bytes); call it before
// the buffer is first written. Failure is harmless and ignored.
inline void adviseHugePages(void* p, std::size_t bytes)
{
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
    if (p == nullptr || bytes < kHugePageAdviceMinimum) {
        return;
    }
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
    if (begin < end) {
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
#else
    (void)p;
    (void)bytes;
#endif
}

}  // namespace rawkiln
