#include "platform/update/package_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
        fs::remove_all(path_, ec);
    }
    StagingDir(const StagingDir&) = delete;
    StagingDir& operator=(const StagingDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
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

Status write_entry(archive* a, const fs::path& file, mode_t mode, std::uint64_t& total) {
    UniqueFd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) return os_error("cannot create " + file.string());
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int rc = archive_read_data_block(a, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) return Error("the package is damaged", archive_error_string(a));
        total += size;
        if (total > MAX_UNPACKED_BYTES) return Error("the package unpacks to more than allowed");
        if (lseek(fd.get(), offset, SEEK_SET) < 0 ||
            !write_all(fd.get(), std::string_view(static_cast<const char*>(block), size))) {
            return os_error("cannot write " + file.string());
        }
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
                if (auto st = write_entry(a.get(), dest, mode, total); !st) return st;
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

struct Replaced {
    fs::path target;
    std::optional<fs::path> backup;  // none: the file is new
};

void roll_back(const std::vector<Replaced>& done) {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
        if (it->backup) {
            (void)rename(it->backup->c_str(), it->target.c_str());
        } else {
            (void)unlink(it->target.c_str());
        }
    }
}

Status move_into_place(const fs::path& staged, const fs::path& backup_root, const fs::path& prefix) {
    auto files = files_below(staged);
    const fs::path program = fs::path("bin") / "birch_run";
    // The program goes last: until then a failure leaves the old one exactly as it was.
    std::stable_partition(files.begin(), files.end(), [&](const fs::path& f) { return f != program; });
    std::vector<Replaced> done;
    for (const auto& rel : files) {
        const fs::path target = prefix / rel;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
            roll_back(done);
            return Error("cannot create " + target.parent_path().string(), ec.message());
        }
        Replaced step{target, std::nullopt};
        struct stat st {};
        if (lstat(target.c_str(), &st) == 0) {
            const fs::path backup = backup_root / rel;
            fs::create_directories(backup.parent_path(), ec);
            if (ec || link(target.c_str(), backup.c_str()) != 0) {
                const Error err = ec ? Error("cannot keep " + target.string(), ec.message())
                                     : os_error("cannot keep " + target.string());
                roll_back(done);
                return err;
            }
            step.backup = backup;
        }
        if (rename((staged / rel).c_str(), target.c_str()) != 0) {
            const Error err = os_error("cannot replace " + target.string());
            roll_back(done);
            return err;
        }
        done.push_back(std::move(step));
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
    const bool system_prefix = prefix == "/usr" || prefix == "/usr/local" || prefix == "/";
    if (system_prefix || access((prefix / "bin").c_str(), W_OK) != 0 || access(prefix.c_str(), W_OK) != 0) {
        return Error("Birch Run is installed system-wide in " + prefix.string() +
                     "; updates come through the package manager");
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

Status install_package(std::string_view tar_gz, const InstallTarget& target) {
    // An install that was cut short (power loss, kill) leaves its folder behind; the tree itself
    // stays runnable, so the leftovers are only clutter.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(target.prefix, ec)) {
        if (e.path().filename().string().starts_with(STAGING_PREFIX)) fs::remove_all(e.path(), ec);
    }
    std::string tmpl = (target.prefix / (std::string(STAGING_PREFIX) + "XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) return os_error("cannot create a folder beside " + target.prefix.string());
    const StagingDir staging{fs::path(tmpl)};
    const fs::path staged = staging.path() / "new";
    const fs::path backup = staging.path() / "old";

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
            std::string text;
            {
                UniqueFd fd(open(e.path().c_str(), O_RDONLY | O_CLOEXEC));
                char buf[4096];
                ssize_t n = 0;
                while (fd && (n = read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
            }
            const std::string local = localise_desktop_entry(text, target.executable());
            UniqueFd out(open(e.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
            if (!out || !write_all(out.get(), local) || fsync(out.get()) != 0) {
                return os_error("cannot write " + e.path().string());
            }
        }
    }
    return move_into_place(staged, backup, target.prefix);
}

}  // namespace quillmat::platform
