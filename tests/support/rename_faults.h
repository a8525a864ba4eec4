// Failures and deaths at chosen renames, links and removals, for a test program linked with
// -Wl,--wrap=renameat2,--wrap=renameat,--wrap=linkat,--wrap=unlinkat,--wrap=unlink (see tests/core/CMakeLists.txt). Include it
// in exactly one file of that program. With no hook set every call goes through unchanged.
#pragma once

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <functional>
#include <string_view>

extern "C" int __real_renameat2(int, const char*, int, const char*, unsigned);
extern "C" int __real_renameat(int, const char*, int, const char*);
extern "C" int __real_linkat(int, const char*, int, const char*, int);
extern "C" int __real_unlinkat(int, const char*, int);
extern "C" int __real_unlink(const char*);

namespace testsupport::rename_faults {

enum class Call { renameat2, renameat, linkat, unlinkat, unlink };

// One call: which, and from which name in which folder to which name in which folder (a removal
// names only the file it removes, as `from`: a name in `from_dir`, or a path for unlink).
struct Move {
    Call call;
    int from_dir;
    std::string_view from;
    int to_dir;
    std::string_view to;
    bool between_folders() const { return from_dir != to_dir; }
};

// Asked before each call: an errno value fails the call with it, 0 lets it through.
inline std::function<int(const Move&)> before;
// Told after each call that went through, with its result.
inline std::function<void(const Move&, int rc)> after;

inline int pass(const Move& move, const std::function<int()>& real) {
    if (before) {
        if (const int err = before(move)) {
            errno = err;
            return -1;
        }
    }
    const int rc = real();
    const int saved = errno;
    if (after) after(move, rc);
    errno = saved;
    return rc;
}

// Clears the hooks when the test ends.
struct Scope {
    ~Scope() {
        before = nullptr;
        after = nullptr;
    }
};

}  // namespace testsupport::rename_faults

extern "C" int __wrap_renameat2(int a, const char* from, int b, const char* to, unsigned flags) {
    using namespace testsupport::rename_faults;
    return pass({Call::renameat2, a, from, b, to}, [&] { return __real_renameat2(a, from, b, to, flags); });
}

extern "C" int __wrap_renameat(int a, const char* from, int b, const char* to) {
    using namespace testsupport::rename_faults;
    return pass({Call::renameat, a, from, b, to}, [&] { return __real_renameat(a, from, b, to); });
}

extern "C" int __wrap_linkat(int a, const char* from, int b, const char* to, int flags) {
    using namespace testsupport::rename_faults;
    return pass({Call::linkat, a, from, b, to}, [&] { return __real_linkat(a, from, b, to, flags); });
}

extern "C" int __wrap_unlinkat(int dir, const char* name, int flags) {
    using namespace testsupport::rename_faults;
    return pass({Call::unlinkat, dir, name, -1, {}}, [&] { return __real_unlinkat(dir, name, flags); });
}

extern "C" int __wrap_unlink(const char* path) {
    using namespace testsupport::rename_faults;
    return pass({Call::unlink, AT_FDCWD, path, -1, {}}, [&] { return __real_unlink(path); });
}
