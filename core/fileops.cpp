#include "core/fileops.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "core/reserved.h"
#include "core/utf8.h"
#include "core/unique_fd.h"

namespace quillmat::fileops {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::system_category().message(err); }

std::string as_text(const fs::path& p) { return utf8::lossy(p.native()); }

// Path components with repeated separators, a trailing separator and non-leading "." removed.
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    bool first = true;
    for (const auto& part : p) {
        const std::string& s = part.native();
        if (s.empty() || (s == "." && !first)) continue;
        out.push_back(s);
        first = false;
    }
    return out;
}

// The folder and final name of a path; nullopt when it has no name (root, empty, "..", ".").
std::optional<std::pair<fs::path, std::string>> split_name(const fs::path& p) {
    auto parts = components(p);
    if (parts.empty()) return std::nullopt;
    const std::string last = parts.back();
    if (last == "/" || last == "." || last == "..") return std::nullopt;
    parts.pop_back();
    fs::path parent;
    for (const auto& c : parts) parent /= c;
    return std::make_pair(parent, last);
}

// A file-name fragment no other writer is likely to pick; creation with O_EXCL settles the rest.
std::string private_token() {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    char buf[24];
    std::snprintf(buf, sizeof buf, "%d-%012llx", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(gen() & 0xFFFFFFFFFFFFULL));
    return buf;
}

// Creates a new, empty temporary file for `name` inside `folder`; returns its descriptor.
int create_private_temp(const fs::path& folder, const std::string& name, fs::path& tmp_out) {
    for (;;) {
        tmp_out = folder / (name + "." + private_token() + std::string(TEMP_SUFFIX));
        const int fd = ::open(tmp_out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
}

// Writes bytes into a fresh private temporary file in `folder`; returns its path or errno.
std::optional<fs::path> write_temp(const fs::path& folder, const std::string& name, std::string_view bytes,
                                   int& err) {
    fs::path tmp;
    const int fd = create_private_temp(folder, name, tmp);
    if (fd < 0) {
        err = errno;
        return std::nullopt;
    }
    bool ok = write_all(fd, bytes);
    err = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return std::nullopt;
    }
    return tmp;
}

struct NameParts {
    std::string stem;
    std::string suffix;  // "." + extension, or empty when the name has no extension
};

NameParts split_extension(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

constexpr std::uint64_t LAST_NUMBER = std::numeric_limits<std::uint32_t>::max() - 1ULL;

fs::path numbered(const fs::path& folder, const NameParts& parts, std::uint64_t n) {
    return folder / (parts.stem + "-" + std::to_string(n) + parts.suffix);
}

fs::path overflow_name(const fs::path& folder, const NameParts& parts) {
    return folder / (parts.stem + "-overflow" + parts.suffix);
}

bool taken(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Renames `from` to `to` unless `to` exists. 0 on success, else errno (EEXIST when taken).
int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS) return err;
    // File systems without the flag: a hard link claims the name just as atomically.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

// Moves `from` to `name` in `folder`, or to the first numbered variant nobody holds at that
// instant. Returns the path claimed, or errno of the first failure that is not a taken name.
std::optional<fs::path> claim_name(const fs::path& from, const fs::path& folder, const std::string& name,
                                   int& err) {
    err = rename_no_replace(from, folder / name);
    if (err == 0) return folder / name;
    if (err != EEXIST) return std::nullopt;
    const NameParts parts = split_extension(name);
    for (std::uint64_t n = 1; n <= LAST_NUMBER; ++n) {
        const fs::path candidate = numbered(folder, parts, n);
        err = rename_no_replace(from, candidate);
        if (err == 0) return candidate;
        if (err != EEXIST) return std::nullopt;
    }
    const fs::path last = overflow_name(folder, parts);
    err = rename_no_replace(from, last);
    if (err == 0) return last;
    return std::nullopt;
}

std::string lower(const std::string& text) {
    gchar* low = g_utf8_strdown(text.c_str(), static_cast<gssize>(text.size()));
    std::string out(low);
    g_free(low);
    return out;
}

}  // namespace

Status write_atomic(const fs::path& target, std::string_view bytes) {
    const auto split = split_name(target);
    if (!split) return Error("target has no file name");
    int err = 0;
    const auto tmp = write_temp(split->first, utf8::lossy(split->second), bytes, err);
    if (!tmp) return Error(os_error(err));
    if (::rename(tmp->c_str(), target.c_str()) != 0) {
        err = errno;
        ::unlink(tmp->c_str());
        return Error(os_error(err));
    }
    return {};
}

fs::path unique_path(const fs::path& folder, std::string_view name) {
    const std::string text = utf8::lossy(name);
    const fs::path first = folder / text;
    if (!taken(first)) return first;
    const NameParts parts = split_extension(text);
    for (std::uint64_t n = 1; n <= LAST_NUMBER; ++n) {
        fs::path candidate = numbered(folder, parts, n);
        if (!taken(candidate)) return candidate;
    }
    return overflow_name(folder, parts);
}

Result<fs::path> write_unique(const fs::path& folder, std::string_view name, std::string_view bytes) {
    const std::string text = utf8::lossy(name);
    int err = 0;
    const auto tmp = write_temp(folder, text, bytes, err);
    if (!tmp) return Error(os_error(err));
    auto placed = claim_name(*tmp, folder, text, err);
    if (!placed) {
        ::unlink(tmp->c_str());
        return Error(os_error(err));
    }
    return *placed;
}

Result<fs::path> move_to_reserved_dir(const fs::path& watch_dir, std::string_view reserved_name,
                                      const fs::path& file) {
    const fs::path folder = watch_dir / utf8::lossy(reserved_name);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Error("Failed to create reserved directory: " + folder.string(), ec.message());

    const auto split = split_name(file);
    const std::string name = split ? utf8::lossy(split->second) : std::string("unnamed");

    int err = 0;
    if (auto moved = claim_name(file, folder, name, err)) return *moved;
    if (err != EXDEV) return Error("Failed to move into " + folder.string(), os_error(err));

    // Another file system: copy under a private name, then claim the final name in one step.
    const fs::path tmp = folder / (name + "." + private_token() + std::string(TEMP_SUFFIX));
    fs::copy_file(file, tmp, fs::copy_options::none, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return Error("Failed to copy into " + folder.string(), ec.message());
    }
    auto placed = claim_name(tmp, folder, name, err);
    if (!placed) {
        ::unlink(tmp.c_str());
        return Error("Failed to copy into " + folder.string(), os_error(err));
    }
    if (::unlink(file.c_str()) != 0) {
        return Error("Failed to remove copied source file: " + file.string(), os_error(errno));
    }
    return *placed;
}

bool same_path_ignore_case(const fs::path& a, const fs::path& b) {
    if (components(a) == components(b)) return true;
    return lower(as_text(a)) == lower(as_text(b));
}

}  // namespace quillmat::fileops
