// Test helpers for folders nested past the system's path limit: a path that long cannot be named
// whole in a system call, so every folder and file here is reached one component at a time
// through descriptors. std::filesystem::remove_all (used by TempDir) takes such trees apart
// through descriptors as well.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/unique_fd.h"
#include "core/engine/engine_paths.h"

namespace testsupport {

// Opens the folder `path` (absolute, of any length), making missing folders on the way when
// `create`; an invalid descriptor when some component cannot be opened.
inline quillmat::UniqueFd open_deep(const std::filesystem::path& path, bool create) {
    quillmat::UniqueFd fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const auto& component : path.relative_path()) {
        if (component.empty()) continue;
        if (create) ::mkdirat(fd.get(), component.c_str(), 0755);
        fd = quillmat::UniqueFd(::openat(fd.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) break;
    }
    return fd;
}

// Writes `text` to `file`, however long its path, making its folders as needed.
inline void write_deep(const std::filesystem::path& file, const std::string& text) {
    const auto dir = open_deep(file.parent_path(), true);
    quillmat::UniqueFd out(::openat(dir.get(), file.filename().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out || !quillmat::write_all(out.get(), text)) throw std::runtime_error("cannot write " + file.filename().string());
}

inline bool exists_deep(const std::filesystem::path& file) {
    const auto dir = open_deep(file.parent_path(), false);
    struct stat st {};
    return dir && ::fstatat(dir.get(), file.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Folders nested below `top`, each name 200 bytes long, the first one as long as it takes for
// the paths of the chain to end at the same lengths wherever `top` is: folder i (from 0) ends
// FIRST_FOLDER_END + 201 * i bytes into its path. So the same folders lie within the system's
// limit (the deepest of them with room for a short file name) on every machine.
class DeepChain {
public:
    static constexpr std::size_t FIRST_FOLDER_END = 250;
    static constexpr std::size_t NAME_BYTES = 200;

    DeepChain(const std::filesystem::path& top, std::size_t levels) {
        const std::size_t top_bytes = top.native().size();
        if (top_bytes + 2 >= FIRST_FOLDER_END) throw std::runtime_error("the temporary folder's path is too long");
        std::filesystem::path folder = top / std::string(FIRST_FOLDER_END - top_bytes - 1, 'a');
        for (std::size_t i = 0; i < levels; ++i) {
            folders_.push_back(folder);
            folder /= std::string(NAME_BYTES, static_cast<char>('b' + i % 20));
        }
        if (!open_deep(folders_.back(), true)) throw std::runtime_error("cannot make the chain of folders");
    }

    const std::filesystem::path& operator[](std::size_t i) const { return folders_.at(i); }
    std::size_t size() const { return folders_.size(); }

    // The first folder whose own path the system refuses.
    std::size_t first_beyond() const {
        std::size_t i = 0;
        while (i < folders_.size() && folders_[i].native().size() < quillmat::engine::PATH_LIMIT_BYTES) ++i;
        return i;
    }

private:
    std::vector<std::filesystem::path> folders_;
};

}  // namespace testsupport
