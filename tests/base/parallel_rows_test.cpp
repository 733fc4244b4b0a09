// SPDX-License-Identifier: GPL-3.0-or-later
// The worker team under the row helpers: the work is done whole, with the
// same result, however many threads the system lets us start (none at all
// under a process limit); an exception of any worker reaches the caller
// and leaves no worker waiting at the team's barrier; the worker count
// follows the CPUs the process may run on and a cgroup's CPU quota.
#include "base/parallel_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <numeric>
#include <stdexcept>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rawkiln::testing {
namespace {

constexpr uid_t kSpareUser = 54327;  // no process of its own anywhere

// Each row's value from its neighbours' values before the pass (read
// before sync(), written after), as the in-place stages do.
std::vector<int> smoothedRows(int rows)
{
    std::vector<int> values(static_cast<std::size_t>(rows));
    std::iota(values.begin(), values.end(), 0);
    for (int& v : values) {
        v = v * v % 97;
    }
    parallelRowsSynced(rows, [&](int begin, int end, const std::function<void()>& sync) {
        std::vector<int> next;
        for (int y = begin; y < end; ++y) {
            const int up = values[static_cast<std::size_t>(std::max(0, y - 1))];
            const int down = values[static_cast<std::size_t>(std::min(rows - 1, y + 1))];
            next.push_back(up + values[static_cast<std::size_t>(y)] + down);
        }
        sync();
        for (int y = begin; y < end; ++y) {
            values[static_cast<std::size_t>(y)] = next[static_cast<std::size_t>(y - begin)];
        }
    });
    return values;
}

std::vector<int> smoothedRowsOnOneThread(int rows)
{
    std::vector<int> values(static_cast<std::size_t>(rows));
    std::iota(values.begin(), values.end(), 0);
    for (int& v : values) {
        v = v * v % 97;
    }
    std::vector<int> next(values.size());
    for (int y = 0; y < rows; ++y) {
        next[static_cast<std::size_t>(y)] = values[static_cast<std::size_t>(std::max(0, y - 1))] +
                                            values[static_cast<std::size_t>(y)] +
                                            values[static_cast<std::size_t>(std::min(rows - 1, y + 1))];
    }
    return next;
}

// What the helpers give: the synced rows, every row of parallelRows done
// once, the team size and that every worker of the one-argument form ran.
struct Results {
    bool smoothedRight = false;
    bool rowsOnce = false;
    bool everyWorkerRan = false;
    int team = 0;
};

Results runHelpers()
{
    Results r;
    r.smoothedRight = smoothedRows(1000) == smoothedRowsOnOneThread(1000);
    std::vector<std::atomic<int>> done(4000);
    parallelRows(4000, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            done[static_cast<std::size_t>(y)].fetch_add(1);
        }
    });
    r.rowsOnce = std::all_of(done.begin(), done.end(), [](const std::atomic<int>& d) { return d.load() == 1; });
    std::vector<std::atomic<int>> ran(6);
    parallelWorkers(6, [&](int worker) { ran[static_cast<std::size_t>(worker)].fetch_add(1); });
    r.everyWorkerRan = std::all_of(ran.begin(), ran.end(), [](const std::atomic<int>& d) { return d.load() == 1; });
    parallelWorkersSynced(6, [&](int worker, int team, const std::function<void()>& sync) {
        sync();
        if (worker == 0) {
            r.team = team;
        }
    });
    return r;
}

// Runs the helpers in a child process under `limitThreads` (RLIMIT_NPROC
// as a user with no other process, so that no thread can be started) and
// gives what they did, as bits of the exit status.
int helpersInChild(bool limitThreads, int& team)
{
    int channel[2];
    if (::pipe(channel) != 0) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(channel[0]);
        if (limitThreads) {
            const rlimit one{1, 1};
            if (::setrlimit(RLIMIT_NPROC, &one) != 0 ||
                (::geteuid() == 0 && (::setgid(kSpareUser) != 0 || ::setuid(kSpareUser) != 0))) {
                ::_exit(64);
            }
        }
        const Results r = runHelpers();
        const ssize_t sent = ::write(channel[1], &r.team, sizeof r.team);
        ::_exit((r.smoothedRight ? 0 : 1) | (r.rowsOnce ? 0 : 2) | (r.everyWorkerRan ? 0 : 4) |
                (sent == sizeof r.team ? 0 : 8));
    }
    ::close(channel[1]);
    team = 0;
    const ssize_t got = ::read(channel[0], &team, sizeof team);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (got != sizeof team || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST(RawkilnWorkerTeam, DoesAllTheWorkWhenNoThreadCanBeStarted)
{
    int team = 0;
    ASSERT_EQ(helpersInChild(false, team), 0);
    EXPECT_EQ(team, std::min(6, workerCount()));
    const int limited = helpersInChild(true, team);
    if (limited == 64) {
        GTEST_SKIP() << "no process limit could be set for this user";
    }
    EXPECT_EQ(limited, 0) << "bits: 1 synced rows wrong, 2 rows not done once, 4 a worker left out";
    EXPECT_EQ(team, 1);
}

TEST(RawkilnWorkerTeam, AnExceptionOfAnyWorkerReachesTheCaller)
{
    if (workerCount() < 2) {
        GTEST_SKIP() << "one CPU: no worker besides the calling thread";
    }
    // A worker that throws before the barrier, one after it, and the
    // calling thread itself; the others pass the barrier and finish.
    for (const int thrower : {1, 0}) {
        for (const bool beforeSync : {true, false}) {
            SCOPED_TRACE(std::to_string(thrower) + (beforeSync ? " before sync" : " after sync"));
            std::atomic<int> finished{0};
            EXPECT_THROW(parallelWorkersSynced(4, [&](int worker, int, const std::function<void()>& sync) {
                             if (worker == thrower && beforeSync) {
                                 throw std::bad_alloc();
                             }
                             sync();
                             sync();
                             if (worker == thrower) {
                                 throw std::bad_alloc();
                             }
                             finished.fetch_add(1);
                         }),
                         std::bad_alloc);
            EXPECT_EQ(finished.load(), std::min(4, workerCount()) - 1);
        }
    }
    EXPECT_THROW(parallelRows(4000,
                              [](int begin, int) {
                                  if (begin > 0) {
                                      throw std::runtime_error("band");
                                  }
                              }),
                 std::runtime_error);
}

TEST(RawkilnWorkerTeam, CountFollowsTheCpusTheProcessMayRunOn)
{
    // In a child that may run on one CPU, before anything asked for the count.
    const pid_t pid = ::fork();
    if (pid == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(static_cast<int>(::sched_getcpu()), &one);
        if (::sched_setaffinity(0, sizeof one, &one) != 0) {
            ::_exit(2);
        }
        ::_exit(workerCount() == 1 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_GE(workerCount(), 1);
    EXPECT_LE(workerCount(), std::min(8, CPU_COUNT(&allowed)));
}

// A container's CPU limit: the smallest quota from the process's cgroup up
// to the hierarchy's root, rounded up by the worker count; "max" and
// folders without the file set none.
TEST(RawkilnWorkerTeam, CgroupQuotaIsTheSmallestOnTheWayUp)
{
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("rawkiln-cgroup-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "system.slice" / "box" / "inner");
    auto put = [](const fs::path& file, const std::string& text) {
        std::ofstream(file) << text;
    };
    put(root / "membership", "0::/system.slice/box/inner\n");
    put(root / "cpu.max", "max 100000\n");
    EXPECT_EQ(cgroupCpuQuota(root.string(), (root / "membership").string()), 0.0);
    put(root / "system.slice" / "cpu.max", "400000 100000\n");
    put(root / "system.slice" / "box" / "cpu.max", "150000 100000\n");
    put(root / "system.slice" / "box" / "inner" / "cpu.max", "max 100000\n");
    EXPECT_EQ(cgroupCpuQuota(root.string(), (root / "membership").string()), 1.5);
    put(root / "membership", "12:cpu:/elsewhere\n0::/system.slice\n");
    EXPECT_EQ(cgroupCpuQuota(root.string(), (root / "membership").string()), 4.0);
    put(root / "membership", "12:cpu,cpuacct:/v1-only\n");
    EXPECT_EQ(cgroupCpuQuota(root.string(), (root / "membership").string()), 0.0);
    EXPECT_EQ(cgroupCpuQuota(root.string(), (root / "missing").string()), 0.0);
    fs::remove_all(root);
}

}  // namespace
}  // namespace rawkiln::testing
