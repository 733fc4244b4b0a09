// Splits rows 0..rows-1 into runs and has one thread a core work through
// them, `work(begin, end)` a run. Stages that use it compute every row
// independently of the split, so results are the same bytes whatever the
// number of threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstddef>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

namespace rawkiln {

// Threads a parallel stage runs on: one a core, at most eight.
inline int workerCount()
{
    return static_cast<int>(std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
}

inline int rowBandCount(int rows)
{
    return std::max(1, std::min(workerCount(), rows / 16));
}

// Runs work(worker) for worker 0 .. workers - 1 at once, each on a thread
// of its own (worker 0 on the calling one), and returns when all have.
template <typename Work>
void parallelWorkers(int workers, Work&& work)
{
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(std::max(0, workers - 1)));
    for (int w = 1; w < workers; ++w) {
        threads.emplace_back([&work, w] { work(w); });
    }
    work(0);
    for (std::thread& t : threads) {
        t.join();
    }
}

template <typename Work>
void parallelRows(int rows, Work&& work)
{
    const int bands = rowBandCount(rows);
    if (bands <= 1) {
        work(0, rows);
        return;
    }
    // The rows go out in a few runs a core (multiples of 16 rows), each to
    // whichever core is free next: when other work on the machine slows one
    // core down, the others take over its share instead of waiting for it.
    constexpr int kRunsPerCore = 4;
    const int runs = std::max(1, std::min(bands * kRunsPerCore, rows / 16));
    const int step = ((rows + runs - 1) / runs + 15) / 16 * 16;
    std::atomic<int> next{0};
    auto take = [&] {
        for (long long first = (long long)next.fetch_add(1) * step; first < rows;
             first = (long long)next.fetch_add(1) * step) {
            work(static_cast<int>(first), static_cast<int>(std::min<long long>(rows, first + step)));
        }
    };
    parallelWorkers(bands, [&](int) { take(); });
}

}  // namespace rawkiln

namespace rawkiln {

// The same for a run of pixels handled one by one: `work(first, last)`.
template <typename Work>
void parallelPixels(std::size_t pixelCount, Work&& work)
{
    constexpr std::size_t kChunk = 1u << 16;
    const std::size_t chunks = (pixelCount + kChunk - 1) / kChunk;
    if (chunks > static_cast<std::size_t>(std::numeric_limits<int>::max() / 16)) {
        work(std::size_t{0}, pixelCount);
        return;
    }
    parallelRows(static_cast<int>(chunks) * 16, [&](int begin, int end) {
        const std::size_t first = std::min(pixelCount, std::size_t(begin / 16) * kChunk);
        const std::size_t last = std::min(pixelCount, std::size_t(end / 16) * kChunk);
        if (first < last) {
            work(first, last);
        }
    });
}

}  // namespace rawkiln

namespace rawkiln {

// parallelRows for stages that change their rows in place while reading a
// few rows of the neighbouring bands: `work(begin, end, sync)` must call
// sync() exactly once; no band passes it before every band has reached it,
// so what a band reads of its neighbours before sync() is still untouched.
template <typename Work>
void parallelRowsSynced(int rows, Work&& work)
{
    const int bands = rowBandCount(rows);
    if (bands <= 1) {
        const std::function<void()> none = [] {};
        work(0, rows, none);
        return;
    }
    std::barrier<> barrier(bands);
    const std::function<void()> sync = [&barrier] { barrier.arrive_and_wait(); };
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(bands - 1));
    const int step = (rows + bands - 1) / bands;
    for (int b = 1; b < bands; ++b) {
        const int begin = std::min(rows, b * step);
        const int end = std::min(rows, begin + step);
        threads.emplace_back([&work, &sync, begin, end] { work(begin, end, sync); });
    }
    work(0, std::min(rows, step), sync);
    for (std::thread& t : threads) {
        t.join();
    }
}

}  // namespace rawkiln
