#include "platform/update/package_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <memory>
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

// An install keeps a journal in its staging folder before it moves the first file, so that one
// cut short (power loss, kill) is undone at the next start: one line per file in the order of the
// moves, "R" when it replaces a file (whose old copy is linked into old/ first) or "A" when it adds
// one, then the path as "<length>:<bytes>". The mark "done" follows once the program is in place.
constexpr std::string_view JOURNAL = "journal";
constexpr std::string_view DONE_MARK = "done";
constexpr std::string_view STAGED = "new";
constexpr std::string_view KEPT = "old";

struct Step {
    fs::path rel;
    bool replaces = false;
};

std::string journal_text(const std::vector<Step>& steps) {
    std::string out;
    for (const auto& step : steps) {
        const std::string path = step.rel.string();
        out += step.replaces ? "R " : "A ";
        out += std::to_string(path.size()) + ":" + path + "\n";
    }
    return out;
}

std::optional<std::vector<Step>> parse_journal(std::string_view text) {
    std::vector<Step> steps;
    while (!text.empty()) {
        if (text.size() < 2 || (text[0] != 'R' && text[0] != 'A') || text[1] != ' ') return std::nullopt;
        const bool replaces = text[0] == 'R';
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
        steps.push_back({*rel, replaces});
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

// Replaces `file` by a new one holding `bytes`, both on disk before this returns.
Status write_durably(const fs::path& file, std::string_view bytes) {
    const fs::path partial = file.string() + ".partial";
    {
        UniqueFd fd(open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd || !write_all(fd.get(), bytes) || fsync(fd.get()) != 0) return os_error("cannot write " + partial.string());
    }
    if (rename(partial.c_str(), file.c_str()) != 0) return os_error("cannot write " + file.string());
    UniqueFd dir(open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || fsync(dir.get()) != 0) return os_error("cannot write " + file.string());
    return {};
}

// Puts back what the journal's steps may have changed, last step first. Every step is looked at,
// so it does not matter how far the install got: a kept old copy goes back over its file, and an
// added file that has left the staging folder is removed.
Status roll_back(const fs::path& staging, const fs::path& prefix, const std::vector<Step>& steps) {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        const fs::path target = prefix / it->rel;
        struct stat st {};
        if (it->replaces) {
            const fs::path kept = staging / KEPT / it->rel;
            if (lstat(kept.c_str(), &st) == 0 && rename(kept.c_str(), target.c_str()) != 0) {
                return os_error("cannot put back " + target.string());
            }
        } else if (lstat((staging / STAGED / it->rel).c_str(), &st) != 0 && errno == ENOENT &&
                   unlink(target.c_str()) != 0 && errno != ENOENT) {
            return os_error("cannot remove " + target.string());
        }
    }
    return {};
}

// Moves every staged file into the tree, the program last; a failure puts the tree back as it was.
// Answers whether a failed install could not be undone (its staging folder must then stay).
Status move_into_place(const fs::path& staging, const fs::path& prefix, const InstallObserver& observer,
                       bool& undo_failed) {
    const fs::path staged = staging / STAGED;
    std::vector<Step> steps;
    for (auto& rel : files_below(staged)) {
        struct stat st {};
        const bool replaces = lstat((prefix / rel).c_str(), &st) == 0;
        steps.push_back({std::move(rel), replaces});
    }
    const fs::path program = fs::path("bin") / "birch_run";
    // The program goes last: until then a failure leaves the old one exactly as it was.
    std::stable_partition(steps.begin(), steps.end(), [&](const Step& s) { return s.rel != program; });
    if (auto st = write_durably(staging / JOURNAL, journal_text(steps)); !st) return st;

    const auto fail = [&](Error err) -> Status {
        if (auto st = roll_back(staging, prefix, steps); !st) {
            undo_failed = true;
            return Error(err.chain() + ", and the files already replaced could not all be put back", st.error());
        }
        return err;
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const fs::path& rel = steps[i].rel;
        const fs::path target = prefix / rel;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail(Error("cannot create " + target.parent_path().string(), ec.message()));
        if (steps[i].replaces) {
            const fs::path kept = staging / KEPT / rel;
            fs::create_directories(kept.parent_path(), ec);
            if (ec) return fail(Error("cannot keep " + target.string(), ec.message()));
            if (link(target.c_str(), kept.c_str()) != 0) return fail(os_error("cannot keep " + target.string()));
        }
        if (rename((staged / rel).c_str(), target.c_str()) != 0) {
            return fail(os_error("cannot replace " + target.string()));
        }
        if (observer.file_moved) observer.file_moved(i + 1, steps.size());
    }
    if (auto st = write_durably(staging / DONE_MARK, ""); !st) return fail(std::move(st).error());
    return {};
}

// What an install cut short left in `staging`, undone or finished; a sentence for the log.
Result<std::string> repair_one(const fs::path& staging, const fs::path& prefix) {
    std::error_code ec;
    std::string what;
    struct stat st {};
    if (lstat((staging / DONE_MARK).c_str(), &st) == 0) {
        what = "finished an update install that was cut short after every file was in place";
    } else if (lstat((staging / JOURNAL).c_str(), &st) != 0) {
        what = "removed the unpacked files of an update install that was cut short before it changed anything";
    } else {
        auto text = read_whole(staging / JOURNAL);
        if (!text) return std::move(text).error();
        const auto steps = parse_journal(*text);
        if (!steps) return Error("the journal " + (staging / JOURNAL).string() + " is damaged");
        if (auto rolled = roll_back(staging, prefix, *steps); !rolled) return std::move(rolled).error();
        what = "rolled back an update install that was cut short (" + std::to_string(steps->size()) +
               " files looked at)";
    }
    fs::remove_all(staging, ec);
    if (ec) return Error("cannot remove " + staging.string(), ec.message());
    return what + " in " + prefix.string();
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

Result<std::vector<std::string>> repair_interrupted_installs(const InstallTarget& target) {
    std::vector<std::string> done;
    std::vector<fs::path> leftovers;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(target.prefix, ec)) {
        if (e.path().filename().string().starts_with(STAGING_PREFIX)) leftovers.push_back(e.path());
    }
    std::sort(leftovers.begin(), leftovers.end());
    for (const auto& staging : leftovers) {
        auto what = repair_one(staging, target.prefix);
        if (!what) return std::move(what).error().context("cannot repair the update install cut short in " + staging.string());
        done.push_back(std::move(*what));
    }
    return done;
}

Status install_package(std::string_view tar_gz, const InstallTarget& target, const InstallObserver& observer) {
    // An earlier install cut short must be undone first: its kept old copies are the only ones.
    if (auto repaired = repair_interrupted_installs(target); !repaired) return std::move(repaired).error();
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
    if (undo_failed) staging.keep();
    return moved;
}

}  // namespace quillmat::platform
