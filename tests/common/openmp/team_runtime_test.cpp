// SPDX-License-Identifier: GPL-3.0-or-later
// The OpenMP entry points of common/openmp, called as the code the
// compiler outlines for LibRaw's parallel regions calls them: every
// iteration of a shared loop taken exactly once, thread numbers, barriers,
// critical sections, nested regions and loops outside any region.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

extern "C" {
// The libgomp entry points, declared here as the outlined code of compiled parallel regions calls
// them.
void GOMP_parallel(void (*fn)(void*), void* data, unsigned numThreads, unsigned flags);
void GOMP_barrier();
void GOMP_critical_start();
void GOMP_critical_end();
void GOMP_critical_name_start(void** name);
void GOMP_critical_name_end(void** name);
bool GOMP_loop_nonmonotonic_dynamic_start(long, long, long, long, long*, long*);
bool GOMP_loop_nonmonotonic_dynamic_next(long*, long*);
bool GOMP_loop_nonmonotonic_guided_start(long, long, long, long, long*, long*);
bool GOMP_loop_nonmonotonic_guided_next(long*, long*);
void GOMP_loop_end();
void GOMP_loop_end_nowait();
int omp_get_num_threads();
int omp_get_thread_num();
}

namespace {

// One loop construct: iterations run from start towards end, exclusive, by incr, handed out in
// chunks of chunk under a dynamic or guided schedule.
struct Loop {
    long start, end, incr, chunk;
    bool guided;
};

// Runs a loop construct the way outlined code does and counts each
// iteration it is handed, by its index from the start.
void runLoop(const Loop& loop, std::vector<std::atomic<int>>& seen, bool wait)
{
    long from = 0;
    long to = 0;
    // Start hands this thread its first chunk as [from, to) and returns false when there is none;
    // next hands out further chunks until the range is used up.
    bool more = loop.guided ? GOMP_loop_nonmonotonic_guided_start(loop.start, loop.end, loop.incr,
                                                                   loop.chunk, &from, &to)
                            : GOMP_loop_nonmonotonic_dynamic_start(loop.start, loop.end, loop.incr,
                                                                    loop.chunk, &from, &to);
    while (more) {
        // With a negative step the chunk runs downwards, so its bound is approached from above.
        for (long i = from; loop.incr > 0 ? i < to : i > to; i += loop.incr) {
            // For start 10 and incr -3, i = 10, 7, 4 give indices 0, 1, 2.
            const long index = (i - loop.start) / loop.incr;
            if (index >= 0 && index < static_cast<long>(seen.size())) {
                ++seen[static_cast<std::size_t>(index)];
            } else {
                ++seen.back();  // outside the range: counted where the check sees it
            }
        }
        more = loop.guided ? GOMP_loop_nonmonotonic_guided_next(&from, &to)
                           : GOMP_loop_nonmonotonic_dynamic_next(&from, &to);
    }
    // Loop end waits for the whole team; nowait lets this thread move on at once.
    if (wait) {
        GOMP_loop_end();
    } else {
        GOMP_loop_end_nowait();
    }
}

long iterationCount(const Loop& loop)
{
    // Rounds the span up to whole steps: 10 down to -7 by 3 is span 17, (17 + 2) / 3 = 6
    // iterations (10, 7, 4, 1, -2, -5); an empty or reversed span gives 0.
    const long span = loop.incr > 0 ? loop.end - loop.start : loop.start - loop.end;
    const long step = loop.incr > 0 ? loop.incr : -loop.incr;
    return span > 0 ? (span + step - 1) / step : 0;
}

struct Region {
    std::vector<Loop> loops;
    // One counter per iteration of each loop, plus a last slot that takes any index outside the
    // range; counters are atomic because the team increments them concurrently.
    std::vector<std::vector<std::atomic<int>>> seen;
    std::mutex lock;
    // A multiset, so a thread number handed to two threads shows as a count of 2.
    std::multiset<int> numbers;
    std::set<int> sizes;
};

void regionBody(void* data)
{
    Region& region = *static_cast<Region*>(data);
    {
        // The sets are not thread-safe, so each thread inserts under the lock.
        const std::lock_guard<std::mutex> hold(region.lock);
        region.numbers.insert(omp_get_thread_num());
        region.sizes.insert(omp_get_num_threads());
    }
    for (std::size_t i = 0; i < region.loops.size(); ++i) {
        // Every loop but the last goes on without waiting (nowait).
        runLoop(region.loops[i], region.seen[i], i + 1 == region.loops.size());
    }
}

}  // namespace

TEST(CommonOpenmpTeam, EveryIterationOfEveryLoopTakenOnce)
{
    const std::vector<std::vector<Loop>> regions = {
        {{0, 1000, 1, 1, false}},
        {{0, 1000, 3, 7, false}},
        {{1000, 0, -1, 1, false}},
        {{10, -7, -3, 2, false}},
        {{5, 5, 1, 1, false}},
        {{0, 100000, 1, 1, true}},
        {{3, 10001, 4, 16, true}, {500, -500, -7, 1, true}},
        {{0, 4000, 1, 1, false}, {0, 4000, 2, 5, true}, {0, 0, 1, 1, false}, {0, 77, 1, 100, false}},
    };
    // 0 leaves the team size to the runtime; 1 and 3 ask for exact sizes.
    for (const unsigned threads : {0u, 1u, 3u}) {
        for (const std::vector<Loop>& loops : regions) {
            SCOPED_TRACE(::testing::Message() << threads << " threads asked, " << loops.size()
                                              << " loops from " << loops[0].start);
            Region region;
            region.loops = loops;
            for (const Loop& loop : loops) {
                // One extra slot beyond the iteration count is the past-the-end check.
                region.seen.emplace_back(static_cast<std::size_t>(iterationCount(loop)) + 1);
            }
            GOMP_parallel(regionBody, &region, threads, 0);
            for (std::size_t l = 0; l < loops.size(); ++l) {
                const std::vector<std::atomic<int>>& seen = region.seen[l];
                for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
                    ASSERT_EQ(seen[i].load(), 1) << "loop " << l << ", iteration " << i;
                }
                EXPECT_EQ(seen.back().load(), 0) << "loop " << l << " ran past its end";
            }
            // One member of each number, all seeing the same team size.
            ASSERT_EQ(region.sizes.size(), 1u);
            const int size = *region.sizes.begin();
            // A chosen team size is only checked against the request when a size was asked for.
            if (threads != 0) {
                EXPECT_EQ(size, static_cast<int>(threads));
            }
            // Exactly one thread for each number from 0 to size - 1.
            EXPECT_EQ(region.numbers.size(), static_cast<std::size_t>(size));
            for (int n = 0; n < size; ++n) {
                EXPECT_EQ(region.numbers.count(n), 1u);
            }
        }
    }
    // After the regions end, the caller is again outside any team: one thread, number 0.
    EXPECT_EQ(omp_get_num_threads(), 1);
    EXPECT_EQ(omp_get_thread_num(), 0);
}

namespace {

struct Shared {
    // Four slots, one per thread of the four-thread team the test asks for.
    std::vector<int> arrived = std::vector<int>(4, 0);
    std::atomic<int> missing{0};
    // Plain counters with no atomic: only the critical sections keep their increments from racing.
    long plain = 0;
    long named = 0;
    std::atomic<int> nestedSize{0};
    std::atomic<int> afterNested{0};
};

void nestedBody(void* data)
{
    // Each nested team adds its own size, so four single-thread nested teams sum to 4.
    static_cast<Shared*>(data)->nestedSize += omp_get_num_threads();
}

void syncBody(void* data)
{
    Shared& shared = *static_cast<Shared*>(data);
    const int me = omp_get_thread_num();
    shared.arrived[static_cast<std::size_t>(me)] = 1;
    // Every thread marks its arrival before the barrier and checks all slots after it; a thread
    // leaving early could find a zero.
    GOMP_barrier();
    for (int i = 0; i < omp_get_num_threads(); ++i) {
        if (shared.arrived[static_cast<std::size_t>(i)] == 0) {
            ++shared.missing;
        }
    }
    // One static name shared by all threads, so they all contend for the same named section.
    static void* name = nullptr;
    for (int i = 0; i < 20000; ++i) {
        GOMP_critical_start();
        ++shared.plain;
        GOMP_critical_end();
        GOMP_critical_name_start(&name);
        ++shared.named;
        GOMP_critical_name_end(&name);
    }
    // A nested region asked with 0 threads inside an active team.
    GOMP_parallel(nestedBody, data, 0, 0);
    // After the nested region returns, this thread's number and team size must again be those of
    // the outer team.
    if (omp_get_thread_num() == me && omp_get_num_threads() == 4) {
        ++shared.afterNested;
    }
}

}  // namespace

TEST(CommonOpenmpTeam, BarrierCriticalSectionsAndNestedRegions)
{
    Shared shared;
    GOMP_parallel(syncBody, &shared, 4, 0);
    EXPECT_EQ(shared.missing.load(), 0) << "a thread passed the barrier before all arrived";
    EXPECT_EQ(shared.plain, 4 * 20000);
    EXPECT_EQ(shared.named, 4 * 20000);
    EXPECT_EQ(shared.nestedSize.load(), 4) << "a nested region runs on its caller alone";
    EXPECT_EQ(shared.afterNested.load(), 4) << "the outer team's numbers come back";
}

TEST(CommonOpenmpTeam, LoopOutsideARegionGetsTheWholeRange)
{
    long from = 0;
    long to = 0;
    // Outside any region the lone caller is given the whole range [4, 40) in one chunk, whatever
    // the chunk size.
    ASSERT_TRUE(GOMP_loop_nonmonotonic_dynamic_start(4, 40, 2, 1, &from, &to));
    EXPECT_EQ(std::make_tuple(from, to), std::make_tuple(4L, 40L));
    EXPECT_FALSE(GOMP_loop_nonmonotonic_dynamic_next(&from, &to));
    GOMP_loop_end();
    // An empty range gives no chunk at all.
    EXPECT_FALSE(GOMP_loop_nonmonotonic_guided_start(9, 9, 1, 1, &from, &to));
    GOMP_loop_end_nowait();
}
