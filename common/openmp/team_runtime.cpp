// SPDX-License-Identifier: GPL-3.0-or-later
// The few OpenMP entry points that LibRaw's static archive calls, on our
// own threads, so that neither tool links the compiler's OpenMP runtime.
//
// That runtime reads OMP_* and GOMP_* variables when it is loaded, before
// main, and writes to standard error for some of them (OMP_DISPLAY_ENV, an
// invalid OMP_NUM_THREADS). With these definitions the variables are never
// read: a parallel region runs on a team of the engine's worker count (see
// team_size.h), or on the count its num_threads clause names, or on fewer
// threads when the system refuses to start more (a process or
// address-space limit), down to the calling thread alone. LibRaw computes
// every result independently of the team size, so this changes only the
// speed. An exception raised in a member (an allocation failing) is handed
// to the thread that started the region once the team has finished.
//
// What LibRaw 0.20's archive uses, and what it gets here:
// - GOMP_parallel: a team runs the outlined region; a region started inside
//   another one runs on the calling thread alone (nested regions are off by
//   default in OpenMP as well).
// - the loop constructs with dynamic and guided schedules: each thread
//   counts the loop constructs it enters, so the n-th loop of a region is
//   one shared iteration counter whichever thread reaches it first;
//   GOMP_loop_end waits for the team, GOMP_loop_end_nowait does not.
// - GOMP_barrier, the unnamed and named critical sections,
//   omp_get_num_threads and omp_get_thread_num.
// A loop construct outside any region hands its whole range to the caller.
#include "common/openmp/team_size.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

struct LoopShare {
    long next = 0;
    long end = 0;
    long incr = 1;
    long chunk = 1;
    bool guided = false;
    std::mutex lock;
};

struct Team {
    explicit Team(int count) : size(count) {}
    int size;
    std::optional<std::barrier<>> barrier;  // for a team of more than one
    std::mutex sharesLock;
    std::deque<LoopShare> shares;  // the region's loop constructs, in order
};

struct Member {
    Team* team = nullptr;
    int number = 0;
    std::size_t loopsEntered = 0;
    LoopShare* loop = nullptr;
};

thread_local Member self;

std::mutex unnamedCritical;
std::mutex namedCritical;

std::atomic<int> defaultSize{0};

int defaultTeamSize()
{
    const int set = defaultSize.load(std::memory_order_relaxed);
    if (set > 0) {
        return set;
    }
    return static_cast<int>(std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
}

// Runs the region as one member. An exception never leaves the member's
// thread: the first one is kept for the thread that started the region,
// and the member leaves the team's barrier so that the others do not wait
// for it.
void runAsMember(Team* team, int number, void (*fn)(void*), void* data,
                 std::exception_ptr& error, std::mutex& errorLock)
{
    const Member saved = self;
    self = Member{team, number, 0, nullptr};
    try {
        fn(data);
    } catch (...) {
        {
            const std::lock_guard<std::mutex> hold(errorLock);
            if (!error) {
                error = std::current_exception();
            }
        }
        if (team->barrier) {
            team->barrier->arrive_and_drop();
        }
    }
    self = saved;
}

long iterationsLeft(const LoopShare& share)
{
    if (share.incr > 0) {
        return share.next < share.end ? (share.end - share.next + share.incr - 1) / share.incr : 0;
    }
    return share.next > share.end ? (share.next - share.end - share.incr - 1) / -share.incr : 0;
}

// Hands the caller its next run of iterations [istart, iend) of the loop.
bool takeIterations(LoopShare& share, int teamSize, long* istart, long* iend)
{
    const std::lock_guard<std::mutex> hold(share.lock);
    const long left = iterationsLeft(share);
    if (left <= 0) {
        return false;
    }
    long count = std::max(1L, share.chunk);
    if (share.guided) {
        count = std::max(count, (left + teamSize - 1) / teamSize);
    }
    count = std::min(count, left);
    *istart = share.next;
    share.next += count * share.incr;
    *iend = share.next;
    return true;
}

bool startLoop(long start, long end, long incr, long chunk, bool guided, long* istart,
               long* iend)
{
    Team* team = self.team;
    if (team == nullptr || team->size == 1) {
        self.loop = nullptr;
        const bool any = incr > 0 ? start < end : start > end;
        if (any) {
            *istart = start;
            *iend = end;
        }
        return any;
    }
    {
        const std::lock_guard<std::mutex> hold(team->sharesLock);
        if (team->shares.size() <= self.loopsEntered) {
            LoopShare& share = team->shares.emplace_back();
            share.next = start;
            share.end = end;
            share.incr = incr;
            share.chunk = chunk;
            share.guided = guided;
        }
        self.loop = &team->shares[self.loopsEntered];
    }
    ++self.loopsEntered;
    return takeIterations(*self.loop, team->size, istart, iend);
}

bool nextIterations(long* istart, long* iend)
{
    if (self.loop == nullptr) {
        return false;  // a team of one took the whole range at the start
    }
    return takeIterations(*self.loop, self.team->size, istart, iend);
}

void waitForTeam()
{
    if (self.team != nullptr && self.team->barrier) {
        self.team->barrier->arrive_and_wait();
    }
}

}  // namespace

namespace rawkiln {

void setOpenMpTeamSize(int size)
{
    defaultSize.store(std::max(0, size), std::memory_order_relaxed);
}

}  // namespace rawkiln

extern "C" {

void GOMP_parallel(void (*fn)(void*), void* data, unsigned numThreads, unsigned /*flags*/)
{
    int wanted = numThreads != 0 ? static_cast<int>(std::min(numThreads, 256u)) : defaultTeamSize();
    if (self.team != nullptr) {
        wanted = 1;
    }
    // The threads wait at a gate until every start has been tried: the
    // team is the calling thread and the threads the system let us start.
    std::mutex gateLock;
    std::condition_variable gate;
    Team* released = nullptr;
    std::exception_ptr error;
    std::vector<std::thread> others;
    try {
        others.reserve(static_cast<std::size_t>(wanted - 1));
        for (int number = 1; number < wanted; ++number) {
            others.emplace_back([&, number] {
                Team* team = nullptr;
                {
                    std::unique_lock<std::mutex> hold(gateLock);
                    gate.wait(hold, [&] { return released != nullptr; });
                    team = released;
                }
                if (number < team->size) {
                    runAsMember(team, number, fn, data, error, gateLock);
                }
            });
        }
    } catch (...) {
        // No more threads (or no memory to start one): a smaller team.
    }
    Team team(static_cast<int>(others.size()) + 1);
    if (team.size > 1) {
        try {
            team.barrier.emplace(team.size);
        } catch (...) {
            team.size = 1;
        }
    }
    {
        const std::lock_guard<std::mutex> hold(gateLock);
        released = &team;
    }
    gate.notify_all();
    runAsMember(&team, 0, fn, data, error, gateLock);
    for (std::thread& thread : others) {
        thread.join();
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

void GOMP_barrier()
{
    waitForTeam();
}

void GOMP_critical_start()
{
    unnamedCritical.lock();
}

void GOMP_critical_end()
{
    unnamedCritical.unlock();
}

// LibRaw names one critical section; every name shares one lock here.
void GOMP_critical_name_start(void** /*name*/)
{
    namedCritical.lock();
}

void GOMP_critical_name_end(void** /*name*/)
{
    namedCritical.unlock();
}

bool GOMP_loop_nonmonotonic_dynamic_start(long start, long end, long incr, long chunk,
                                          long* istart, long* iend)
{
    return startLoop(start, end, incr, chunk, false, istart, iend);
}

bool GOMP_loop_nonmonotonic_dynamic_next(long* istart, long* iend)
{
    return nextIterations(istart, iend);
}

bool GOMP_loop_nonmonotonic_guided_start(long start, long end, long incr, long chunk,
                                         long* istart, long* iend)
{
    return startLoop(start, end, incr, chunk, true, istart, iend);
}

bool GOMP_loop_nonmonotonic_guided_next(long* istart, long* iend)
{
    return nextIterations(istart, iend);
}

void GOMP_loop_end()
{
    self.loop = nullptr;
    waitForTeam();
}

void GOMP_loop_end_nowait()
{
    self.loop = nullptr;
}

int omp_get_num_threads()
{
    return self.team != nullptr ? self.team->size : 1;
}

int omp_get_thread_num()
{
    return self.number;
}

}  // extern "C"
