// SPDX-License-Identifier: GPL-3.0-or-later
// Splits rows 0..rows-1 into runs and has one thread a core work through
// them, `work(begin, end)` a run. Stages that use it compute every row
// independently of the split, so results are the same bytes whatever the
// number of threads.
//
// Every helper here runs on a team: the calling thread and as many new
// threads as the system lets us start, up to the number asked for. A
// thread that cannot be started (a process or address-space limit) makes
// the team smaller, down to the calling thread alone; the work is then
// split among fewer workers and gives the same bytes. An exception thrown
// in a worker (an allocation that fails) never leaves its thread: it is
// caught there, and the first one is thrown again on the calling thread
// once every worker has returned.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace rawkiln {

// Threads a parallel stage runs on: the CPUs this process may run on (its
// affinity mask, and the CPU quota of its cgroup where one is set), at
// most eight, at least one. Worked out once a process.
int workerCount();

// The smallest cgroup v2 CPU quota (cpu.max, as a number of CPUs) on the
// way from the cgroup that `membership` (a /proc/<pid>/cgroup file) names
// up to the root of the hierarchy mounted at `hierarchy`; 0 for none.
double cgroupCpuQuota(const std::string& hierarchy, const std::string& membership);

// Runs body(worker, team, sync) for worker 0 .. team - 1 at once, worker 0
// on the calling thread, where team (1 .. wanted) is how many threads could
// be had. sync() returns once every worker of the team has called it (a
// barrier; a worker that threw counts as having arrived from then on).
// Returns when all have returned; rethrows a worker's exception then.
using TeamBody = std::function<void(int worker, int team, const std::function<void()>& sync)>;
void runWorkerTeam(int wanted, const TeamBody& body);

// Runs work(worker, team) on a team of up to `workers` threads at once,
// work(worker) for the form that takes one argument. The one-argument form
// is for work that shares out its items itself and waits for no other
// worker: every worker 0 .. workers - 1 still runs, those no thread was
// had for on the calling thread after its own.
template <typename Work>
void parallelWorkers(int workers, Work&& work)
{
    if constexpr (std::is_invocable_v<Work&, int, int>) {
        runWorkerTeam(workers, [&](int worker, int team, const std::function<void()>&) { work(worker, team); });
    } else {
        int ran = 1;
        runWorkerTeam(workers, [&](int worker, int team, const std::function<void()>&) {
            if (worker == 0) {
                ran = team;
            }
            work(worker);
        });
        for (int worker = ran; worker < workers; ++worker) {
            work(worker);
        }
    }
}

// The same with a barrier shared by the team: work(worker, team, sync).
template <typename Work>
void parallelWorkersSynced(int workers, Work&& work)
{
    runWorkerTeam(workers, [&](int worker, int team, const std::function<void()>& sync) {
        work(worker, team, sync);
    });
}

inline int rowBandCount(int rows)
{
    return std::max(1, std::min(workerCount(), rows / 16));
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
    parallelWorkers(bands, [&](int, int) { take(); });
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
// The rows are split into as many bands as the team has workers.
template <typename Work>
void parallelRowsSynced(int rows, Work&& work)
{
    const int bands = rowBandCount(rows);
    if (bands <= 1) {
        const std::function<void()> none = [] {};
        work(0, rows, none);
        return;
    }
    runWorkerTeam(bands, [&](int band, int team, const std::function<void()>& sync) {
        const int step = (rows + team - 1) / team;
        const int begin = std::min(rows, band * step);
        const int end = std::min(rows, begin + step);
        work(begin, end, sync);
    });
}

}  // namespace rawkiln
