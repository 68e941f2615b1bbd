// The usable cores: a cgroup's CPU quota read from a tree of files laid out
// as the kernel mounts them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/cores.h"
#include "tempFiles.h"

namespace fs = std::filesystem;

namespace {

// The stream is a temporary, closed at the end of its statement, so the text is in the file before
// the code under test reads it.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

}  // namespace

TEST(Cores, QuotaFileTexts) {
    struct Case {
        const char* text;
        unsigned cores;
    };
    // The result is quota over period, rounded up: 150000 / 100000 = 1.5 gives 2, and a quota of 1
    // still gives 1. 0 means no usable limit, whether the text says max, lacks the period or
    // cannot be read.
    const Case cpuMax[] = {
        {"max 100000\n", 0},  {"150000 100000\n", 2}, {"100000 100000", 1}, {"1 100000\n", 1},
        {"800000 100000\n", 8}, {"", 0}, {"100000\n", 0}, {"junk", 0}, {"0 100000", 0},
    };
    for (const Case& c : cpuMax) EXPECT_EQ(coresOfCpuMax(c.text), c.cores) << c.text;
    EXPECT_EQ(coresOfCfsQuota("-1\n", "100000\n"), 0u);
    EXPECT_EQ(coresOfCfsQuota("250000\n", "100000\n"), 3u);
    EXPECT_EQ(coresOfCfsQuota("50000\n", "\n"), 0u);
    EXPECT_EQ(coresOfCfsQuota("", "100000\n"), 0u);
}

// Each layout is a fresh tree; the smallest quota from the process's cgroup
// up to the mount counts, v2 at the mount or under unified/, v1 under cpu/
// or cpu,cpuacct/.
TEST(Cores, QuotaAlongTheCgroupPath) {
    // `files` holds paths relative to the tree's root with their texts; `membership` is the list
    // of cgroups the process belongs to, one per line.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::string membership;
        unsigned cores;
    };
    // With a parent at 200000 and the process's own group at 500000, the limits are 2 and 5 cores,
    // and 2 counts. An unlimited level is passed over: in the cpu,cpuacct case the root's -1
    // leaves the 4 cores of /k.
    const Case cases[] = {
        {"no cgroup files", {}, "0::/a\n", 0},
        {"v2 unlimited", {{"cpu.max", "max 100000\n"}, {"a/cpu.max", "max 100000\n"}}, "0::/a\n", 0},
        {"v2 own quota", {{"a/b/cpu.max", "300000 100000\n"}}, "0::/a/b\n", 3},
        {"v2 parent's smaller quota", {{"a/cpu.max", "200000 100000\n"}, {"a/b/cpu.max", "500000 100000\n"}},
         "0::/a/b\n", 2},
        {"v2 at the root of a namespace", {{"cpu.max", "150000 100000\n"}}, "0::/\n", 2},
        {"v2 beside v1", {{"unified/x/cpu.max", "50000 100000\n"}}, "1:cpu:/\n0::/x\n", 1},
        {"v1 cpu,cpuacct",
         {{"cpu,cpuacct/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
          {"cpu,cpuacct/k/cpu.cfs_quota_us", "400000\n"}, {"cpu,cpuacct/k/cpu.cfs_period_us", "100000\n"}},
         "4:memory:/k\n3:cpu,cpuacct:/k\n0::/\n", 4},
        {"v1 unlimited", {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}}, "2:cpu:/\n", 0},
        {"v1 other controllers only", {{"cpu/k/cpu.cfs_quota_us", "100000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
         "2:memory:/k\n", 0},
        {"malformed lines", {{"cpu.max", "100000 100000\n"}}, "garbage\n0:x\n0::relative\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = tempPath("gcode-cgroup-", "root");
        // Files left over from an earlier run at this path would add quotas to the case.
        fs::remove_all(root);
        fs::create_directories(root);
        for (const auto& [path, text] : c.files) writeFile(root / path, text);
        EXPECT_EQ(cgroupQuotaCores(root.string(), c.membership), c.cores);
        fs::remove_all(root);
    }
    // This reads the real machine, so only the lower bound is known here.
    EXPECT_GE(usableCores(), 1u);
}
