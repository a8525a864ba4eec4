/*
 * Tries the environment, the home folder and the working directory in turn, so the caller gets a
 * path even when the first two yield nothing.
 */
#include "core/base/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/base/utf8.h"

namespace quillmat {

namespace {

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no fixed limit, hence the fallback size.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    // A missing user entry also returns 0 but leaves result null, so both are checked. pw_dir
    // points into buf, so the path is copied out before returning.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        *result->pw_dir) {
        return std::filesystem::path(result->pw_dir);
    }
    return std::nullopt;
}

}  // namespace

std::filesystem::path data_dir() {
    if (const char* env = std::getenv("QUILL_MAT_DATA_DIR"); env && *env && utf8::is_valid(env)) {
        return std::filesystem::path(env);
    }
    // The companion command-line program shares this folder, so its place is fixed.
    if (auto home = home_dir()) return *home / "Library" / "Application Support" / "quill_mat";
    return std::filesystem::path(".") / "quill_mat";
}

}  // namespace quillmat
