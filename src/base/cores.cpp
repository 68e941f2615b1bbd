#include "base/cores.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace {

// The whole of a small file; empty when it cannot be read.
std::string readSmallFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A count of microseconds as cgroups write it; -1 when it is not one.
long long readCount(const std::string& text, size_t& at) {
    while (at < text.size() && text[at] == ' ') ++at;
    const size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 18) ++at;
    if (at == start) return -1;
    return std::strtoll(text.substr(start, at - start).c_str(), nullptr, 10);
}

unsigned quotaCores(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return 0;
    return static_cast<unsigned>(std::min<long long>((quota + period - 1) / period, 1 << 20));
}

// The smallest quota from `directory` up to `top` (both under the same
// mount); 0 when none is set on the way.
template <typename QuotaOf>
unsigned smallestQuotaUp(std::string directory, const std::string& top, const QuotaOf& quotaOf) {
    unsigned smallest = 0;
    for (;;) {
        const unsigned cores = quotaOf(directory);
        if (cores > 0 && (smallest == 0 || cores < smallest)) smallest = cores;
        if (directory.size() <= top.size()) return smallest;
        directory.erase(std::max(directory.rfind('/'), top.size()));
    }
}

}  // namespace

unsigned coresOfCpuMax(const std::string& text) {
    size_t at = 0;
    const long long quota = readCount(text, at);  // "max": none
    if (quota < 0) return 0;
    return quotaCores(quota, readCount(text, at));
}

unsigned coresOfCfsQuota(const std::string& quota, const std::string& period) {
    size_t at = 0, periodAt = 0;
    if (quota.empty() || quota[0] == '-') return 0;  // -1: none
    const long long micros = readCount(quota, at);
    return quotaCores(micros, readCount(period, periodAt));
}

unsigned cgroupQuotaCores(const std::string& cgroupRoot, const std::string& membership) {
    unsigned smallest = 0;
    auto take = [&](unsigned cores) {
        if (cores > 0 && (smallest == 0 || cores < smallest)) smallest = cores;
    };
    std::istringstream lines(membership);
    std::string line;
    while (std::getline(lines, line)) {
        // "id:controllers:path"; v2's one line is "0::path".
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (path.empty() || path[0] != '/') continue;
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        if (path == "/") path.clear();
        if (controllers.empty()) {
            // The unified hierarchy: the mount itself, or unified/ beside v1's.
            for (const char* mount : {"", "/unified"}) {
                const std::string top = cgroupRoot + mount;
                take(smallestQuotaUp(top + path, top, [](const std::string& directory) {
                    return coresOfCpuMax(readSmallFile(directory + "/cpu.max"));
                }));
            }
            continue;
        }
        std::istringstream names(controllers);
        std::string name;
        bool cpu = false;
        while (std::getline(names, name, ',')) cpu = cpu || name == "cpu";
        if (!cpu) continue;
        for (const char* mount : {"/cpu", "/cpu,cpuacct", "/cpuacct,cpu"}) {
            const std::string top = cgroupRoot + mount;
            if (readSmallFile(top + "/cpu.cfs_period_us").empty()) continue;
            take(smallestQuotaUp(top + path, top, [](const std::string& directory) {
                return coresOfCfsQuota(readSmallFile(directory + "/cpu.cfs_quota_us"),
                                       readSmallFile(directory + "/cpu.cfs_period_us"));
            }));
            break;
        }
    }
    return smallest;
}

unsigned usableCores() {
    unsigned cores = std::thread::hardware_concurrency();
#if defined(__linux__)
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) cores = static_cast<unsigned>(CPU_COUNT(&allowed));
    // A quota is set when the container or service starts: read once.
    static const unsigned quota = cgroupQuotaCores("/sys/fs/cgroup", readSmallFile("/proc/self/cgroup"));
    if (quota > 0) cores = std::min(cores, quota);
#endif
    return cores > 0 ? cores : 1;
}
