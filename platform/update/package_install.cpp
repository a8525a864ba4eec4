#include "platform/update/package_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/free.h"
#include "core/base/unique_fd.h"

namespace quillmat::platform {

namespace fs = std::filesystem;

namespace {

// Far above a real package; stops a crafted archive from filling the disk.
constexpr std::uint64_t MAX_UNPACKED_BYTES = 1ull << 30;
constexpr std::string_view STAGING_PREFIX = ".birch_run-update-";
constexpr std::string_view DESKTOP_ENTRY_DIR = "share/applications";

class StagingDir {
public:
    explicit StagingDir(fs::path path) : path_(std::move(path)) {}
    ~StagingDir() {
        std::error_code ec;
        if (!kept_) fs::remove_all(path_, ec);
    }
    StagingDir(const StagingDir&) = delete;
    StagingDir& operator=(const StagingDir&) = delete;
    const fs::path& path() const { return path_; }
    void keep() { kept_ = true; }

private:
    fs::path path_;
    bool kept_ = false;
};

// Held by an install from before it makes its staging folder until that folder is gone, and taken
// by a repair before it looks at any: a second start (another instance, another user, a relaunch
// while the first is still quitting) must never finish or undo an install that is still running.
// The lock is on the prefix folder itself, which neither removes, so every process locks the same
// thing; it goes with the process of an install that was killed, and close-on-exec keeps it from
// any program started meanwhile.
struct InstallLock {
    UniqueFd fd;
    bool held_elsewhere = false;
};

Result<InstallLock> lock_install(const fs::path& prefix) {
    InstallLock lock{UniqueFd(open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
    if (!lock.fd) return os_error("cannot open " + prefix.string());
    // Any other failure is a file system that keeps no such locks (NFS grants none on a folder):
    // no other process can hold one there either, so the install goes unguarded.
    if (flock(lock.fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) lock.held_elsewhere = true;
    return lock;
}

// A relative path with no "..", "." or empty part, or nothing.
std::optional<fs::path> safe_relative(std::string_view name) {
    while (name.starts_with("./")) name.remove_prefix(2);
    while (name.ends_with('/')) name.remove_suffix(1);
    if (name.empty() || name == "." || name.starts_with('/')) return std::nullopt;
    fs::path out;
    for (const auto& part : fs::path(std::string(name))) {
        const auto p = part.string();
        if (p.empty() || p == "." || p == "..") return std::nullopt;
        out /= part;
    }
    return out;
}

// Writes the entry's bytes in order. A sparse entry is refused: its holes would either be left
// out (a file of the wrong length) or unpack to bytes the size cap never counted.
Status write_entry(archive* a, archive_entry* entry, const fs::path& file, mode_t mode, std::uint64_t& total) {
    if (archive_entry_sparse_count(entry) > 0) return Error("the package holds a sparse file: " + file.string());
    UniqueFd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) return os_error("cannot create " + file.string());
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    std::uint64_t written = 0;
    for (;;) {
        const int rc = archive_read_data_block(a, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) return Error("the package is damaged", archive_error_string(a));
        if (offset < 0 || static_cast<std::uint64_t>(offset) != written) {
            return Error("the package holds a sparse file: " + file.string());
        }
        total += size;
        if (total > MAX_UNPACKED_BYTES) return Error("the package unpacks to more than allowed");
        if (!write_all(fd.get(), std::string_view(static_cast<const char*>(block), size))) {
            return os_error("cannot write " + file.string());
        }
        written += size;
    }
    if (archive_entry_size_is_set(entry) && static_cast<std::uint64_t>(archive_entry_size(entry)) != written) {
        return Error("the package holds a sparse file: " + file.string());
    }
    // The rename that follows must never expose a file whose bytes are not on disk yet.
    if (fsync(fd.get()) != 0) return os_error("cannot write " + file.string());
    return {};
}

Status unpack(std::string_view tar_gz, const fs::path& into) {
    std::unique_ptr<archive, Free<archive_read_free>> a(archive_read_new());
    if (!a) return Error("libarchive cannot start");
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), tar_gz.data(), tar_gz.size()) != ARCHIVE_OK) {
        return Error("the package is not a .tar.gz", archive_error_string(a.get()));
    }
    std::uint64_t total = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) return Error("the package is damaged", archive_error_string(a.get()));
        const char* raw = archive_entry_pathname(entry);
        const std::string name = raw ? raw : "";
        if (name == "." || name == "./") continue;
        const auto rel = safe_relative(name);
        if (!rel) return Error("the package holds an unsafe path: " + name);
        const fs::path dest = into / *rel;
        std::error_code ec;
        switch (archive_entry_filetype(entry)) {
            case AE_IFDIR:
                fs::create_directories(dest, ec);
                if (ec) return Error("cannot create " + dest.string(), ec.message());
                break;
            case AE_IFREG: {
                fs::create_directories(dest.parent_path(), ec);
                if (ec) return Error("cannot create " + dest.parent_path().string(), ec.message());
                const mode_t mode = (archive_entry_perm(entry) & 0755) | 0600;
                if (auto st = write_entry(a.get(), entry, dest, mode, total); !st) return st;
                break;
            }
            default:
                return Error("the package holds something other than files and folders: " + name);
        }
    }
    return {};
}

std::vector<fs::path> files_below(const fs::path& root) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) files.push_back(fs::relative(e.path(), root));
    }
    std::sort(files.begin(), files.end());
    return files;
}

// An install keeps a journal in its staging folder before it changes the tree, so that one cut
// short (power loss, kill) is put right at the next start: one line per step in the order they are
// taken, "D" when it creates a folder the tree lacks, "R" when it replaces a file (whose old copy
// is linked into old/ before the first move) or "A" when it adds one, then the path as
// "<length>:<bytes>". The mark "done" follows once the program is in place and every folder
// changed is on disk.
constexpr std::string_view JOURNAL = "journal";
constexpr std::string_view DONE_MARK = "done";
constexpr std::string_view STAGED = "new";
constexpr std::string_view KEPT = "old";

enum class StepKind : char { folder = 'D', replace = 'R', add = 'A' };

struct Step {
    fs::path rel;
    StepKind kind = StepKind::add;
    bool moves_file() const { return kind != StepKind::folder; }
};

fs::path program_path() { return fs::path("bin") / "birch_run"; }

std::string journal_text(const std::vector<Step>& steps) {
    std::string out;
    for (const auto& step : steps) {
        const std::string path = step.rel.string();
        out += static_cast<char>(step.kind);
        out += " " + std::to_string(path.size()) + ":" + path + "\n";
    }
    return out;
}

std::optional<std::vector<Step>> parse_journal(std::string_view text) {
    std::vector<Step> steps;
    while (!text.empty()) {
        if (text.size() < 2 || std::string_view("DRA").find(text[0]) == std::string_view::npos || text[1] != ' ') {
            return std::nullopt;
        }
        const auto kind = static_cast<StepKind>(text[0]);
        text.remove_prefix(2);
        const auto colon = text.find(':');
        std::size_t length = 0;
        if (colon == std::string_view::npos ||
            std::from_chars(text.data(), text.data() + colon, length).ptr != text.data() + colon) {
            return std::nullopt;
        }
        text.remove_prefix(colon + 1);
        if (text.size() < length + 1 || text[length] != '\n') return std::nullopt;
        const auto rel = safe_relative(text.substr(0, length));
        if (!rel) return std::nullopt;
        steps.push_back({*rel, kind});
        text.remove_prefix(length + 1);
    }
    return steps;
}

Result<std::string> read_whole(const fs::path& file) {
    UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return os_error("cannot read " + file.string());
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error("cannot read " + file.string());
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

// Puts a folder's entries (the names created, renamed and removed in it) on disk.
Status sync_folder(const fs::path& folder) {
    UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || fsync(dir.get()) != 0) return os_error("cannot sync " + folder.string());
    return {};
}

// Replaces `file` by a new one holding `bytes`, both on disk before this returns.
Status write_durably(const fs::path& file, std::string_view bytes) {
    const fs::path partial = file.string() + ".partial";
    {
        UniqueFd fd(open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd || !write_all(fd.get(), bytes) || fsync(fd.get()) != 0) return os_error("cannot write " + partial.string());
    }
    if (rename(partial.c_str(), file.c_str()) != 0) return os_error("cannot write " + file.string());
    return sync_folder(file.parent_path());
}

bool lstat_ok(const fs::path& path, struct stat& st) { return lstat(path.c_str(), &st) == 0; }

bool is_absent(const fs::path& path) {
    struct stat st {};
    return !lstat_ok(path, st) && errno == ENOENT;
}

// What the install changes: the folders the tree lacks, outermost first, before the first file
// that goes in them; then each file, the program last, since until then a failure leaves the old
// one exactly as it was.
std::vector<Step> plan_steps(const fs::path& staged, const fs::path& prefix) {
    auto files = files_below(staged);
    std::stable_partition(files.begin(), files.end(), [](const fs::path& rel) { return rel != program_path(); });
    std::vector<Step> steps;
    std::vector<fs::path> planned;
    for (auto& rel : files) {
        std::vector<fs::path> missing;
        for (auto dir = rel.parent_path(); !dir.empty(); dir = dir.parent_path()) {
            if (std::find(planned.begin(), planned.end(), dir) != planned.end() || !is_absent(prefix / dir)) break;
            missing.push_back(dir);
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            planned.push_back(*it);
            steps.push_back({*it, StepKind::folder});
        }
        struct stat st {};
        const bool replaces = lstat_ok(prefix / rel, st);
        steps.push_back({std::move(rel), replaces ? StepKind::replace : StepKind::add});
    }
    return steps;
}

// Every folder whose entries the steps, or their undoing, change: in the tree, where files land and
// folders are made; in the staging folder, where files leave new/ and old copies enter old/, with
// the folders above them that were made to hold them.
std::set<fs::path> folders_changed(const fs::path& staging, const fs::path& prefix, const std::vector<Step>& steps) {
    std::set<fs::path> folders;
    const auto with_parents_in_staging = [&](fs::path folder) {
        for (; folder != staging && folder.has_relative_path(); folder = folder.parent_path()) folders.insert(folder);
        folders.insert(staging);
    };
    for (const auto& step : steps) {
        folders.insert((prefix / step.rel).parent_path());
        if (!step.moves_file()) continue;
        with_parents_in_staging((staging / STAGED / step.rel).parent_path());
        if (step.kind == StepKind::replace) with_parents_in_staging((staging / KEPT / step.rel).parent_path());
    }
    return folders;
}

// Syncs those of the folders that are folders still: a roll-back removes the ones the install
// made, and a failed install may have met a file where its package has a folder.
Status sync_folders(const std::set<fs::path>& folders, const InstallObserver& observer) {
    for (const auto& folder : folders) {
        struct stat st {};
        if (!lstat_ok(folder, st) || !S_ISDIR(st.st_mode)) continue;
        if (auto st = sync_folder(folder); !st) return st;
        if (observer.folder_synced) observer.folder_synced(folder);
    }
    return {};
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the step's change is in the tree: its folder made, its file moved in (in place of a
// kept old copy that is another file).
bool landed(const fs::path& staging, const fs::path& prefix, const Step& step) {
    struct stat now {}, kept {};
    switch (step.kind) {
        case StepKind::folder: return fs::is_directory(prefix / step.rel);
        case StepKind::add: return is_absent(staging / STAGED / step.rel) && lstat_ok(prefix / step.rel, now);
        case StepKind::replace:
            return is_absent(staging / STAGED / step.rel) && lstat_ok(prefix / step.rel, now) &&
                   lstat_ok(staging / KEPT / step.rel, kept) && !same_file(now, kept);
    }
    return false;
}

// Puts back what the journal's steps may have changed, last step first. Every step is looked at,
// so it does not matter how far the install got: a kept old copy goes back over its file, an
// added file that has left the staging folder is removed, and so is a folder the install made
// once it is empty again. Says whether the program file was put back.
Status roll_back(const fs::path& staging, const fs::path& prefix, const std::vector<Step>& steps,
                 bool& program_replaced) {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        const fs::path target = prefix / it->rel;
        struct stat kept_st {}, now {};
        switch (it->kind) {
            case StepKind::replace: {
                const fs::path kept = staging / KEPT / it->rel;
                if (!lstat_ok(kept, kept_st)) break;
                // Not moved yet: the kept copy is still the file in the tree.
                if (lstat_ok(target, now) && same_file(now, kept_st)) break;
                if (rename(kept.c_str(), target.c_str()) != 0) return os_error("cannot put back " + target.string());
                if (it->rel == program_path()) program_replaced = true;
                break;
            }
            case StepKind::add:
                if (is_absent(staging / STAGED / it->rel) && unlink(target.c_str()) != 0 && errno != ENOENT) {
                    return os_error("cannot remove " + target.string());
                }
                break;
            case StepKind::folder:
                // Anything else put there since stays, and so does its folder.
                if (rmdir(target.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
                    return os_error("cannot remove " + target.string());
                }
                break;
        }
    }
    return {};
}

// Removes the staging folder with the kept old copies, once nothing relies on them. The journal
// goes first and for good: should this be cut short, what is left of old/ must not be taken for
// the copies of an install still to be undone.
Status discard_staging(const fs::path& staging, const InstallObserver& observer) {
    if (observer.discarding_old_copies) observer.discarding_old_copies();
    if (unlink((staging / JOURNAL).c_str()) == 0) {
        if (auto st = sync_folder(staging); !st) return st;
    } else if (errno != ENOENT) {
        return os_error("cannot remove " + (staging / JOURNAL).string());
    }
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (ec) return Error("cannot remove " + staging.string(), ec.message());
    return {};
}

// Undoes the steps and makes that durable; the staging folder stays for the caller to discard.
Status undo(const fs::path& staging, const fs::path& prefix, const std::vector<Step>& steps,
            const InstallObserver& observer, bool& program_replaced) {
    if (auto st = roll_back(staging, prefix, steps, program_replaced); !st) return st;
    return sync_folders(folders_changed(staging, prefix, steps), observer);
}

// Records that every step landed, once the folders they changed are on disk.
Status mark_done(const fs::path& staging, const fs::path& prefix, const std::vector<Step>& steps,
                 const InstallObserver& observer) {
    if (auto st = sync_folders(folders_changed(staging, prefix, steps), observer); !st) return st;
    if (observer.marking_done) observer.marking_done();
    return write_durably(staging / DONE_MARK, "");
}

// Links the old copy of every file the install replaces into old/, and puts those links on disk:
// a move must never reach the disk before the copy that would undo it.
Status keep_old_copies(const fs::path& staging, const fs::path& prefix, const std::vector<Step>& steps,
                       const InstallObserver& observer) {
    for (const auto& step : steps) {
        if (step.kind != StepKind::replace) continue;
        const fs::path target = prefix / step.rel;
        const fs::path kept = staging / KEPT / step.rel;
        std::error_code ec;
        fs::create_directories(kept.parent_path(), ec);
        if (ec) return Error("cannot keep " + target.string(), ec.message());
        if (link(target.c_str(), kept.c_str()) != 0) return os_error("cannot keep " + target.string());
    }
    return sync_folders(folders_changed(staging, prefix, steps), observer);
}

// Takes the steps and marks the install done; a failure puts the tree back as it was. Answers
// whether a failed install could not be undone (its staging folder must then stay).
Status move_into_place(const fs::path& staging, const fs::path& prefix, const InstallObserver& observer,
                       bool& undo_failed) {
    const fs::path staged = staging / STAGED;
    const std::vector<Step> steps = plan_steps(staged, prefix);
    if (auto st = write_durably(staging / JOURNAL, journal_text(steps)); !st) return st;

    const auto fail = [&](Error err) -> Status {
        bool program_replaced = false;
        if (auto st = undo(staging, prefix, steps, observer, program_replaced); !st) {
            undo_failed = true;
            return Error(err.chain() + ", and the files already replaced could not all be put back", st.error());
        }
        return err;
    };
    if (auto st = keep_old_copies(staging, prefix, steps, observer); !st) return fail(std::move(st).error());
    const auto files = static_cast<std::size_t>(
        std::count_if(steps.begin(), steps.end(), [](const Step& s) { return s.moves_file(); }));
    std::size_t moved = 0;
    for (const auto& step : steps) {
        const fs::path target = prefix / step.rel;
        if (!step.moves_file()) {
            if (mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) {
                return fail(os_error("cannot create " + target.string()));
            }
            continue;
        }
        if (rename((staged / step.rel).c_str(), target.c_str()) != 0) {
            return fail(os_error("cannot replace " + target.string()));
        }
        if (observer.file_moved) observer.file_moved(++moved, files);
    }
    if (auto st = mark_done(staging, prefix, steps, observer); !st) return fail(std::move(st).error());
    return {};
}

// What an install cut short left in `staging`, finished when every step of it landed and undone
// otherwise; a sentence for the log.
Status repair_one(const fs::path& staging, const fs::path& prefix, const InstallObserver& observer,
                  RepairReport& report) {
    constexpr std::string_view FINISHED =
        "finished an update install that was cut short after every file was in place";
    std::string what;
    struct stat st {};
    if (lstat_ok(staging / DONE_MARK, st)) {
        what = FINISHED;
    } else if (!lstat_ok(staging / JOURNAL, st)) {
        what = "removed the unpacked files of an update install that was cut short before it changed anything";
    } else {
        auto text = read_whole(staging / JOURNAL);
        if (!text) return std::move(text).error();
        const auto steps = parse_journal(*text);
        if (!steps) return Error("the journal " + (staging / JOURNAL).string() + " is damaged");
        if (std::all_of(steps->begin(), steps->end(), [&](const Step& s) { return landed(staging, prefix, s); })) {
            if (auto marked = mark_done(staging, prefix, *steps, observer); !marked) return marked;
            what = FINISHED;
        } else {
            if (auto undone = undo(staging, prefix, *steps, observer, report.program_replaced); !undone) return undone;
            what = "rolled back an update install that was cut short (" + std::to_string(steps->size()) +
                   " steps looked at)";
        }
    }
    if (auto st = discard_staging(staging, observer); !st) return st;
    report.done.push_back(what + " in " + prefix.string());
    return {};
}

// Repairs every install cut short in `prefix`; the caller holds the install lock.
Status repair_locked(const fs::path& prefix, const InstallObserver& observer, RepairReport& report) {
    std::vector<fs::path> leftovers;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(prefix, ec)) {
        if (e.path().filename().string().starts_with(STAGING_PREFIX)) leftovers.push_back(e.path());
    }
    std::sort(leftovers.begin(), leftovers.end());
    for (const auto& staging : leftovers) {
        if (auto st = repair_one(staging, prefix, observer, report); !st) {
            return std::move(st).error().context("cannot repair the update install cut short in " + staging.string());
        }
    }
    return {};
}

// Exec quoting of a desktop entry, then the string escape of the file format on top of it.
std::string quote_exec_argument(const std::string& path) {
    if (path.find_first_of(" \t\n\"'\\><~|&;$*?#()`%") == std::string::npos) return path;
    std::string out = "\"";
    for (char c : path) {
        if (c == '\\') out += "\\\\\\\\";
        else if (c == '"' || c == '`' || c == '$') out += std::string("\\\\") + c;
        else if (c == '%') out += "%%";
        else out += c;
    }
    return out + "\"";
}

}  // namespace

Result<InstallTarget> locate_install(const fs::path& executable) {
    if (executable.filename() != "birch_run" || executable.parent_path().filename() != "bin") {
        return Error("this copy of Birch Run runs from " + executable.parent_path().string() +
                     ", not from an installed tree, so it cannot update itself (install it with `make install`)");
    }
    const fs::path prefix = executable.parent_path().parent_path();
    if (prefix == "/usr" || prefix == "/usr/local" || prefix == "/") {
        return Error("Birch Run is installed system-wide in " + prefix.string() +
                     "; updates come through the package manager");
    }
    for (const fs::path& folder : {prefix / "bin", prefix}) {
        if (access(folder.c_str(), W_OK) != 0) {
            return os_error("Birch Run in " + prefix.string() + " cannot update itself: this user cannot write to " +
                               folder.string() + ", so its owner has to update it");
        }
    }
    return InstallTarget{prefix};
}

std::string localise_desktop_entry(std::string_view entry, const fs::path& executable) {
    std::string out;
    const std::string exec = quote_exec_argument(executable.string());
    while (!entry.empty()) {
        const auto end = entry.find('\n');
        std::string_view line = entry.substr(0, end);
        for (std::string_view key : {"Exec=", "TryExec="}) {
            if (line.starts_with(key) && line.substr(key.size()).starts_with("birch_run") &&
                (line.size() == key.size() + 9 || line[key.size() + 9] == ' ')) {
                out += key;
                out += key == "TryExec=" ? executable.string() : exec;
                line.remove_prefix(key.size() + 9);
                break;
            }
        }
        out += line;
        if (end == std::string_view::npos) break;
        out += '\n';
        entry.remove_prefix(end + 1);
    }
    return out;
}

Result<RepairReport> repair_interrupted_installs(const InstallTarget& target, const InstallObserver& observer) {
    RepairReport report;
    if (is_absent(target.prefix)) return report;
    auto lock = lock_install(target.prefix);
    if (!lock) return std::move(lock).error();
    if (lock->held_elsewhere) {
        report.install_under_way = true;
        return report;
    }
    if (auto st = repair_locked(target.prefix, observer, report); !st) return std::move(st).error();
    return report;
}

Status install_package(std::string_view tar_gz, const InstallTarget& target, const InstallObserver& observer) {
    // Taken before the staging folder exists and, declared first, let go after it is removed.
    auto lock = lock_install(target.prefix);
    if (!lock) return std::move(lock).error();
    if (lock->held_elsewhere) return Error("another update install into " + target.prefix.string() + " is under way");
    // An earlier install cut short must be undone first: its kept old copies are the only ones.
    RepairReport repaired;
    if (auto st = repair_locked(target.prefix, {}, repaired); !st) return st;
    std::string tmpl = (target.prefix / (std::string(STAGING_PREFIX) + "XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) return os_error("cannot create a folder beside " + target.prefix.string());
    StagingDir staging{fs::path(tmpl)};
    const fs::path staged = staging.path() / STAGED;

    std::error_code ec;
    fs::create_directory(staged, ec);
    if (ec) return Error("cannot create " + staged.string(), ec.message());
    if (auto st = unpack(tar_gz, staged); !st) return st;

    const fs::path program = staged / "bin" / "birch_run";
    struct stat st {};
    if (lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) {
        return Error("the package holds no program bin/birch_run");
    }
    if (fs::is_directory(staged / DESKTOP_ENTRY_DIR)) {
        for (const auto& e : fs::directory_iterator(staged / DESKTOP_ENTRY_DIR)) {
            if (!e.is_regular_file() || e.path().extension() != ".desktop") continue;
            auto text = read_whole(e.path());
            if (!text) return std::move(text).error();
            const std::string local = localise_desktop_entry(*text, target.executable());
            UniqueFd out(open(e.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
            if (!out || !write_all(out.get(), local) || fsync(out.get()) != 0) {
                return os_error("cannot write " + e.path().string());
            }
        }
    }
    bool undo_failed = false;
    auto moved = move_into_place(staging.path(), target.prefix, observer, undo_failed);
    // The next start tries again with what the staging folder keeps.
    if (undo_failed) {
        staging.keep();
        return moved;
    }
    // Should this fail, what is left holds no journal, and the next start only removes it.
    (void)discard_staging(staging.path(), observer);
    return moved;
}

}  // namespace quillmat::platform
