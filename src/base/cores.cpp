#include "base/cores.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace {

// The whole of a small file (its first 64 KiB); empty when it cannot be
// read. Plain stdio: the C++ streams would link their locale machinery into
// the prebuilds, which carry libstdc++ inside (about a megabyte).
std::string readSmallFile(const std::string& path) {
    std::string text;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return text;
    char block[4096];
    size_t got;
    while (text.size() < 65536 && (got = std::fread(block, 1, sizeof block, file)) > 0) text.append(block, got);
    std::fclose(file);
    return text;
}

// The next piece of `text` from `at` up to `separator` (or the end) in
// `piece`; false when nothing is left.
bool nextPiece(const std::string& text, size_t& at, char separator, std::string& piece) {
    if (at > text.size() || (at == text.size() && separator == '\n')) return false;
    size_t end = text.find(separator, at);
    if (end == std::string::npos) end = text.size();
    piece.assign(text, at, end - at);
    at = end + 1;
    return true;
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
    size_t lineAt = 0;
    std::string line;
    while (nextPiece(membership, lineAt, '\n', line)) {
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
        size_t nameAt = 0;
        std::string name;
        bool cpu = false;
        while (nextPiece(controllers, nameAt, ',', name)) cpu = cpu || name == "cpu";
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
