// Memory and processor limits read from a made-up control-group tree.
#include "core/base/machine.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace machine = quillmat::machine;

namespace {

constexpr std::uint64_t GIB = 1024ULL * 1024 * 1024;

// One made-up tree with the limits expected from it, where nullopt means that no limit applies.
struct Case {
    const char* name;
    const char* self;                                       // /proc/self/cgroup
    std::vector<std::pair<std::string, std::string>> files;  // below the mount
    std::optional<std::uint64_t> memory;
    std::optional<double> cpus;
};

TEST(Machine, LimitsComeFromTheTightestGroupOnTheWayUp) {
    // The smallest value between the named group and the root of the mount wins, for memory and
    // processors separately. In the second case the parent's 4294967296 bytes beat the child's 8
    // GiB, and its 1.5 processors apply because the child sets none.
    const std::vector<Case> cases = {
        {"v2 limits on the process's own group", "0::/user/app\n",
         {{"memory.max", "max\n"}, {"cpu.max", "max 100000\n"},
          {"user/app/memory.max", "8589934592\n"}, {"user/app/cpu.max", "400000 100000\n"}},
         8 * GIB, 4.0},
        {"v2 parent tighter than the child", "0::/user/app\n",
         {{"user/memory.max", "4294967296\n"}, {"user/app/memory.max", "8589934592\n"},
          {"user/cpu.max", "150000 100000\n"}, {"user/app/cpu.max", "max 100000\n"}},
         4 * GIB, 1.5},
        {"v2 without limits", "0::/user/app\n",
         {{"user/app/memory.max", "max\n"}, {"user/app/cpu.max", "max 100000\n"}}, std::nullopt, std::nullopt},
        {"v2 in a namespace: the named group is the mount's root", "0::/hidden/elsewhere\n",
         {{"memory.max", "2147483648\n"}, {"cpu.max", "200000 100000\n"}}, 2 * GIB, 2.0},
        {"v1 limits; an unlimited v1 value is no limit", "4:memory:/job\n3:cpu,cpuacct:/job\n0::/\n",
         {{"memory/memory.limit_in_bytes", "9223372036854771712\n"},
          {"memory/job/memory.limit_in_bytes", "3221225472\n"},
          {"cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n"}, {"cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
         3 * GIB, 2.5},
        {"v1 without limits", "4:memory:/job\n1:cpu:/job\n",
         {{"memory/job/memory.limit_in_bytes", "9223372036854771712\n"},
          {"cpu/job/cpu.cfs_quota_us", "-1\n"}, {"cpu/job/cpu.cfs_period_us", "100000\n"}},
         std::nullopt, std::nullopt},
        {"no control groups at all", "", {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // A mount of its own for each case, so that files of an earlier tree add no limit.
        testsupport::TempDir mount;
        for (const auto& [path, text] : c.files) testsupport::write_file(mount / path, text);
        const machine::CgroupView view{mount.path(), c.self};
        EXPECT_EQ(machine::cgroup_memory_limit(view), c.memory) << c.name;
        // The limit is quota divided by period: 150000 / 100000 gives 1.5. The word max, or a v1
        // quota of -1, means no limit. The expected quotients are exact in binary, so plain
        // equality works.
        EXPECT_EQ(machine::cgroup_cpu_limit(view), c.cpus) << c.name;
    }
}

TEST(Machine, ProcessorsFollowTheAffinity) {
    EXPECT_GT(machine::usable_memory(), 0u);
    // Pinned to one processor (as taskset does), one is what may be used, whatever the machine has.
    std::thread([] {
        cpu_set_t set;
        CPU_ZERO(&set);
        // A failure here leaves the lambda, so the search below does not run on the empty set.
        ASSERT_EQ(::sched_getaffinity(0, sizeof(set), &set), 0);
        // Takes the lowest processor already allowed, since a fixed number such as 0 may lie
        // outside the permitted set and the pinning would fail.
        int first = 0;
        while (!CPU_ISSET(first, &set)) ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        // Process id 0 means the calling thread, so the pin ends with this helper thread and the
        // main test thread keeps its own affinity.
        ASSERT_EQ(::sched_setaffinity(0, sizeof(set), &set), 0);
        EXPECT_EQ(machine::usable_processors(), 1u);
    }).join();
}

}  // namespace
