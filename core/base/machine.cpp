/*
 * Works out how much memory and how many processors this process may use, by lowering the
 * machine's own figures to its control-group limits. The text of /proc/self/cgroup is searched for
 * the process's group, once for the v2 hierarchy and once for the v1 controller. The folders from
 * the mount down to that group are then read, and the smallest limit wins. An empty optional means
 * "no limit" throughout, so a missing or unreadable file simply drops out of the comparison.
 */
#include "core/base/machine.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace quillmat::machine {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, which the parsers below turn into "no
// limit".
std::string read_small_file(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The whole text must be one unsigned number once trailing blanks and line feeds are gone. "max",
// "-1", an empty text and a number too large for 64 bits all give nullopt.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The group path that /proc/self/cgroup names for a v1 controller, or for the v2 hierarchy when
// `controller` is empty.
std::optional<std::string> group_of(std::string_view self, std::string_view controller) {
    std::istringstream lines{std::string(self)};
    for (std::string line; std::getline(lines, line);) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        // For "4:cpu,cpuacct:/a" the colons are at 1 and 13, so the list is "cpu,cpuacct" and the
        // group "/a". The v2 line "0::/a" has an empty list.
        const std::string_view list = std::string_view(line).substr(first + 1, second - first - 1);
        const std::string group = line.substr(second + 1);
        if (controller.empty()) {
            if (line.compare(0, first, "0") == 0 && list.empty()) return group;
            continue;
        }
        std::size_t start = 0;
        // Names are compared whole, so "cpu" does not match "cpuacct". The last name ends at the
        // list's end, and the step past it ends the loop.
        while (start <= list.size()) {
            const auto comma = std::min(list.find(',', start), list.size());
            if (list.substr(start, comma - start) == controller) return group;
            start = comma + 1;
        }
    }
    return std::nullopt;
}

// The smallest value `read` finds in the group's folder and every folder above it up to the
// mount. A namespaced container sees its own group as the mount's root, where the named path
// does not exist: then the root alone counts.
std::optional<double> tightest(const fs::path& root, const std::string& group,
                               const std::function<std::optional<double>(const fs::path&)>& read) {
    fs::path dir = root;
    std::vector<fs::path> chain{root};
    // The leading slash has to go, because appending an absolute part would replace the root.
    // Group "/a/b" gives three folders: root, root/a and root/a/b.
    for (const auto& part : fs::path(group).relative_path()) {
        dir /= part;
        chain.push_back(dir);
    }
    std::error_code ec;
    if (!fs::is_directory(chain.back(), ec)) chain.resize(1);
    std::optional<double> best;
    for (const auto& folder : chain) {
        const auto value = read(folder);
        if (value && (!best || *value < *best)) best = value;
    }
    return best;
}

std::optional<double> v2_memory(const fs::path& dir) {
    const auto value = parse_number(read_small_file(dir / "memory.max"));  // "max" when unlimited
    return value ? std::optional<double>(static_cast<double>(*value)) : std::nullopt;
}

// The cut at 2^62 lies far enough below the unlimited value to hold for every page size.
std::optional<double> v1_memory(const fs::path& dir) {
    const auto value = parse_number(read_small_file(dir / "memory.limit_in_bytes"));
    // No limit reads as the largest page-aligned signed 64-bit value.
    if (!value || *value >= (std::uint64_t{1} << 62)) return std::nullopt;
    return static_cast<double>(*value);
}

// The file holds quota and period on one line: "150000 100000" gives 1.5 processors, "max 100000"
// gives nullopt.
std::optional<double> v2_cpu(const fs::path& dir) {
    std::istringstream in(read_small_file(dir / "cpu.max"));
    std::string quota;
    std::string period;
    in >> quota >> period;
    const auto q = parse_number(quota);  // "max" when unlimited
    const auto p = parse_number(period);
    if (!q || !p || *p == 0) return std::nullopt;
    return static_cast<double>(*q) / static_cast<double>(*p);
}

std::optional<double> v1_cpu(const fs::path& dir) {
    // -1 when unlimited, which parses as no number.
    const auto q = parse_number(read_small_file(dir / "cpu.cfs_quota_us"));
    const auto p = parse_number(read_small_file(dir / "cpu.cfs_period_us"));
    if (!q || !p || *p == 0) return std::nullopt;
    return static_cast<double>(*q) / static_cast<double>(*p);
}

std::optional<double> smaller(std::optional<double> a, std::optional<double> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// The view only points into `self`, so the caller's string must outlive it.
CgroupView system_view(std::string& self) {
    self = read_small_file("/proc/self/cgroup");
    return {"/sys/fs/cgroup", self};
}

}  // namespace

// Both hierarchies are asked, since a system may mount v2 beside v1 controllers; the tighter
// answer counts.
std::optional<std::uint64_t> cgroup_memory_limit(const CgroupView& view) {
    std::optional<double> limit;
    if (const auto group = group_of(view.self, "")) limit = tightest(view.mount, *group, v2_memory);
    if (const auto group = group_of(view.self, "memory")) {
        limit = smaller(limit, tightest(view.mount / "memory", *group, v1_memory));
    }
    if (!limit) return std::nullopt;
    return static_cast<std::uint64_t>(*limit);
}

std::optional<double> cgroup_cpu_limit(const CgroupView& view) {
    std::optional<double> limit;
    if (const auto group = group_of(view.self, "")) limit = tightest(view.mount, *group, v2_cpu);
    if (const auto group = group_of(view.self, "cpu")) {
        // v1 mounts the cpu controller alone or joined with cpuacct, under either name.
        for (const char* name : {"cpu", "cpu,cpuacct", "cpuacct,cpu"}) {
            std::error_code ec;
            if (!fs::is_directory(view.mount / name, ec)) continue;
            limit = smaller(limit, tightest(view.mount / name, *group, v1_cpu));
            // The first folder that exists is enough.
            break;
        }
    }
    return limit;
}

std::uint64_t usable_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    // 0 stands for an unknown physical size; a control-group limit then decides alone, and without
    // one the caller gets 0.
    std::uint64_t memory =
        pages > 0 && page_size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) : 0;
    std::string self;
    if (const auto limit = cgroup_memory_limit(system_view(self)); limit && *limit > 0) {
        memory = memory == 0 ? *limit : std::min(memory, *limit);
    }
    return memory;
}

unsigned usable_processors() {
    unsigned count = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) count = static_cast<unsigned>(CPU_COUNT(&set));
    // The affinity call can fail, for instance when the kernel's mask is larger than cpu_set_t, so
    // the online count stands in.
    if (count == 0) {
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        count = online > 0 ? static_cast<unsigned>(online) : 1;
    }
    std::string self;
    if (const auto quota = cgroup_cpu_limit(system_view(self)); quota && *quota > 0) {
        // A quota of 1.5 allows two processors and one of 0.2 still allows one.
        count = std::min(count, static_cast<unsigned>(std::ceil(*quota)));
    }
    return std::max(1u, count);
}

}  // namespace quillmat::machine
