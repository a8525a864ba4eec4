#include "core/base/fileops.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/base/logging.h"
#include "core/base/reserved.h"
#include "core/base/utf8.h"
#include "core/base/unique_fd.h"

namespace quillmat::fileops {

namespace fs = std::filesystem;

FilePin pin_from(const struct stat& st) {
    return FilePin{{st.st_dev, st.st_ino},
                   static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

namespace {

constexpr std::size_t MACHINE_TAG_LENGTH = 12;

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

// A short, stable name for this machine, so temporary files in a folder that two machines share
// can be told apart: the system's machine id, else a digest of the host name.
std::string read_machine_tag() {
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::string id;
        if (FILE* f = std::fopen(file, "re")) {
            char buf[64] = {};
            if (std::fgets(buf, sizeof buf, f)) id = buf;
            std::fclose(f);
        }
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
        if (id.size() >= MACHINE_TAG_LENGTH &&
            std::all_of(id.begin(), id.begin() + MACHINE_TAG_LENGTH, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(static_cast<unsigned char>(c)); })) {
            return id.substr(0, MACHINE_TAG_LENGTH);
        }
    }
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // FNV-1a: stable across runs and builds, unlike std::hash.
    std::uint64_t h = 14695981039346656037ULL;
    for (const char* c = host; *c; ++c) h = (h ^ static_cast<unsigned char>(*c)) * 1099511628211ULL;
    char buf[24];
    std::snprintf(buf, sizeof buf, "%012llx", static_cast<unsigned long long>(h & 0xFFFFFFFFFFFFULL));
    return buf;
}

// A file-name fragment no other writer is likely to pick; creation with O_EXCL settles the rest.
std::string private_token() {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    char buf[24];
    std::snprintf(buf, sizeof buf, "%d-%012llx", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(gen() & 0xFFFFFFFFFFFFULL));
    return std::string(machine_tag()) + "-" + buf;
}

// The longest file name the file system of the folder `dir_fd` takes, in bytes.
std::size_t name_max(int dir_fd) {
    const long max = ::fpathconf(dir_fd, _PC_NAME_MAX);
    return max > 0 ? static_cast<std::size_t>(max) : NAME_MAX;
}

// `name` followed by `tail`, keeping only as much of `name` as lets the whole fit in `limit`
// bytes. A name near the limit (about 70 Chinese or Japanese characters reach it) still gets a
// private name beside it: the tail, which says whose the file is, stays whole, and the cut falls
// between characters, since a name that is not UTF-8 would no longer be known as temporary.
std::string fitted(std::string_view name, std::string_view tail, std::size_t limit) {
    if (name.size() + tail.size() <= limit) return std::string(name).append(tail);
    std::size_t keep = limit > tail.size() ? limit - tail.size() : 0;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return std::string(name.substr(0, keep)).append(tail);
}

std::string temp_tail() { return "." + private_token() + std::string(TEMP_SUFFIX); }

// The limit to fit a private name into after the file system refused `tried` (of which `tail`
// bytes are the tail) as too long, or none when nothing of the name is left to cut. The longest
// name the folder's file system reports comes first, then the 255 bytes most take, then half of
// what was kept each time: a disk may report more than it stores (Linux reports 1,530 bytes for
// FAT and exFAT, which store 255 UTF-16 units). Asked of the file system only after a refusal,
// so that the usual write costs no more than the creation itself.
std::optional<std::size_t> shorter_limit(int dir_fd, std::size_t tried, std::size_t tail) {
    const std::size_t kept = tried > tail ? tried - tail : 0;
    if (kept == 0) return std::nullopt;
    const std::size_t reported = name_max(dir_fd);
    if (tried > reported) return reported;
    if (tried > NAME_MAX) return NAME_MAX;
    return tail + kept / 2;
}

// Creates a new, empty temporary file for `name` inside the folder `dir_fd`; returns its
// descriptor. Exclusive creation never opens someone else's file or follows a planted link.
// Fails with ENAMETOOLONG when not even the tail of a private name fits the file system.
UniqueFd create_private_temp(int dir_fd, const std::string& name, std::string& tmp_out, mode_t mode = 0666) {
    std::size_t limit = std::numeric_limits<std::size_t>::max();
    for (;;) {
        const std::string tail = temp_tail();
        tmp_out = fitted(name, tail, limit);
        UniqueFd fd(::openat(dir_fd, tmp_out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd) return fd;
        const int err = errno;
        if (err == ENAMETOOLONG) {
            if (const auto next = shorter_limit(dir_fd, tmp_out.size(), tail.size())) {
                limit = *next;
                continue;
            }
        }
        errno = err;
        if (err != EEXIST) return fd;
    }
}

// How writing a private temporary file ended: its name, or errno and whether it was the flush
// to the disk that failed.
struct TempWrite {
    std::optional<std::string> name;
    int err = 0;
    bool syncing = false;
};

// Why a file for `name` could not be written in `dir`. A name too long is named, since the
// system's words do not say which: here no private name for it fitted the file system. So is a
// file the disk would not keep: its private name is gone with it, so the error names the one it
// was to take.
Error write_error(const Dir& dir, std::string_view name, int err, bool syncing = false) {
    if (syncing) return Error(fmt::format("Failed to write {} to the disk", (dir.path / name).string()), os_error(err));
    if (err == ENAMETOOLONG) return Error((dir.path / name).string() + ": " + os_error(err));
    return Error(os_error(err));
}

Error write_error(const Dir& dir, std::string_view name, const TempWrite& written) {
    return write_error(dir, name, written.err, written.syncing);
}

// Flushes the data of the open file `fd` to the disk, so that a name given to it afterwards
// never outlives a power cut over an empty or short file.
bool sync_data(int fd) { return ::fdatasync(fd) == 0; }

// Closes a temporary file once it is written (`ok` says whether the writing went well, errno
// holds why not, `syncing` whether it was the flush that failed) and hands back its name; when
// the writing or the close failed, the file goes, so no half-written temporary is left beside
// the user's files.
TempWrite finish_temp(UniqueFd fd, int dir_fd, std::string tmp, bool ok, bool syncing) {
    TempWrite out{std::nullopt, ok ? 0 : errno, !ok && syncing};
    if (::close(fd.release()) != 0 && ok) {
        ok = false;
        out.err = errno;
    }
    if (!ok) {
        ::unlinkat(dir_fd, tmp.c_str(), 0);
        return out;
    }
    out.name = std::move(tmp);
    return out;
}

// Writes bytes into a fresh private temporary file in `dir_fd`, on the disk before it is closed
// when `durable`.
TempWrite write_temp_at(int dir_fd, const std::string& name, std::string_view bytes, bool durable = false) {
    std::string tmp;
    UniqueFd fd = create_private_temp(dir_fd, name, tmp);
    if (!fd) return {std::nullopt, errno, false};
    if (!write_all(fd.get(), bytes)) return finish_temp(std::move(fd), dir_fd, std::move(tmp), false, false);
    const bool synced = !durable || sync_data(fd.get());
    return finish_temp(std::move(fd), dir_fd, std::move(tmp), synced, true);
}

UniqueFd open_dir(int at, const char* name, bool follow) {
    return UniqueFd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
}

// Why `name` in `at` could not be opened as a folder, in words a user can act on.
std::string not_a_folder(int at, const std::string& name, const fs::path& shown, int err) {
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return shown.string() + " is a symbolic link, not a real directory";
        if (!S_ISDIR(st.st_mode)) return shown.string() + " is not a directory";
    }
    return shown.string() + ": " + os_error(err);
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

// Where a claim puts the file, and whom it tells of its steps.
struct ClaimTarget {
    const Dir& dir;
    const ClaimSteps& steps;
};

// Renames `from` to `to` unless `to` exists. 0 on success, else errno (EEXIST when taken).
int rename_no_replace(int from_dir, const std::string& from, const ClaimTarget& target, const std::string& to) {
    const int to_dir = target.dir.fd.get();
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS) return err;
    // File systems without the flag: a hard link claims the name just as atomically.
    if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) == 0) {
        ::unlinkat(from_dir, from.c_str(), 0);
        return 0;
    }
    err = errno;
    if (err == EEXIST) return err;
    // Nor hard links (many FUSE and network file systems): an empty file created exclusively
    // holds the name, and a plain rename then puts the file over our own placeholder.
    UniqueFd placeholder(::openat(to_dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!placeholder) return errno;
    if (target.steps.holding) {
        struct stat st {};
        if (::fstat(placeholder.get(), &st) == 0) target.steps.holding(target.dir, to, pin_from(st));
    }
    placeholder.reset();
    if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0) return 0;
    err = errno;
    ::unlinkat(to_dir, to.c_str(), 0);
    return err;
}

// How a claim ended: the name it claimed, or errno of the first failure that is not a taken name
// and the name that failed.
struct Claim {
    std::optional<std::string> claimed;
    int err = 0;
    std::string tried;

    // The failure; a name longer than the file system takes is named, since the system's own
    // words do not say which name was too long (a numbered variant may be, where its name was not).
    Error error(const Dir& dir) const {
        if (err == ENAMETOOLONG) return Error((dir.path / tried).string() + ": " + os_error(err));
        return Error(os_error(err));
    }
};

// Moves `from` to `name` in the target folder, or to the first numbered variant nobody holds at
// that instant.
Claim claim_name(int from_dir, const std::string& from, const ClaimTarget& target, const std::string& name) {
    const auto attempt = [&](std::string candidate) {
        const int err = rename_no_replace(from_dir, from, target, candidate);
        return err == 0 ? Claim{std::move(candidate), 0, {}} : Claim{std::nullopt, err, std::move(candidate)};
    };
    auto claim = attempt(name);
    if (claim.err != EEXIST) return claim;
    const NameParts parts = split_extension(name);
    for (std::uint64_t n = 1; n <= LAST_NUMBER; ++n) {
        claim = attempt(parts.stem + "-" + std::to_string(n) + parts.suffix);
        if (claim.err != EEXIST) return claim;
    }
    return attempt(parts.stem + "-overflow" + parts.suffix);
}

// Flushes the data of `name` in `dir_fd` to the disk; 0 or errno.
int sync_file(int dir_fd, const std::string& name) {
    UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno;
    return sync_data(fd.get()) ? 0 : errno;
}

bool same_disk(const Dir& a, const Dir& b) {
    struct stat sa {};
    struct stat sb {};
    return ::fstat(a.fd.get(), &sa) == 0 && ::fstat(b.fd.get(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// Tells `steps` which file (`name` in `dir_fd`) is about to take `wanted` in `to`.
void announce(const ClaimSteps& steps, const Dir& to, int dir_fd, const std::string& name, const std::string& wanted) {
    if (!steps.placing) return;
    if (const auto pin = pin_at(dir_fd, name)) steps.placing(to, wanted, *pin);
}

// Copies the contents and permission bits of `from` into a new temporary file in `to_dir` (on
// the disk when `durable`).
TempWrite copy_to_temp(int from_dir, const std::string& from, int to_dir, const std::string& name, bool durable) {
    UniqueFd in(::openat(from_dir, from.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0) return {std::nullopt, errno, false};
    std::string tmp;
    UniqueFd out = create_private_temp(to_dir, name, tmp);
    if (!out) return {std::nullopt, errno, false};
    bool ok = true;
    char buf[1 << 16];
    for (;;) {
        const auto n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (!write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)))) {
            ok = false;
            break;
        }
    }
    if (ok) ok = ::fchmod(out.get(), st.st_mode & 07777) == 0;
    if (!ok) return finish_temp(std::move(out), to_dir, std::move(tmp), false, false);
    const bool synced = !durable || sync_data(out.get());
    return finish_temp(std::move(out), to_dir, std::move(tmp), synced, true);
}

// The writer's process id in a name made by `create_private_temp` on this machine; none for names of other
// machines, of older versions that did not say which machine wrote them, and of anyone else.
std::optional<pid_t> temp_owner(const std::string& name) {
    if (!name.ends_with(TEMP_SUFFIX)) return std::nullopt;
    const std::string body = name.substr(0, name.size() - TEMP_SUFFIX.size());
    const auto dot = body.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    const std::string token = body.substr(dot + 1);
    const std::string machine = std::string(machine_tag()) + "-";
    if (!token.starts_with(machine)) return std::nullopt;
    const std::string rest = token.substr(machine.size());
    const auto dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || rest.size() - dash - 1 != 12 || dash > 9) return std::nullopt;
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto is_hex = [&](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); };
    if (!std::all_of(rest.begin(), rest.begin() + static_cast<long>(dash), is_digit)) return std::nullopt;
    if (!std::all_of(rest.begin() + static_cast<long>(dash) + 1, rest.end(), is_hex)) return std::nullopt;
    const long pid = std::stol(rest.substr(0, dash));
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

std::size_t remove_stale_below(int dir_fd, bool recursive) {
    // fdopendir takes the descriptor over; the duplicate keeps ours for unlinkat and openat.
    const int listing_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) return 0;
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        ::close(listing_fd);
        return 0;
    }
    std::vector<std::string> folders;
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (recursive || name == ORIGINALS_DIR || name == FAILED_DIR) folders.push_back(name);
        } else if (S_ISREG(st.st_mode)) {
            const auto owner = temp_owner(name);
            if (owner && !process_alive(*owner) && ::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
        }
    }
    ::closedir(listing);
    for (const auto& name : folders) {
        if (UniqueFd sub = open_dir(dir_fd, name.c_str(), false)) removed += remove_stale_below(sub.get(), recursive);
    }
    return removed;
}

std::string lower(const std::string& text) {
    gchar* low = g_utf8_strdown(text.c_str(), static_cast<gssize>(text.size()));
    std::string out(low);
    g_free(low);
    return out;
}

}  // namespace

namespace {

// Judges the file set aside as `aside` in `dir_fd` (`folder` for messages): it goes when `ours`
// accepts it, else it goes back under `name`, never over a file that took the name meanwhile.
Removed judge_aside(int dir_fd, const fs::path& folder, const std::string& aside, const std::string& name,
                    const std::function<bool(const struct stat&)>& ours) {
    struct stat st {};
    if (::fstatat(dir_fd, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Removed{Removal::absent, {}} : Removed{Removal::failed, os_error(errno)};
    }
    const bool mine = ours(st);
    if (mine) {
        if (::unlinkat(dir_fd, aside.c_str(), 0) == 0) return {Removal::removed, {}};
    }
    const int err = errno;
    bool back = ::renameat2(dir_fd, aside.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) == 0;
    if (!back && (errno == EINVAL || errno == ENOSYS)) {
        back = ::linkat(dir_fd, aside.c_str(), dir_fd, name.c_str(), 0) == 0;
        if (back) ::unlinkat(dir_fd, aside.c_str(), 0);
    }
    if (!back) {
        logging::log(logging::Level::warn,
                     fmt::format("A file could not go back under its name, another took it meanwhile; it is kept as {}",
                                 (folder / aside).string()));
    }
    return mine ? Removed{Removal::failed, os_error(err)} : Removed{Removal::not_ours, {}};
}

}  // namespace

Removed remove_if(const fs::path& path, const std::function<bool(const struct stat&)>& ours,
                  const std::function<bool(const std::string& aside)>& setting_aside) {
    const auto split = split_name(path);
    if (!split) return {Removal::failed, "the path has no file name"};
    const fs::path folder = split->first.empty() ? fs::path(".") : split->first;
    UniqueFd dir = open_dir(AT_FDCWD, folder.c_str(), true);
    if (!dir) return errno == ENOENT ? Removed{Removal::absent, {}} : Removed{Removal::failed, os_error(errno)};
    const std::string& name = split->second;
    // Not a name the sweep of stale temporary files takes for its own: should this process die
    // before the file is judged, a file of the user's is not removed by the next start either.
    // Rare enough to ask the file system for its longest name every time; a disk that takes less
    // than it reports gets shorter names until one fits, each noted before it is used.
    const std::string tail = ".removing-" + private_token() + std::string(TEMP_SUFFIX);
    std::size_t limit = name_max(dir.get());
    for (;;) {
        const std::string aside = fitted(name, tail, limit);
        if (setting_aside && !setting_aside(aside)) {
            return {Removal::failed, "where the file is set aside could not be noted"};
        }
        if (::renameat(dir.get(), name.c_str(), dir.get(), aside.c_str()) == 0) {
            return judge_aside(dir.get(), folder, aside, name, ours);
        }
        const int err = errno;
        if (err == ENAMETOOLONG) {
            if (const auto next = shorter_limit(dir.get(), aside.size(), tail.size())) {
                limit = *next;
                continue;
            }
        }
        return err == ENOENT ? Removed{Removal::absent, {}} : Removed{Removal::failed, os_error(err)};
    }
}

Removed finish_removal(const fs::path& folder, const std::string& aside, const std::string& name,
                       const std::function<bool(const struct stat&)>& ours) {
    UniqueFd dir = open_dir(AT_FDCWD, folder.c_str(), true);
    if (!dir) return errno == ENOENT ? Removed{Removal::absent, {}} : Removed{Removal::failed, os_error(errno)};
    return judge_aside(dir.get(), folder, aside, name, ours);
}

bool is_claimed_variant(std::string_view name, std::string_view wanted) {
    if (name == wanted) return true;
    const NameParts parts = split_extension(std::string(wanted));
    if (!name.starts_with(parts.stem + "-") || !name.ends_with(parts.suffix)) return false;
    const auto middle = name.substr(parts.stem.size() + 1, name.size() - parts.stem.size() - 1 - parts.suffix.size());
    if (middle == "overflow") return true;
    return !middle.empty() && middle.size() <= 10 && middle.front() != '0' &&
           std::all_of(middle.begin(), middle.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<FilePin> pin_at(int dir_fd, const std::string& name, bool follow_links) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return pin_from(st);
}

std::optional<FilePin> pin_of(const fs::path& path, bool follow_links) {
    return pin_at(AT_FDCWD, path.native(), follow_links);
}

std::string_view machine_tag() {
    static const std::string tag = read_machine_tag();
    return tag;
}

namespace {

// Makes the folder `name` in `parent`, found missing a moment ago. Its name lives in the parent's
// data (on FAT and exFAT nowhere else), so the parent is synced before anything goes into the new
// folder: a power cut cannot then take the folder from under a file whose row says it is done.
// A folder that another writer made meanwhile is synced all the same, since nothing says that
// writer has got that far.
Status make_in(const Dir& parent, const std::string& name) {
    if (::mkdirat(parent.fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        return Error((parent.path / name).string() + ": " + os_error(errno));
    }
    return sync_folder(parent);
}

// Opens the folder `path` as the user named it (links included), making it and any missing
// folder above it first.
Result<Dir> open_or_make(const fs::path& path) {
    Dir dir{open_dir(AT_FDCWD, path.c_str(), true), path};
    if (dir.fd || errno != ENOENT) {
        if (!dir.fd) return Error(path.string() + ": " + os_error(errno));
        return dir;
    }
    const auto split = split_name(path);
    if (!split) return Error(path.string() + ": " + os_error(ENOENT));
    auto parent = open_or_make(split->first.empty() ? fs::path(".") : split->first);
    if (!parent) return parent;
    if (auto made = make_in(*parent, split->second); !made) return std::move(made).error();
    dir.fd = open_dir(parent->fd.get(), split->second.c_str(), true);
    if (!dir.fd) return Error(path.string() + ": " + os_error(errno));
    return dir;
}

}  // namespace

Status make_folders(const fs::path& path) {
    auto dir = open_or_make(path);
    if (!dir) return std::move(dir).error();
    return {};
}

Result<Dir> open_below(const fs::path& root, const fs::path& rel, bool create) {
    Dir dir{open_dir(AT_FDCWD, root.c_str(), true), root};
    if (!dir.fd) return Error(root.string() + ": " + os_error(errno));
    for (const auto& part : components(rel)) {
        if (part == "/" || part == "..") return Error((root / rel).string() + " leaves " + root.string());
        if (part == ".") continue;
        const fs::path shown = dir.path / part;
        UniqueFd next = open_dir(dir.fd.get(), part.c_str(), false);
        if (!next && errno == ENOENT && create) {
            if (auto made = make_in(dir, part); !made) return std::move(made).error();
            next = open_dir(dir.fd.get(), part.c_str(), false);
        }
        if (!next) return Error(not_a_folder(dir.fd.get(), part, shown, errno));
        dir.fd = std::move(next);
        dir.path = shown;
    }
    return dir;
}

Result<std::string> write_temp(const Dir& dir, std::string_view name, std::string_view bytes) {
    const std::string text = utf8::lossy(name);
    auto tmp = write_temp_at(dir.fd.get(), text, bytes);
    if (!tmp.name) return write_error(dir, text, tmp);
    return std::move(*tmp.name);
}

Result<fs::path> write_unique(const Dir& dir, std::string_view name, std::string_view bytes,
                              const ClaimSteps& steps) {
    const std::string text = utf8::lossy(name);
    const auto written = write_temp_at(dir.fd.get(), text, bytes, steps.durable);
    if (!written.name) return write_error(dir, text, written);
    const std::string& tmp = *written.name;
    announce(steps, dir, dir.fd.get(), tmp, text);
    const auto placed = claim_name(dir.fd.get(), tmp, {dir, steps}, text);
    if (!placed.claimed) {
        ::unlinkat(dir.fd.get(), tmp.c_str(), 0);
        return placed.error(dir);
    }
    return dir.path / *placed.claimed;
}

Result<fs::path> move_unique(const Dir& from, const std::string& from_name, const Dir& to, std::string_view name,
                             const ClaimSteps& steps) {
    const std::string text = utf8::lossy(name);
    // Across disks the rename fails and the copy is what gets synced. A file the disk will not
    // keep is named by the name it was to take: the one it has is private.
    if (steps.durable && same_disk(from, to)) {
        if (const int failed = sync_file(from.fd.get(), from_name)) return write_error(to, text, failed, true);
    }
    announce(steps, to, from.fd.get(), from_name, text);
    const auto moved = claim_name(from.fd.get(), from_name, {to, steps}, text);
    if (moved.claimed) return to.path / *moved.claimed;
    // A copy would meet the same limit.
    if (moved.err == ENAMETOOLONG) return moved.error(to);

    // Another file system, or one that refuses this rename for a reason of its own: copy under
    // a private name, then claim the final name in one step.
    const auto copied = copy_to_temp(from.fd.get(), from_name, to.fd.get(), text, steps.durable);
    if (!copied.name) return Error(fmt::format("Failed to copy into {}", to.path.string()), write_error(to, text, copied));
    const std::string& tmp = *copied.name;
    announce(steps, to, to.fd.get(), tmp, text);
    const auto placed = claim_name(to.fd.get(), tmp, {to, steps}, text);
    if (!placed.claimed) {
        ::unlinkat(to.fd.get(), tmp.c_str(), 0);
        return Error(fmt::format("Failed to copy into {}", to.path.string()), placed.error(to));
    }
    if (::unlinkat(from.fd.get(), from_name.c_str(), 0) != 0) {
        // A folder the user may read but not change: the file stays where it was, and only there,
        // so that the next run does not add another copy.
        const int err = errno;
        ::unlinkat(to.fd.get(), placed.claimed->c_str(), 0);
        return Error(fmt::format("Failed to remove copied source file: {}", (from.path / from_name).string()),
                     os_error(err));
    }
    return to.path / *placed.claimed;
}

Result<Dir> open_parent_below(const fs::path& watch_dir, const fs::path& file) {
    const fs::path parent = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const fs::path rel = parent.lexically_relative(watch_dir);
    if (rel.empty() || *rel.begin() == "..") {
        Dir dir{open_dir(AT_FDCWD, parent.c_str(), true), parent};
        if (!dir.fd) return Error(parent.string() + ": " + os_error(errno));
        return dir;
    }
    return open_below(watch_dir, rel, false);
}

Result<Dir> open_listed_parent(const fs::path& file, FileId listed) {
    const fs::path parent = file.has_parent_path() ? file.parent_path() : fs::path(".");
    Dir dir{open_dir(AT_FDCWD, parent.c_str(), true), parent};
    if (!dir.fd) return Error(parent.string() + ": " + os_error(errno));
    struct stat st {};
    if (::fstat(dir.fd.get(), &st) != 0) return Error(parent.string() + ": " + os_error(errno));
    if (FileId{st.st_dev, st.st_ino} != listed) return Error(parent.string() + " is no longer the folder that was listed");
    return dir;
}

Status sync_folder(const Dir& dir) {
    if (::fsync(dir.fd.get()) == 0 || errno == EINVAL) return {};
    return Error(fmt::format("Failed to write {} to the disk", dir.path.string()), os_error(errno));
}

std::size_t remove_stale_temps(const fs::path& folder, bool recursive) {
    UniqueFd dir = open_dir(AT_FDCWD, folder.c_str(), true);
    return dir ? remove_stale_below(dir.get(), recursive) : 0;
}

Status write_atomic(const fs::path& target, std::string_view bytes) {
    const auto split = split_name(target);
    if (!split) return Error("target has no file name");
    const fs::path folder = split->first.empty() ? fs::path(".") : split->first;
    UniqueFd dir = open_dir(AT_FDCWD, folder.c_str(), true);
    if (!dir) return Error(os_error(errno));
    const auto written = write_temp_at(dir.get(), utf8::lossy(split->second), bytes);
    if (!written.name) return Error(os_error(written.err));
    const std::string& tmp = *written.name;
    // renameat replaces a link planted at the target instead of writing through it.
    if (::renameat(dir.get(), tmp.c_str(), dir.get(), split->second.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(dir.get(), tmp.c_str(), 0);
        return Error(os_error(err));
    }
    return {};
}

Status replace_file(const fs::path& target, std::string_view bytes, unsigned mode) {
    const auto split = split_name(target);
    if (!split) return Error("target has no file name");
    const fs::path folder = split->first.empty() ? fs::path(".") : split->first;
    UniqueFd dir = open_dir(AT_FDCWD, folder.c_str(), true);
    if (!dir) return Error(fmt::format("Failed to write {}", (folder / (split->second + std::string(TEMP_SUFFIX))).string()),
                           os_error(errno));
    std::string tmp;
    UniqueFd fd = create_private_temp(dir.get(), split->second, tmp, static_cast<mode_t>(mode));
    const fs::path shown = folder / tmp;
    if (!fd) return Error(fmt::format("Failed to write {}", shown.string()), os_error(errno));
    // Flushed before the rename, so a crash cannot leave an empty file in place of the old one.
    bool ok = write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    int err = errno;
    if (::close(fd.release()) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlinkat(dir.get(), tmp.c_str(), 0);
        return Error(fmt::format("Failed to write {}", shown.string()), os_error(err));
    }
    if (::renameat(dir.get(), tmp.c_str(), dir.get(), split->second.c_str()) != 0) {
        err = errno;
        // The temporary file may hold a secret; under a name of its own nobody would reuse it.
        ::unlinkat(dir.get(), tmp.c_str(), 0);
        return Error(fmt::format("Failed to finalize {}", target.string()), os_error(err));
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
    Dir dir{open_dir(AT_FDCWD, folder.c_str(), true), folder};
    if (!dir.fd) return Error(os_error(errno));
    return write_unique(dir, name, bytes);
}

Result<fs::path> move_to_reserved_dir(const fs::path& watch_dir, std::string_view reserved_name, const Dir& from,
                                      const std::string& name, const ClaimSteps& steps) {
    const std::string reserved = utf8::lossy(reserved_name);
    // A link or a file planted under the reserved name must not carry the user's file elsewhere.
    auto folder = open_below(watch_dir, reserved, true);
    if (!folder) {
        return Error("Failed to create reserved directory: " + (watch_dir / reserved).string(),
                     std::move(folder).error());
    }
    return move_unique(from, name, *folder, utf8::lossy(name), steps);
}

Result<fs::path> move_to_reserved_dir(const fs::path& watch_dir, std::string_view reserved_name,
                                      const fs::path& file) {
    const auto split = split_name(file);
    if (!split) {
        return Error("Failed to move into " + (watch_dir / utf8::lossy(reserved_name)).string(), "the file has no name");
    }
    const fs::path parent = split->first.empty() ? fs::path(".") : split->first;
    Dir from{open_dir(AT_FDCWD, parent.c_str(), true), parent};
    if (!from.fd) return Error("Failed to move into " + (watch_dir / utf8::lossy(reserved_name)).string(), os_error(errno));
    return move_to_reserved_dir(watch_dir, reserved_name, from, split->second);
}

bool same_path_ignore_case(const fs::path& a, const fs::path& b) {
    if (components(a) == components(b)) return true;
    return lower(utf8::path_text(a)) == lower(utf8::path_text(b));
}

}  // namespace quillmat::fileops
