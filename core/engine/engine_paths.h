// The engine's path rules: the lock file, path components, the checks that keep tasks from
// feeding each other, and the listing that run now uses.
#pragma once

#include <sys/stat.h>

#include <climits>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/fileops.h"
#include "core/tasks/tasks.h"

namespace quillmat::engine {

// An open, exclusively locked engine.lock; closing it releases the lock.
class LockFile {
public:
    explicit LockFile(int fd) : fd_(fd) {}
    ~LockFile();
    LockFile(LockFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    void release();

private:
    int fd_;
};

// Creates the data folder if needed and takes the exclusive lock without waiting.
Result<LockFile> acquire_lock(const std::filesystem::path& data_dir);

// Components as text; an absolute path starts with a root element; "." and ".." are left out.
std::vector<std::string> path_components(const std::filesystem::path& path);

// The path when it starts with '/', else the current folder joined with it.
std::filesystem::path absolute_path(const std::filesystem::path& path);

// True when some component of the path is exactly one of the reserved folder names.
bool in_reserved_dir(const std::filesystem::path& path);

// True when the file name ends with the temporary suffix.
bool is_temp_file(const std::filesystem::path& path);

struct PathFinding {
    std::string message;
    std::vector<std::string> disabled;  // task names
};

// Checks A (output inside its own reserved folder), B (output covers another watch) and C
// (overlapping watches) over all tasks, in that order.
std::vector<PathFinding> check_task_paths(const std::vector<tasks::Task>& tasks);

// The longest path the system takes, in bytes, its closing zero included. A folder whose path
// reaches it can be neither listed nor watched, and every step of processing names its files by
// path: its pictures are not taken (nor those of any folder below it).
inline constexpr std::size_t PATH_LIMIT_BYTES = PATH_MAX;

// The WARN that names such a folder: said once for the first folder a listing or a watch meets
// beyond the limit, never for the folders below it, which are not gone into.
std::string beyond_path_limit(const std::filesystem::path& folder);

// The WARN that names a file whose own name takes its path beyond the limit, in a folder within it.
std::string file_beyond_path_limit(const std::filesystem::path& file);

// The status of `name` in `parent`, looked at through the parent's descriptor: for an entry whose
// own path the system refused as too long. Links are followed only when asked.
std::optional<struct stat> entry_in(const std::filesystem::path& parent, const std::filesystem::path& name,
                                    bool follow_links);

// A file a listing found, and the folder it found it in.
struct ListedFile {
    std::filesystem::path path;
    fileops::FileId folder;
};

// Every file below `folder` (reserved folders skipped at any depth, temporary files left out),
// depth first in listing order; links to folders are followed. Never fails; each folder beyond
// the path limit that no shorter path reaches, and each file whose name takes it there, is named
// in a WARN.
void collect_files(const std::filesystem::path& folder, std::vector<ListedFile>& out);
void collect_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out);

}  // namespace quillmat::engine
