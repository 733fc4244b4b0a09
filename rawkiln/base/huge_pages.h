// SPDX-License-Identifier: GPL-3.0-or-later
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

#include <cstdio>
#include <cstring>

#include <sys/mman.h>
#include <sys/prctl.h>

namespace rawkiln {

// Buffers smaller than this gain little from huge pages.
inline constexpr std::size_t kHugePageAdviceMinimum = std::size_t(4) << 20;

// madvise(advice) on the whole `page`-aligned pages inside [p, p + bytes),
// for buffers of at least kHugePageAdviceMinimum bytes. Failure is harmless
// and ignored.
inline void adviseWholePages(void* p, std::size_t bytes, std::uintptr_t page, int advice)
{
    if (p == nullptr || bytes < kHugePageAdviceMinimum) {
        return;
    }
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(page - 1);
    if (begin < end) {
        madvise(reinterpret_cast<void*>(begin), end - begin, advice);
    }
}

// Advises the whole 2 MB-aligned pages inside [p, p + bytes); call it before
// the buffer is first written.
inline void adviseHugePages(void* p, std::size_t bytes)
{
#if defined(MADV_HUGEPAGE)
    adviseWholePages(p, bytes, std::uintptr_t(2) << 20, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

// Whether this process cannot have transparent huge pages: the system
// setting is "never", or the process (or its parent, through
// PR_SET_THP_DISABLE) turned them off. Read once.
inline bool hugePagesUnavailable()
{
    static const bool unavailable = [] {
#if defined(PR_GET_THP_DISABLE)
        if (prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 1) {
            return true;
        }
#endif
        std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "re");
        if (f == nullptr) {
            return true;
        }
        char text[128] = {};
        const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
        std::fclose(f);
        text[n] = '\0';
        return std::strstr(text, "[never]") != nullptr;
    }();
    return unavailable;
}

// Without huge pages, the first write of a fresh buffer of hundreds of
// megabytes takes a page fault every 4 KB, a hundred thousand traps for a
// 24 MP render buffer. Where huge pages are unavailable this maps the
// whole pages inside [p, p + bytes) in one call instead (MADV_POPULATE_WRITE,
// Linux 5.14), which costs the kernel the zeroing of the pages but not the
// traps. With huge pages the faults are few and are left to the writers, so
// the zeroing is shared by the threads that write. Nothing else changes;
// failure (an older kernel) is harmless and ignored.
inline void prefaultPages(void* p, std::size_t bytes)
{
#if defined(__linux__)
    constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE, not in every libc's headers
    if (bytes >= kHugePageAdviceMinimum && hugePagesUnavailable()) {
        adviseWholePages(p, bytes, 4096, kPopulateWrite);
    }
#else
    (void)p;
    (void)bytes;
#endif
}

}  // namespace rawkiln
