// The calls by which the program names, syncs and records files, seen from the disk's side, for a
// test program linked with
// -Wl,--wrap=openat,--wrap=mkdirat,--wrap=renameat2,--wrap=renameat,--wrap=linkat,--wrap=fpathconf,
// --wrap=fsync,--wrap=fdatasync,--wrap=sqlite3_step (see tests/engine/CMakeLists.txt). Include it
// in exactly one file of that program. Only the program's own calls are seen, not those made
// inside shared libraries (std::filesystem's among them). Three things it can do:
// - a file system whose longest name is not the one it reports (FAT and exFAT store 255 UTF-16
//   units and are reported as taking 1,530 bytes; AFFS and minix take 30 or 14): names longer than
//   `longest` bytes are refused with ENAMETOOLONG as they are created, and fpathconf answers
//   `reported` for the longest name;
// - a journal of every folder made, sync, rename and history row, in the order they were asked for;
// - a disk that refuses to sync (EIO, as a card pulled out or a failing disk answers): the data of
//   files, or folders, whose path lies below a given folder.
// Off, every call goes through unchanged. The settings can also come from the environment
// (NAME_LIMIT_ENV, "<longest>:<reported>"), so a test can hand them to a program it starts.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <sqlite3.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

extern "C" int __real_openat(int, const char*, int, ...);
extern "C" int __real_mkdirat(int, const char*, mode_t);
extern "C" int __real_renameat2(int, const char*, int, const char*, unsigned);
extern "C" int __real_renameat(int, const char*, int, const char*);
extern "C" int __real_linkat(int, const char*, int, const char*, int);
extern "C" long __real_fpathconf(int, int);
extern "C" int __real_fsync(int);
extern "C" int __real_fdatasync(int);
extern "C" int __real_sqlite3_step(sqlite3_stmt*);

namespace testsupport::disk_calls {

inline constexpr const char* NAME_LIMIT_ENV = "BIRCH_NAME_LIMIT";

inline std::atomic<std::size_t> longest{0};  // 0: names are not limited here
inline std::atomic<long> reported{0};
// Names refused so far, this process: a loop that never stops asking shows here.
inline std::atomic<long> refused{0};

inline void limit_from_env() {
    const char* value = std::getenv(NAME_LIMIT_ENV);
    if (!value || !*value) return;
    char* end = nullptr;
    longest = std::strtoul(value, &end, 10);
    if (end && *end == ':') reported = std::strtol(end + 1, nullptr, 10);
}

// Names are limited while it lives.
struct NameLimit {
    NameLimit(std::size_t longest_name, long reported_name) {
        longest = longest_name;
        reported = reported_name;
    }
    ~NameLimit() {
        longest = 0;
        reported = 0;
    }
    NameLimit(const NameLimit&) = delete;
    NameLimit& operator=(const NameLimit&) = delete;
};

enum class Kind { folder_made, data_sync, folder_sync, rename, row };

// One call. `path` is the folder made, the file or folder synced, the name a rename gave (with
// `from`, the name it took it from), or for a row its statement with the values bound.
struct Call {
    Kind kind;
    std::string path;
    std::string from;
};

inline std::atomic<bool> journal_on{false};
inline std::mutex journal_mutex;
inline std::vector<Call> journal;

// Keeps the journal while it lives; what it holds then stays readable until the next Journal.
struct Journal {
    Journal() {
        std::lock_guard lock(journal_mutex);
        journal.clear();
        journal_on = true;
    }
    ~Journal() { journal_on = false; }
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    std::vector<Call> calls() const {
        std::lock_guard lock(journal_mutex);
        return journal;
    }
};

inline std::string path_of_fd(int fd) {
    char buf[PATH_MAX + 1] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const auto n = ::readlink(link.c_str(), buf, PATH_MAX);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

inline std::string path_at(int dir, const char* name) {
    if (name && name[0] == '/') return name;
    return (dir == AT_FDCWD ? std::string(".") : path_of_fd(dir)) + "/" + name;
}

inline void note(Call call) {
    if (!journal_on) return;
    std::lock_guard lock(journal_mutex);
    journal.push_back(std::move(call));
}

inline bool too_long(const char* path) {
    const std::size_t limit = longest;
    if (limit == 0 || !path) return false;
    const char* slash = std::strrchr(path, '/');
    const std::size_t name = std::strlen(slash ? slash + 1 : path);
    if (name <= limit) return false;
    ++refused;
    errno = ENAMETOOLONG;
    return true;
}

inline std::mutex refusal_mutex;
inline std::string refused_below;  // empty: every sync goes through
inline Kind refused_kind = Kind::data_sync;

// The disk refuses to sync files (`Kind::data_sync`) or folders (`Kind::folder_sync`) below
// `folder` while it lives.
struct RefuseSyncs {
    RefuseSyncs(Kind kind, const std::string& folder) {
        std::lock_guard lock(refusal_mutex);
        refused_kind = kind;
        refused_below = folder;
        while (refused_below.size() > 1 && refused_below.back() == '/') refused_below.pop_back();
    }
    ~RefuseSyncs() {
        std::lock_guard lock(refusal_mutex);
        refused_below.clear();
    }
    RefuseSyncs(const RefuseSyncs&) = delete;
    RefuseSyncs& operator=(const RefuseSyncs&) = delete;
};

// Notes the sync of `fd`; false, with errno set, when the disk refuses it.
inline bool sync_allowed(int fd) {
    struct stat st {};
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    const Kind kind = folder ? Kind::folder_sync : Kind::data_sync;
    const std::string path = path_of_fd(fd);
    note({kind, path, {}});
    std::lock_guard lock(refusal_mutex);
    if (refused_below.empty() || kind != refused_kind || !path.starts_with(refused_below + "/")) return true;
    errno = EIO;
    return false;
}

}  // namespace testsupport::disk_calls

extern "C" int __wrap_openat(int dir, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if ((flags & O_CREAT) && testsupport::disk_calls::too_long(path)) return -1;
    return __real_openat(dir, path, flags, mode);
}

extern "C" int __wrap_mkdirat(int dir, const char* path, mode_t mode) {
    using namespace testsupport::disk_calls;
    if (too_long(path)) return -1;
    const int rc = __real_mkdirat(dir, path, mode);
    if (rc == 0) note({Kind::folder_made, path_at(dir, path), {}});
    return rc;
}

extern "C" int __wrap_renameat2(int a, const char* from, int b, const char* to, unsigned flags) {
    using namespace testsupport::disk_calls;
    if (too_long(to)) return -1;
    const int rc = __real_renameat2(a, from, b, to, flags);
    if (rc == 0) note({Kind::rename, path_at(b, to), path_at(a, from)});
    return rc;
}

extern "C" int __wrap_renameat(int a, const char* from, int b, const char* to) {
    using namespace testsupport::disk_calls;
    if (too_long(to)) return -1;
    const int rc = __real_renameat(a, from, b, to);
    if (rc == 0) note({Kind::rename, path_at(b, to), path_at(a, from)});
    return rc;
}

extern "C" int __wrap_linkat(int a, const char* from, int b, const char* to, int flags) {
    using namespace testsupport::disk_calls;
    if (too_long(to)) return -1;
    const int rc = __real_linkat(a, from, b, to, flags);
    if (rc == 0) note({Kind::rename, path_at(b, to), path_at(a, from)});
    return rc;
}

extern "C" long __wrap_fpathconf(int fd, int name) {
    const long reported = testsupport::disk_calls::reported;
    if (name == _PC_NAME_MAX && reported > 0) return reported;
    return __real_fpathconf(fd, name);
}

extern "C" int __wrap_fsync(int fd) {
    if (!testsupport::disk_calls::sync_allowed(fd)) return -1;
    return __real_fsync(fd);
}

extern "C" int __wrap_fdatasync(int fd) {
    if (!testsupport::disk_calls::sync_allowed(fd)) return -1;
    return __real_fdatasync(fd);
}

extern "C" int __wrap_sqlite3_step(sqlite3_stmt* stmt) {
    using namespace testsupport::disk_calls;
    const char* sql = sqlite3_sql(stmt);
    if (journal_on && sql && std::string_view(sql).starts_with("INSERT INTO history")) {
        // The statement with its values: the row's source is among them.
        char* expanded = sqlite3_expanded_sql(stmt);
        note({Kind::row, expanded ? expanded : sql, {}});
        sqlite3_free(expanded);
    }
    return __real_sqlite3_step(stmt);
}
