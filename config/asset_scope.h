// The folders whose files the pages may load through the asset scheme. It only grows: folders
// are added (each with everything below it) while the program runs and never withdrawn.
// Safe to add from one thread while another checks.
#pragma once

#include <filesystem>
#include <mutex>
#include <vector>

namespace quillmat::config {

class AssetScope {
public:
    // Allows the folder and everything below it.
    void allow_directory(const std::filesystem::path& dir);

    // Whether the file, with every symbolic link resolved, lies below an allowed folder.
    // Relative paths are never allowed.
    bool allows(const std::filesystem::path& file) const;

    // Whether a path that is already resolved (absolute, no links, "." or "..", as the system
    // names an open file) lies below an allowed folder. Looks at nothing on the disk.
    bool contains(const std::filesystem::path& resolved) const;

    std::vector<std::filesystem::path> roots() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> roots_;  // resolved, as far as they exist
};

}  // namespace quillmat::config
