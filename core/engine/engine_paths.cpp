/*
 * Gives the engine its single-instance lock, its checks on task folders and its listing of files
 * on disk. The lock is a kernel lock tied to an open descriptor, so it lasts as long as the
 * LockFile that owns that descriptor. The task checks compare paths purely as text, component by
 * component, and never touch the disk. The listing does the opposite: it walks the disk and knows
 * folders by device and inode, so links and differing spellings lead to one identity. One set of
 * seen identities serves the whole walk and then decides which folders beyond the path limit are
 * named.
 */
#include "core/engine/engine_paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/base/logging.h"
#include "core/base/reserved.h"
#include "core/base/unique_fd.h"
#include "core/base/utf8.h"

namespace quillmat::engine {

namespace fs = std::filesystem;

namespace {


// Only a component that begins with a brace is a wildcard; one with a brace further in is compared
// as text. Case is folded for ASCII letters, so "Photos" and "photos" count as the same folder.
bool components_match(const std::string& a, const std::string& b) {
    if (a.starts_with('{') || b.starts_with('{')) return true;  // a placeholder matches anything
    return utf8::ascii_lower(a) == utf8::ascii_lower(b);
}

// Symmetric: true when the paths are equal or either one lies above the other, because only the
// shared length is compared. {"/", "in"} and {"/", "in", "sub"} agree on the first two components
// and so nest. Without the empty check, a path with no components would nest with everything.
bool nest(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.empty() || b.empty()) return false;
    const auto n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!components_match(a[i], b[i])) return false;
    }
    return true;
}

}  // namespace

LockFile::~LockFile() { release(); }

// The lock already held is given up before the other one is taken over. The source is set to -1 so
// that its destructor does not close the descriptor that now belongs here.
LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// The -1 makes a second call, or the destructor after an explicit release, do nothing instead of
// closing a number the system may have reused.
void LockFile::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<LockFile> acquire_lock(const fs::path& data_dir) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return Error(ec.message());
    const auto path = data_dir / "engine.lock";
    // No O_TRUNC here: the lock is not held yet, and truncating would wipe the process id of a
    // running engine. O_CLOEXEC keeps programs started later from inheriting the descriptor and
    // holding the lock after the engine has gone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Error(fmt::format("Failed to open lock file: {}", path.string()), os_error(errno));
    // Owned from here on, so both error returns below close the descriptor.
    LockFile lock(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Copied at once, since later calls may overwrite errno.
        const int err = errno;
        if (err == EWOULDBLOCK) return Error(fmt::format("Engine is already running (lock held): {}", path.string()));
        return Error("Failed to acquire engine lock", os_error(err));
    }
    // Truncate first: a shorter process id must not leave digits of an older one behind.
    const auto pid = fmt::format("{}\n", ::getpid());
    // Best effort: the lock is what keeps a second engine out, so a failed write of the process id
    // does not fail the start.
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] auto n = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    return lock;
}

// "/data/./in/" gives "/", "data", "in"; the trailing slash yields an empty part, which is
// dropped. Keeping the root as a component stops "/in" from comparing equal to a relative "in".
std::vector<std::string> path_components(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path) {
        const auto& s = part.native();
        if (s == "." || s == ".." || s.empty()) continue;
        out.push_back(s == "/" ? std::string("/") : utf8::lossy(s));
    }
    return out;
}

// Joins only, without normalizing or resolving links. If the current folder cannot be read, the
// relative path comes back unchanged.
fs::path absolute_path(const fs::path& path) {
    if (!path.empty() && path.native().front() == '/') return path;
    std::error_code ec;
    const auto cwd = fs::current_path(ec);
    if (ec) return path;
    return cwd / path;
}

bool in_reserved_dir(const fs::path& path) {
    for (const auto& part : path) {
        if (part.native() == ORIGINALS_DIR || part.native() == FAILED_DIR) return true;
    }
    return false;
}

// A name that is not valid UTF-8 gives false whatever its ending, so false alone does not mean the
// listing would take the file.
bool is_temp_file(const fs::path& path) {
    const auto name = path.filename().native();
    return utf8::is_valid(name) && name.ends_with(TEMP_SUFFIX);
}

std::vector<PathFinding> check_task_paths(const std::vector<tasks::Task>& tasks) {
    std::vector<PathFinding> findings;
    std::vector<std::vector<std::string>> watch;
    std::vector<std::vector<std::string>> output;
    for (const auto& t : tasks) {
        watch.push_back(path_components(t.watch));
        output.push_back(path_components(t.output));
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const auto& w = watch[i];
        const auto& o = output[i];
        // The output must be strictly longer, which also guarantees that o[w.size()] exists. For
        // watch "/in" and output "/in/x/y", w.size() is 2 and the component examined is "x". The
        // comparison is exact here, without the case folding and placeholders of nest().
        if (o.size() > w.size() && std::equal(w.begin(), w.end(), o.begin())) {
            const auto& next = o[w.size()];
            if (next == ORIGINALS_DIR || next == FAILED_DIR) {
                findings.push_back({fmt::format("Task [{}]: output directory must not be inside the reserved watch "
                                                "directory \"{}\": {}",
                                                tasks[i].name, next, tasks[i].output.string()),
                                    {tasks[i].name}});
            }
        }
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        for (std::size_t j = 0; j < tasks.size(); ++j) {
            // A task's own output may nest with its own watch, so i == j is skipped. Both orders
            // of a pair are visited because the roles differ: two tasks that write into each
            // other's watch give two findings, each disabling the task whose output is at fault.
            if (i == j || !nest(output[i], watch[j])) continue;
            findings.push_back({fmt::format("Task [{}]: output directory {} covers the watch of task [{}] at {} "
                                            "(anti-recursion)",
                                            tasks[i].name, tasks[i].output.string(), tasks[j].name,
                                            tasks[j].watch.string()),
                                {tasks[i].name}});
        }
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        // nest() is symmetric, so starting at i + 1 reports each pair once; both tasks are
        // disabled.
        for (std::size_t j = i + 1; j < tasks.size(); ++j) {
            if (!nest(watch[i], watch[j])) continue;
            findings.push_back({fmt::format("Tasks [{}] and [{}] have overlapping watch directories: {}", tasks[i].name,
                                            tasks[j].name, tasks[i].watch.string()),
                                {tasks[i].name, tasks[j].name}});
        }
    }
    return findings;
}

std::string beyond_path_limit(const fs::path& folder) {
    return fmt::format("A folder's path is longer than the system allows ({} bytes), its pictures are not taken: {}",
                       PATH_LIMIT_BYTES, folder.string());
}

std::string file_beyond_path_limit(const fs::path& file) {
    return fmt::format("A file's path is longer than the system allows ({} bytes), it is not taken: {}",
                       PATH_LIMIT_BYTES, file.string());
}

// The path limit applies to the string handed to the call, so a lookup relative to the open parent
// passes only the short name. Empty when the parent cannot be opened or the entry cannot be looked
// up, as with a dangling link that is followed.
std::optional<struct stat> entry_in(const fs::path& parent, const fs::path& name, bool follow_links) {
    const UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!dir || ::fstatat(dir.get(), name.c_str(), &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return st;
}

namespace {

bool name_is_reserved(const fs::path& path) {
    const auto name = path.filename();
    return name.native() == ORIGINALS_DIR || name.native() == FAILED_DIR;
}

// The folders a listing found beyond the path limit: they are named once the whole tree has been
// looked through, and only those it did not reach by a shorter path (a link beyond the limit may
// lead back to a folder that is taken).
using Beyond = std::vector<std::pair<fileops::FileId, fs::path>>;

void collect(const fs::path& folder, fileops::FileId id, std::vector<ListedFile>& out,
             std::set<std::pair<dev_t, ino_t>>& seen, Beyond& beyond) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that cannot be opened adds nothing, and the walk goes on with its siblings.
    if (ec) return;
    while (auto path = tasks::next_entry_path(it)) {
        struct stat st {};
        if (::stat(path->c_str(), &st) != 0) {
            // errno is tested first, before another call can change it. Other failures, such as a
            // file that vanished or a dangling link, are passed over silently; a reserved folder
            // would be skipped anyway, so it earns no warning.
            if (errno != ENAMETOOLONG || name_is_reserved(*path)) continue;
            const auto entry = entry_in(folder, path->filename(), true);
            if (!entry) continue;
            if (S_ISDIR(entry->st_mode)) {
                beyond.emplace_back(fileops::FileId{entry->st_dev, entry->st_ino}, *path);
            } else if (S_ISREG(entry->st_mode) && utf8::is_valid(path->filename().native()) &&
                       !path->filename().native().ends_with(TEMP_SUFFIX)) {
                logging::log(logging::Level::warn, file_beyond_path_limit(*path));
            }
            continue;
        }
        const std::string name = path->filename().native();
        if (S_ISDIR(st.st_mode)) {
            if (name_is_reserved(*path)) continue;
            // Symbolic links to folders are followed; a folder seen before ends a cycle.
            if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
            collect(*path, {st.st_dev, st.st_ino}, out, seen, beyond);
        } else if (utf8::is_valid(name) && !name.ends_with(TEMP_SUFFIX)) {
            out.push_back({std::move(*path), id});
        }
    }
}

}  // namespace

// Appends to what `out` already holds, and leaves it as it was when the starting folder cannot be
// looked up. The start is marked as seen before the walk, so a link leading back to it is not
// followed.
void collect_files(const fs::path& folder, std::vector<ListedFile>& out) {
    std::set<std::pair<dev_t, ino_t>> seen;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return;
    seen.insert({st.st_dev, st.st_ino});
    Beyond beyond;
    collect(folder, {st.st_dev, st.st_ino}, out, seen, beyond);
    // Named once however many links lead to it; what lies below it cannot be reached.
    for (const auto& [found, path] : beyond) {
        // The insert fails for a folder the walk did enter by a shorter path, so this pass must
        // come after the walk has finished.
        if (seen.insert({found.dev, found.ino}).second) logging::log(logging::Level::warn, beyond_path_limit(path));
    }
}

void collect_files(const fs::path& folder, std::vector<fs::path>& out) {
    std::vector<ListedFile> listed;
    collect_files(folder, listed);
    for (auto& f : listed) out.push_back(std::move(f.path));
}

}  // namespace quillmat::engine
