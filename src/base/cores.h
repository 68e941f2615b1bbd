// How many threads a part of the core may usefully run at once, and a way
// to split work among them.
#pragma once

#include <cstddef>
#include <string>
#include <thread>

// The cores this process may run on, not the machine's: its affinity mask
// (taskset) and, where a cgroup sets one, its CPU quota (containers,
// systemd's CPUQuota); at least 1.
unsigned usableCores();

// The cores the CPU quota of a cgroup allows, rounded up (a quota of 1.5
// cores lets two threads run half the time each), the smallest along the
// cgroup's path up to the root; 0 when none is set. `cgroupRoot`: where the
// cgroup file systems are mounted ("/sys/fs/cgroup"); `membership`: the
// text of /proc/self/cgroup. Reads cpu.max (cgroup v2) or
// cpu.cfs_quota_us over cpu.cfs_period_us (v1, under cpu/ or cpu,cpuacct/).
unsigned cgroupQuotaCores(const std::string& cgroupRoot, const std::string& membership);

// The cores of one cgroup's quota file text, rounded up; 0 for none: cpu.max
// ("max 100000", "150000 100000") and the v1 pair (a quota of -1 is none).
unsigned coresOfCpuMax(const std::string& text);
unsigned coresOfCfsQuota(const std::string& quota, const std::string& period);

// The most threads a split over rows or pixels (inBands) uses, the caller's
// among them, and the size below which the caller does such work alone.
constexpr unsigned kMaxBandThreads = 4;
constexpr size_t kThreadedPixels = size_t(1) << 20;

// work(band, first, end) for `count` (1 .. kMaxBandThreads) bands of the items
// 0 .. items - 1, the first on the calling thread and each other on a thread
// of its own (or on the caller when no thread is to be had). The bands must
// not depend on each other.
template <typename Work>
void inBands(size_t items, unsigned count, const Work& work) {
    std::thread others[kMaxBandThreads - 1];
    auto start = [&](unsigned band) { return items * band / count; };
    for (unsigned band = 1; band < count; ++band) {
        try {
            others[band - 1] = std::thread([&work, band, first = start(band), end = start(band + 1)] {
                work(band, first, end);
            });
        } catch (...) {
            work(band, start(band), start(band + 1));
        }
    }
    work(0u, start(0), start(1));
    for (std::thread& other : others) {
        if (other.joinable()) other.join();
    }
}
