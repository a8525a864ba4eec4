// Preallocation answered as a copy-on-write file system answers it (ZFS since 2.0): success, and a
// file of the asked length that holds no blocks. For a test program linked with
// -Wl,--wrap=posix_fallocate (see tests/core/CMakeLists.txt); include it in exactly one file of
// that program. Off unless a test holds a Scope, or the process was started with SPARSE_ENV set
// and not empty (so a test can hand it to the programs it starts); off, every call goes through
// unchanged.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

extern "C" int __real_posix_fallocate(int fd, off_t offset, off_t len);

namespace testsupport::sparse_fallocate {

inline constexpr const char* SPARSE_ENV = "BIRCH_SPARSE_FALLOCATE";

inline std::atomic<bool> on{false};
// Preallocations answered sparse so far, this process.
inline std::atomic<int> answered{0};

inline bool active() {
    static const bool from_env = [] {
        const char* value = std::getenv(SPARSE_ENV);
        return value && *value;
    }();
    return from_env || on.load();
}

// Answers preallocation sparse while it lives.
struct Scope {
    Scope() { on = true; }
    ~Scope() { on = false; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

}  // namespace testsupport::sparse_fallocate

extern "C" int __wrap_posix_fallocate(int fd, off_t offset, off_t len) {
    using namespace testsupport::sparse_fallocate;
    if (!active()) return __real_posix_fallocate(fd, offset, len);
    ++answered;
    // The length grows to cover the range; no block is allocated for it.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    if (st.st_size < offset + len && ::ftruncate(fd, offset + len) != 0) return errno;
    return 0;
}
