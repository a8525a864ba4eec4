// The inotify instances this process holds and the watches in them, as the kernel counts them
// (/proc/self/fd and fdinfo), whatever the watcher believes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace testsupport {

struct InotifyUsage {
    std::size_t instances = 0;
    std::size_t watches = 0;
};

inline InotifyUsage inotify_usage() {
    InotifyUsage usage;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code lec;
        if (std::filesystem::read_symlink(entry.path(), lec) != "anon_inode:inotify" || lec) continue;
        ++usage.instances;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        for (std::string line; std::getline(info, line);) usage.watches += line.starts_with("inotify wd:");
    }
    return usage;
}

}  // namespace testsupport
