// SPDX-License-Identifier: GPL-3.0-or-later
// The team every parallel helper of parallel_rows.h runs on, and how many
// threads a stage may use.
//
// A team's threads are started first and held at a gate until the last
// start has succeeded or failed; only then is the team's size known, the
// barrier made for it and the work begun, so that every worker sees the
// same size and the work is split among the threads that really run.
#include "base/parallel_rows.h"

#include <barrier>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include <sched.h>

namespace rawkiln {

namespace {

constexpr int kMaxWorkers = 8;

// CPUs in this process's affinity mask; 0 when it cannot be read.
int cpusAllowed()
{
    for (int cpus = 1024; cpus <= 65536; cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) {
            return 0;
        }
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int got = ::sched_getaffinity(0, size, set);
        const int error = errno;
        const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (got == 0) {
            return count;
        }
        if (error != EINVAL) {
            return 0;
        }
    }
    return 0;
}

// The CPU quota of a cgroup v2 folder ("max" or "quota period" in cpu.max)
// as a number of CPUs; 0 for none.
double quotaOf(const std::string& folder)
{
    std::ifstream file(folder + "/cpu.max");
    std::string quota;
    double period = 0.0;
    if (!(file >> quota >> period) || quota == "max" || !(period > 0.0)) {
        return 0.0;
    }
    try {
        const double q = std::stod(quota);
        return q > 0.0 ? q / period : 0.0;
    } catch (...) {
        return 0.0;
    }
}

}  // namespace

double cgroupCpuQuota(const std::string& hierarchy, const std::string& membership)
{
    std::ifstream list(membership);
    std::string line;
    std::string path;
    while (std::getline(list, line)) {
        if (line.rfind("0::", 0) == 0) {
            path = line.substr(3);
        }
    }
    if (path.empty() || path.front() != '/') {
        return 0.0;
    }
    double smallest = 0.0;
    while (true) {
        const double quota = quotaOf(hierarchy + (path == "/" ? "" : path));
        if (quota > 0.0 && (smallest == 0.0 || quota < smallest)) {
            smallest = quota;
        }
        if (path == "/") {
            break;
        }
        const std::size_t slash = path.rfind('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    return smallest;
}

namespace {

int countWorkers()
{
    int count = cpusAllowed();
    if (count <= 0) {
        count = static_cast<int>(std::thread::hardware_concurrency());
    }
    double quota = 0.0;
    try {
        quota = cgroupCpuQuota("/sys/fs/cgroup", "/proc/self/cgroup");
    } catch (...) {
        // No memory for reading the files: no quota known.
    }
    if (quota > 0.0) {
        count = std::min(count, static_cast<int>(std::ceil(quota)));
    }
    return std::clamp(count, 1, kMaxWorkers);
}

struct Team {
    std::mutex lock;
    std::condition_variable released;
    int size = 0;  // 0 while threads are still being started
    std::optional<std::barrier<>> barrier;
    std::exception_ptr error;
};

void runMember(Team& team, const TeamBody& body, int worker, const std::function<void()>& sync)
{
    try {
        body(worker, team.size, sync);
    } catch (...) {
        {
            const std::lock_guard<std::mutex> hold(team.lock);
            if (!team.error) {
                team.error = std::current_exception();
            }
        }
        if (team.barrier) {
            team.barrier->arrive_and_drop();
        }
    }
}

}  // namespace

int workerCount()
{
    static const int count = countWorkers();
    return count;
}

void runWorkerTeam(int wanted, const TeamBody& body)
{
    Team team;
    const std::function<void()> none = [] {};
    const std::function<void()> sync = [&team] { team.barrier->arrive_and_wait(); };
    std::vector<std::thread> threads;
    try {
        threads.reserve(static_cast<std::size_t>(std::max(0, wanted - 1)));
        for (int worker = 1; worker < wanted; ++worker) {
            threads.emplace_back([&team, &body, &sync, worker] {
                {
                    std::unique_lock<std::mutex> hold(team.lock);
                    team.released.wait(hold, [&team] { return team.size != 0; });
                }
                if (worker < team.size) {
                    runMember(team, body, worker, sync);
                }
            });
        }
    } catch (...) {
        // No more threads to be had (or no memory to start one): the team
        // is those started so far.
    }
    int size = static_cast<int>(threads.size()) + 1;
    if (size > 1) {
        try {
            team.barrier.emplace(size);
        } catch (...) {
            size = 1;
        }
    }
    {
        const std::lock_guard<std::mutex> hold(team.lock);
        team.size = size;
    }
    team.released.notify_all();
    runMember(team, body, 0, size > 1 ? sync : none);
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (team.error) {
        std::rethrow_exception(team.error);
    }
}

}  // namespace rawkiln
