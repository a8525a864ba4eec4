// What this process may use of the machine: memory and processors after the limits the kernel puts
// on it (the control groups it runs in, its CPU affinity). Containers and `systemd-run -p` limits
// leave the physical figures untouched, so sizing from those alone overcommits. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quillmat::machine {

// The smaller of the physical memory and the memory limit of the process's control groups.
std::uint64_t usable_memory();

// The processors the process may run on, lowered to its control groups' CPU quota (rounded up).
unsigned usable_processors();

// Where the control-group file systems are mounted (normally /sys/fs/cgroup) and the text of
// /proc/self/cgroup; both given so tests can point at a made-up hierarchy.
struct CgroupView {
    std::filesystem::path mount;
    std::string_view self;
};

// The tightest memory limit on the process's group and the groups above it (v2 `memory.max`,
// v1 `memory/memory.limit_in_bytes`); nullopt when none is set.
std::optional<std::uint64_t> cgroup_memory_limit(const CgroupView& view);

// The tightest CPU quota, in processors (v2 `cpu.max`, v1 `cpu.cfs_quota_us` / `cpu.cfs_period_us`);
// nullopt when none is set.
std::optional<double> cgroup_cpu_limit(const CgroupView& view);

}  // namespace quillmat::machine
