#include "core/process/file_steps.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/base/logging.h"
#include "core/base/reserved.h"
#include "core/base/utf8.h"

namespace quillmat::file_steps {

namespace fs = std::filesystem;

namespace {

// One row per file: `ended` is the attempt whose operations all ended (0 while none has, and
// EARLIER_VERSION for a record that could not say). The source is pinned by its id, size and
// modification time (src_size and src_mtime are null in records of earlier versions).
constexpr std::string_view STEPS_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS file_steps (id INTEGER PRIMARY KEY, owner TEXT NOT NULL, task TEXT NOT NULL,"
    " watch BLOB NOT NULL, src BLOB NOT NULL, src_dev INTEGER NOT NULL, src_ino INTEGER NOT NULL,"
    " orig_bytes INTEGER NOT NULL, after_id INTEGER NOT NULL, error TEXT, listed_dev INTEGER, listed_ino INTEGER,"
    " ended INTEGER NOT NULL DEFAULT 0, src_size INTEGER, src_mtime INTEGER)";
// The files an attempt put in a folder: outputs (`meant`: the name they were to take) and the
// empty placeholders that held a name for one (`name`), each pinned by id, size and modification
// time (size and mtime are null in records of earlier versions, which pinned by id alone). A file
// the next start is removing is first set aside under a private name (`aside`, in the same folder,
// from the name `aside_from`), so that a removal cut short is finished by the start after.
constexpr std::string_view FILES_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS file_step_files (step INTEGER NOT NULL, attempt INTEGER NOT NULL, dir BLOB NOT NULL,"
    " name BLOB, dev INTEGER NOT NULL, ino INTEGER NOT NULL, meant BLOB, size INTEGER, mtime INTEGER, aside BLOB,"
    " aside_from BLOB)";
// Columns later versions added, with the table each belongs to.
constexpr std::pair<std::string_view, std::string_view> ADDED_COLUMNS[] = {
    {"file_steps", "src_size INTEGER"}, {"file_steps", "src_mtime INTEGER"}, {"file_step_files", "meant BLOB"},
    {"file_step_files", "size INTEGER"}, {"file_step_files", "mtime INTEGER"}, {"file_step_files", "aside BLOB"},
    {"file_step_files", "aside_from BLOB"}};

constexpr std::int64_t EARLIER_VERSION = -1;

// Raw path bytes: a path that is not UTF-8 must come back exactly as it was.
struct Bytes {
    std::string_view data;
};
using Value = std::variant<std::nullptr_t, std::int64_t, std::string_view, Bytes>;

int bind(sqlite3_stmt* stmt, int index, const Value& v) {
    if (std::holds_alternative<std::nullptr_t>(v)) return sqlite3_bind_null(stmt, index);
    if (auto* n = std::get_if<std::int64_t>(&v)) return sqlite3_bind_int64(stmt, index, *n);
    if (auto* t = std::get_if<std::string_view>(&v)) {
        return sqlite3_bind_text64(stmt, index, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    const auto& b = std::get<Bytes>(v).data;
    return sqlite3_bind_blob64(stmt, index, b.data(), b.size(), SQLITE_TRANSIENT);
}

// Runs one statement; `row` sees each result row. Returns the error text, empty on success.
std::string run(sqlite3* conn, std::string_view sql, std::initializer_list<Value> values,
                const std::function<void(sqlite3_stmt*)>& row = {}) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
        return sqlite3_errmsg(conn);
    }
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, sqlite3_finalize);
    int index = 1;
    for (const auto& v : values) {
        if (bind(raw, index++, v) != SQLITE_OK) return sqlite3_errmsg(conn);
    }
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        if (row) row(raw);
    }
    return rc == SQLITE_DONE ? std::string() : std::string(sqlite3_errmsg(conn));
}

std::string blob(sqlite3_stmt* stmt, int col) {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, col));
    return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col))) : std::string();
}

std::int64_t as_int(std::uint64_t v) { return static_cast<std::int64_t>(v); }

void log_failure(std::string_view what, const std::string& err) {
    logging::log(logging::Level::error, fmt::format("Failed to {}: {}", what, err));
}

// Runs `steps` (which return an error text, empty on success) as one transaction: one write to
// the disk for all of them, and none of them when one fails.
std::string in_transaction(sqlite3* conn, const std::function<std::string()>& steps) {
    auto err = run(conn, "BEGIN IMMEDIATE", {});
    if (!err.empty()) return err;
    err = steps();
    if (err.empty()) err = run(conn, "COMMIT", {});
    if (!err.empty()) run(conn, "ROLLBACK", {});
    return err;
}

// Runs `steps` as `in_transaction` does, without waiting for the disk at the commit. A record of
// steps has to outlive a killed process, and the written log does that; after a power cut the
// files it speaks of may be gone as well. The next commit that waits (the history row's) takes it
// to the disk with its own. Each wait costs more than the rest of a step.
std::string write_steps(sqlite3* conn, const std::function<std::string()>& steps) {
    int level = 2;
    run(conn, "PRAGMA synchronous", {}, [&](sqlite3_stmt* s) { level = sqlite3_column_int(s, 0); });
    if (level > 1) run(conn, "PRAGMA synchronous = NORMAL", {});
    auto err = in_transaction(conn, steps);
    if (level > 1) run(conn, fmt::format("PRAGMA synchronous = {}", level), {});
    return err;
}

// The names of `table`'s columns.
std::string columns_of(sqlite3* conn, std::string_view table, std::vector<std::string>& names) {
    return run(conn, fmt::format("PRAGMA table_info({})", table), {},
               [&](sqlite3_stmt* s) { names.push_back(blob(s, 1)); });
}

// Creates the tables, inside the caller's transaction, and adds what later versions added. A
// table of the version before the first that said whether the operations ended noted only the
// newest output, in the record itself: that output becomes the record's one file, and such a file
// goes through again unless its source has already left.
std::string ensure_tables(sqlite3* conn) {
    auto err = run(conn, STEPS_TABLE_SQL, {});
    if (err.empty()) err = run(conn, FILES_TABLE_SQL, {});
    std::vector<std::string> steps_columns;
    std::vector<std::string> files_columns;
    if (err.empty()) err = columns_of(conn, "file_steps", steps_columns);
    if (err.empty()) err = columns_of(conn, "file_step_files", files_columns);
    const auto has = [](const std::vector<std::string>& names, std::string_view column) {
        return std::find(names.begin(), names.end(), column) != names.end();
    };
    for (const auto& [table, column] : ADDED_COLUMNS) {
        const auto name = column.substr(0, column.find(' '));
        if (err.empty() && !has(table == "file_steps" ? steps_columns : files_columns, name)) {
            err = run(conn, fmt::format("ALTER TABLE {} ADD COLUMN {}", table, column), {});
        }
    }
    if (!err.empty() || has(steps_columns, "ended")) return err;
    err = run(conn, "ALTER TABLE file_steps ADD COLUMN ended INTEGER NOT NULL DEFAULT 0", {});
    if (err.empty()) err = run(conn, "UPDATE file_steps SET ended = ?1", {EARLIER_VERSION});
    if (!err.empty()) return err;
    return run(conn,
               "INSERT INTO file_step_files (step, attempt, dir, dev, ino) SELECT id, 1, placing_dir, placing_dev,"
               " placing_ino FROM file_steps WHERE placing_dir IS NOT NULL",
               {});
}

// The start time of process `pid` in clock ticks since boot, which tells a process from a later
// one of the same boot that got the same id.
std::optional<std::string> start_time(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // Field 22 of the line; the text after the command name begins with field 3.
    for (int i = 3; i <= 22; ++i) {
        if (!(fields >> field)) return std::nullopt;
    }
    return field;
}

// The kernel's id of this boot: after a reboot a process may carry the id and start time of one
// that died before it.
const std::string& boot_id() {
    static const std::string id = [] {
        std::string line;
        std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), line);
        return line;
    }();
    return id;
}

// This process, as a record's owner: machine, boot, process id and start time. Not kept: a forked
// child is another owner.
std::string this_process() {
    return fmt::format("{}:{}:{}:{}", fileops::machine_tag(), boot_id(), ::getpid(),
                       start_time(::getpid()).value_or("?"));
}

// True when the owner is a process of this machine that no longer runs. Records of other
// machines are theirs to finish. An owner written before the boot was part of it (machine,
// process id and start time) is judged by the process alone.
bool owner_gone(const std::string& owner) {
    std::vector<std::string> parts;
    for (std::size_t from = 0;;) {
        const auto colon = owner.find(':', from);
        parts.push_back(owner.substr(from, colon == std::string::npos ? colon : colon - from));
        if (colon == std::string::npos) break;
        from = colon + 1;
    }
    if (parts.size() != 3 && parts.size() != 4) return false;
    if (parts.front() != fileops::machine_tag()) return false;
    if (parts.size() == 4 && parts[1] != boot_id()) return true;
    pid_t pid = 0;
    try {
        pid = static_cast<pid_t>(std::stol(parts[parts.size() - 2]));
    } catch (const std::exception&) {
        return false;
    }
    const auto started = start_time(pid);
    return !started || *started != parts.back();
}

// The source as the processor finds it: by its path, links followed.
std::optional<fileops::FilePin> source_pin(const fs::path& path) { return fileops::pin_of(path, true); }

fileops::FileId id_in(sqlite3_stmt* s, int col) {
    return {static_cast<dev_t>(sqlite3_column_int64(s, col)), static_cast<ino_t>(sqlite3_column_int64(s, col + 1))};
}

// A file as a record pinned it: the size and time columns at `col` and `col + 1` are null in
// records of earlier versions, which knew the id alone.
struct Pinned {
    fileops::FilePin pin;
    bool whole = false;  // size and time known

    // Whether `seen` is that file. Only a whole pin tells our bytes from a file that was given
    // the same id later; an id alone has to do for an earlier version's record.
    bool matches(const fileops::FilePin& seen) const { return whole ? seen == pin : seen.id == pin.id; }
};

Pinned pinned_in(sqlite3_stmt* s, fileops::FileId id, int col) {
    Pinned p{{id, 0, 0}, sqlite3_column_type(s, col) != SQLITE_NULL && sqlite3_column_type(s, col + 1) != SQLITE_NULL};
    if (p.whole) {
        p.pin.size = static_cast<std::uint64_t>(sqlite3_column_int64(s, col));
        p.pin.mtime_ns = sqlite3_column_int64(s, col + 1);
    }
    return p;
}

struct NotedFile {
    std::int64_t row = 0;
    std::int64_t attempt = 0;
    fs::path dir;
    std::optional<std::string> placeholder;  // the name it held; none for an output
    std::optional<std::string> meant;  // an output's name, before a claim numbered it
    Pinned file;
    // Where a removal set it aside, and the name it had then.
    std::optional<std::string> aside;
    std::string aside_from;

    // Whether the file a status describes is this one, as it was noted.
    bool is(const struct stat& st) const {
        return S_ISREG(st.st_mode) && (!placeholder || st.st_size == 0) && file.matches(fileops::pin_from(st));
    }
};

struct Record {
    std::int64_t id = 0;
    std::string owner;
    std::string task;
    fs::path watch;
    fs::path src;
    Pinned src_pin;
    std::uint64_t orig_bytes = 0;
    std::int64_t after_id = 0;
    std::optional<std::string> error;
    std::optional<fileops::FileId> listed_folder;
    std::int64_t ended = 0;
    std::vector<NotedFile> files;
};

// Where the record's source stands now.
enum class Source {
    here,     // at its place, the very file the record was made for
    changed,  // its place holds another file, or the same one written since
    gone,
};

Source source_state(const Record& r) {
    const auto seen = source_pin(r.src);
    if (!seen) return Source::gone;
    if (r.src_pin.matches(*seen)) return Source::here;
    logging::log(logging::Level::info,
                 fmt::format("The source of an interrupted file changed since, it goes through as a new file: {}",
                             r.src.string()));
    return Source::changed;
}

// Where an output that was about to take its final name ended up, when it did take one: the
// folder's entry with that file's id, size and time and the name it was meant to take (or a
// numbered variant), never a temporary one. A claim by hard link that was cut short leaves the
// temporary name beside the final one. A file with the output's id that is not what was written
// (the number was given to another file since) is left alone.
std::optional<fs::path> find_placed(const NotedFile& f) {
    std::error_code ec;
    for (fs::directory_iterator it(f.dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto seen = fileops::pin_of(it->path());
        if (!seen || seen->id != f.file.pin.id) continue;
        const std::string name = it->path().filename().native();
        if (name.ends_with(TEMP_SUFFIX)) continue;
        if (f.file.matches(*seen) && (!f.meant || fileops::is_claimed_variant(name, *f.meant))) return it->path();
        logging::log(logging::Level::warn,
                     fmt::format("A file with the id of an interrupted file's output is not that output, left alone: {}",
                                 it->path().string()));
    }
    return std::nullopt;
}

std::size_t size_or_zero(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

bool history_has_row(history::HistoryDb& db, const Record& r) {
    bool found = false;
    const auto src = utf8::path_text(r.src);
    auto locked = db.lock();
    // A failed look counts as no row: a second row is a smaller harm than a missing one.
    run(locked.conn, "SELECT 1 FROM history WHERE id > ?1 AND task = ?2 AND src = ?3 LIMIT 1",
        {r.after_id, std::string_view(r.task), std::string_view(src)}, [&](sqlite3_stmt*) { found = true; });
    return found;
}

// Removes `f`, found at `path`, when it is still the file the record noted: the very file that
// is removed is looked at, not one that was at the path a moment before. Where it is set aside
// meanwhile is noted first, so that the next start finishes a removal this process did not.
bool remove_noted(history::HistoryDb& db, const NotedFile& f, const fs::path& path) {
    const auto noting = [&](const std::string& aside) {
        auto locked = db.lock();
        const auto err = history::with_reserve(locked, [&] {
            return write_steps(locked.conn, [&] {
                return run(locked.conn, "UPDATE file_step_files SET aside = ?1, aside_from = ?2 WHERE rowid = ?3",
                           {Bytes{aside}, Bytes{path.filename().native()}, f.row});
            });
        });
        if (!err.empty()) log_failure("record a step", err);
        return err.empty();
    };
    const auto removal = fileops::remove_if(path, [&](const struct stat& st) { return f.is(st); }, noting);
    if (removal.what == fileops::Removal::not_ours) {
        logging::log(logging::Level::warn,
                     fmt::format("A file of an interrupted run was replaced since, the new one is left alone: {}",
                                 path.string()));
    } else if (removal.what == fileops::Removal::failed) {
        logging::log(logging::Level::warn,
                     fmt::format("A file of an interrupted run could not be removed, it stays: {}: {}", path.string(),
                                 removal.why));
    }
    return removal.what == fileops::Removal::removed;
}

// Finishes the removals an earlier start set about and did not end: a file still under its
// private name goes when it is the one the record noted; another (a file that took the name just
// before the removal) goes back under the name it had.
void finish_removals(const Record& r) {
    for (const auto& f : r.files) {
        if (!f.aside) continue;
        const auto removal =
            fileops::finish_removal(f.dir, *f.aside, f.aside_from, [&](const struct stat& st) { return f.is(st); });
        const auto path = (f.dir / f.aside_from).string();
        switch (removal.what) {
        case fileops::Removal::removed:
            logging::log(logging::Level::info,
                         fmt::format("{} of an interrupted file removed: {}", f.placeholder ? "Placeholder" : "Output", path));
            break;
        case fileops::Removal::not_ours:
            // Otherwise it stays under the private name, which the removal's WARN has named.
            if (!fileops::pin_at(AT_FDCWD, (f.dir / *f.aside).native())) {
                logging::log(logging::Level::info,
                             fmt::format("A file set aside while an interrupted file was undone is back under its name: {}",
                                         path));
            }
            break;
        case fileops::Removal::failed:
            logging::log(logging::Level::warn,
                         fmt::format("A file of an interrupted run could not be removed, it stays as {}: {}",
                                     (f.dir / *f.aside).string(), removal.why));
            break;
        case fileops::Removal::absent:
            break;
        }
    }
}

// Removes the placeholders that still hold their name: the very file the claim made (same id
// and time) and still empty, so that nothing another writer put there since is touched.
void remove_placeholders(history::HistoryDb& db, const Record& r) {
    for (const auto& f : r.files) {
        if (!f.placeholder) continue;
        const auto path = f.dir / *f.placeholder;
        const auto seen = fileops::pin_of(path);
        if (!seen || seen->size != 0 || !f.file.matches(*seen)) continue;
        if (remove_noted(db, f, path)) {
            logging::log(logging::Level::info, fmt::format("Placeholder of an interrupted file removed: {}", path.string()));
        }
    }
}

// Removes the outputs an interrupted file's attempts placed, so that its next run gives them
// their names again instead of numbered ones beside them, and a file that will not run again
// leaves no half of itself behind. An earlier version's record knows its outputs by id alone,
// which another file may carry by now: those stay.
void remove_outputs(history::HistoryDb& db, const Record& r) {
    for (const auto& f : r.files) {
        if (f.placeholder) continue;
        const auto placed = find_placed(f);
        if (placed && !f.file.whole) {
            logging::log(logging::Level::warn,
                         fmt::format("Output of an interrupted file of an earlier version left in place: {}",
                                     placed->string()));
            continue;
        }
        if (placed && remove_noted(db, f, *placed)) {
            logging::log(logging::Level::info,
                         fmt::format("Output of an interrupted file removed: {}", placed->string()));
        }
    }
}

// The file in the watch folder's `reserved` folder that carries the source's pin, under whatever
// name the move gave it.
std::optional<fs::path> moved_into(const Record& r, std::string_view reserved) {
    std::error_code ec;
    for (fs::directory_iterator it(r.watch / reserved, ec), end; !ec && it != end; it.increment(ec)) {
        const auto seen = fileops::pin_of(it->path());
        if (seen && r.src_pin.matches(*seen)) return it->path();
    }
    return std::nullopt;
}

// Whether a source that is no longer at its place went into the quarantine: a file there carries
// its pin. An earlier version's record cannot tell, and its source is taken to have gone there.
bool quarantined(const Record& r) { return !r.src_pin.whole || moved_into(r, FAILED_DIR); }

// Inside the caller's transaction.
std::string delete_record(sqlite3* conn, std::int64_t id) {
    auto err = run(conn, "DELETE FROM file_step_files WHERE step = ?1", {id});
    if (err.empty()) err = run(conn, "DELETE FROM file_steps WHERE id = ?1", {id});
    return err;
}

std::string drop_record(sqlite3* conn, std::int64_t id) {
    return in_transaction(conn, [&] { return delete_record(conn, id); });
}

history::WithRow deleting(std::int64_t id) {
    return [id](sqlite3* conn) { return delete_record(conn, id); };
}

// What became of a record.
struct Settled {
    // A history row was written (or waits for disk space) with the record in its transaction;
    // otherwise the record is dropped.
    bool recorded = false;
    // The file at the source's place goes through (again): the source itself after its run was
    // undone, or another file (or the source written since), which no event will bring.
    bool again = false;
    bool changed = false;
};

Settled finish(history::HistoryDb& db, const Record& r) {
    tasks::Task task;
    task.name = r.task;
    task.watch = r.watch;
    const auto source = source_state(r);
    const bool here = source == Source::here;
    Settled settled{false, source != Source::gone, source == Source::changed};
    finish_removals(r);
    remove_placeholders(db, r);
    const auto record_row = [&](const std::string& result, std::uint64_t result_bytes, std::string_view status,
                                std::string_view error) {
        if (history_has_row(db, r)) return;
        history::insert(task, db, utf8::path_text(r.src), result, r.orig_bytes, result_bytes, status, error,
                        deleting(r.id));
        settled.recorded = true;
    };
    if (r.error) {
        // The move into quarantine happened when the source is there; else it goes through again.
        if (here || (source == Source::changed && !quarantined(r))) return settled;
        record_row("", 0, "fail", *r.error);
        return settled;
    }
    const bool earlier_version = r.ended == EARLIER_VERSION;
    // The script's operations did not all end: what they placed is half a job, and the file goes
    // through again from its source. A source that left before the end was taken away by someone
    // else, and a file half done is not done. That holds for a source found in the archive too:
    // a run archives only once its record says it ended, so another task watching the folder, or
    // the user, put it there.
    if (!r.ended || (earlier_version && here)) {
        remove_outputs(db, r);
        if (source == Source::gone) {
            logging::log(logging::Level::warn,
                         fmt::format("Source of an interrupted file went away before it was done: {}", r.src.string()));
        }
        return settled;
    }
    // The result is the newest output of the attempt that ended, even if the process died before
    // it could note its name. A source that has left under an earlier version's record was archived
    // after its operations ended: its newest output is the result.
    std::optional<fs::path> result;
    for (auto f = r.files.rbegin(); f != r.files.rend() && !result; ++f) {
        if (!f->placeholder && (earlier_version || f->attempt == r.ended)) result = find_placed(*f);
    }
    // Nothing got a final name: the source was not touched and simply goes through again.
    if (!result) return settled;
    // The file is done. A source written since is a new file, not the original of this result.
    if (here) {
        settled.again = false;
        auto archived = executor::move_source(task, r.src, r.listed_folder, ORIGINALS_DIR);
        if (archived) {
            logging::log(logging::Level::info, fmt::format("Original archived: {}", archived->string()));
        } else {
            logging::log(logging::Level::error,
                         fmt::format("Failed to archive original ({} left in place, may be re-processed): {}",
                                     r.src.string(), archived.error().chain()));
        }
    }
    record_row(utf8::path_text(*result), size_or_zero(*result), "ok", "");
    return settled;
}


}  // namespace

FileSteps::FileSteps(history::HistoryDb& db, const tasks::Task& task, const fs::path& source,
                     std::uint64_t source_size, std::optional<fileops::FileId> listed_folder)
    : db_(db), task_(task), source_(source), source_size_(source_size), listed_folder_(listed_folder) {}

// Runs inside the caller's transaction; id_ is set once that commits.
std::string FileSteps::create_record(sqlite3* conn, std::int64_t& id) {
    const auto src = source_pin(source_).value_or(fileops::FilePin{});
    const std::string owner = this_process();
    auto err = ensure_tables(conn);
    if (err.empty()) {
        err = run(conn,
                  "INSERT INTO file_steps (owner, task, watch, src, src_dev, src_ino, orig_bytes, after_id, listed_dev,"
                  " listed_ino, src_size, src_mtime) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7,"
                  " (SELECT IFNULL(MAX(id), 0) FROM history), ?8, ?9, ?10, ?11)",
                  {std::string_view(owner), std::string_view(task_.name), Bytes{task_.watch.native()},
                   Bytes{source_.native()}, static_cast<std::int64_t>(src.id.dev), static_cast<std::int64_t>(src.id.ino),
                   as_int(source_size_),
                   listed_folder_ ? Value(static_cast<std::int64_t>(listed_folder_->dev)) : Value(nullptr),
                   listed_folder_ ? Value(static_cast<std::int64_t>(listed_folder_->ino)) : Value(nullptr),
                   as_int(src.size), src.mtime_ns});
    }
    if (err.empty()) id = sqlite3_last_insert_rowid(conn);
    return err;
}

void FileSteps::attempt() { ++attempt_; }

void FileSteps::placing(const fileops::Dir& folder, const std::string& name, const fileops::FilePin& file) {
    note_file(folder, false, name, file);
}

void FileSteps::holding(const fileops::Dir& folder, const std::string& name, const fileops::FilePin& file) {
    note_file(folder, true, name, file);
}

void FileSteps::note_file(const fileops::Dir& folder, bool placeholder, const std::string& name,
                          const fileops::FilePin& file) {
    write_step([&](sqlite3* conn, std::int64_t id) {
        return run(conn,
                   "INSERT INTO file_step_files (step, attempt, dir, name, meant, dev, ino, size, mtime)"
                   " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                   {id, attempt_, Bytes{folder.path.native()}, placeholder ? Value(Bytes{name}) : Value(nullptr),
                    placeholder ? Value(nullptr) : Value(Bytes{name}), static_cast<std::int64_t>(file.id.dev),
                    static_cast<std::int64_t>(file.id.ino), as_int(file.size), file.mtime_ns});
    });
}

void FileSteps::write_step(const std::function<std::string(sqlite3* conn, std::int64_t id)>& step) {
    auto locked = db_.lock();
    std::int64_t id = id_.value_or(0);
    const auto err = history::with_reserve(locked, [&] {
        return write_steps(locked.conn, [&] {
            auto e = id_ ? std::string() : create_record(locked.conn, id);
            return e.empty() ? step(locked.conn, id) : e;
        });
    });
    if (!err.empty()) {
        log_failure("record a step", err);
        step_lost_ = true;
        return;
    }
    id_ = id;
}

bool FileSteps::ended() {
    if (!id_) return !step_lost_;
    auto locked = db_.lock();
    const auto err = history::with_reserve(locked, [&] {
        return write_steps(locked.conn,
                           [&] { return run(locked.conn, "UPDATE file_steps SET ended = ?1 WHERE id = ?2", {attempt_, *id_}); });
    });
    if (!err.empty()) log_failure("record a step", err);
    return err.empty();
}

void FileSteps::quarantining(std::string_view error) {
    write_step([&](sqlite3* conn, std::int64_t id) {
        return run(conn, "UPDATE file_steps SET error = ?1 WHERE id = ?2", {error, id});
    });
}

history::WithRow FileSteps::with_row() {
    if (!id_) return {};
    const auto id = std::exchange(id_, std::nullopt);
    return deleting(*id);
}

void FileSteps::finished() {
    if (!id_) return;
    auto locked = db_.lock();
    const auto err = history::with_reserve(
        locked, [&] { return write_steps(locked.conn, [&] { return delete_record(locked.conn, *id_); }); });
    if (!err.empty()) log_failure("record a step", err);
    id_.reset();
}

Recovered finish_interrupted(history::HistoryDb& db, std::optional<std::string_view> only_task) {
    std::vector<Record> left;
    {
        auto locked = db.lock();
        auto err = history::with_reserve(locked, [&] { return in_transaction(locked.conn, [&] { return ensure_tables(locked.conn); }); });
        if (err.empty()) {
            err = run(locked.conn,
                      "SELECT id, owner, task, watch, src, src_dev, src_ino, orig_bytes, after_id, error, listed_dev,"
                      " listed_ino, ended, src_size, src_mtime FROM file_steps ORDER BY id",
                      {}, [&](sqlite3_stmt* s) {
                          Record r;
                          r.id = sqlite3_column_int64(s, 0);
                          r.owner = blob(s, 1);
                          r.task = blob(s, 2);
                          r.watch = blob(s, 3);
                          r.src = blob(s, 4);
                          r.src_pin = pinned_in(s, id_in(s, 5), 13);
                          r.orig_bytes = static_cast<std::uint64_t>(std::max<sqlite3_int64>(sqlite3_column_int64(s, 7), 0));
                          r.after_id = sqlite3_column_int64(s, 8);
                          if (sqlite3_column_type(s, 9) != SQLITE_NULL) r.error = blob(s, 9);
                          if (sqlite3_column_type(s, 10) != SQLITE_NULL) r.listed_folder = id_in(s, 10);
                          r.ended = sqlite3_column_int64(s, 12);
                          if (owner_gone(r.owner) && (!only_task || r.task == *only_task)) left.push_back(std::move(r));
                      });
        }
        for (auto r = left.begin(); err.empty() && r != left.end(); ++r) {
            err = run(locked.conn,
                      "SELECT attempt, dir, name, dev, ino, size, mtime, meant, rowid, aside, aside_from"
                      " FROM file_step_files WHERE step = ?1 ORDER BY rowid",
                      {r->id}, [&](sqlite3_stmt* s) {
                          NotedFile f;
                          f.row = sqlite3_column_int64(s, 8);
                          if (sqlite3_column_type(s, 9) != SQLITE_NULL) f.aside = blob(s, 9);
                          f.aside_from = blob(s, 10);
                          f.attempt = sqlite3_column_int64(s, 0);
                          f.dir = blob(s, 1);
                          if (sqlite3_column_type(s, 2) != SQLITE_NULL) f.placeholder = blob(s, 2);
                          f.file = pinned_in(s, id_in(s, 3), 5);
                          if (sqlite3_column_type(s, 7) != SQLITE_NULL) f.meant = blob(s, 7);
                          r->files.push_back(std::move(f));
                      });
        }
        if (!err.empty()) {
            log_failure("read the steps of interrupted files", err);
            return {};
        }
    }
    Recovered recovered;
    const std::string me = this_process();
    for (const auto& r : left) {
        // Taken over first, so that two processes starting at once do not both finish one file.
        bool claimed = false;
        {
            auto locked = db.lock();
            const auto err = run(locked.conn, "UPDATE file_steps SET owner = ?1 WHERE id = ?2 AND owner = ?3",
                                 {std::string_view(me), r.id, std::string_view(r.owner)});
            claimed = err.empty() && sqlite3_changes(locked.conn) == 1;
        }
        if (!claimed) continue;
        ++recovered.finished;
        const auto settled = finish(db, r);
        if (settled.again) recovered.again.push_back({r.task, r.watch, r.src, settled.changed});
        if (settled.recorded) continue;
        auto locked = db.lock();
        const auto err = history::with_reserve(locked, [&] { return drop_record(locked.conn, r.id); });
        if (!err.empty()) log_failure("record a step", err);
    }
    return recovered;
}

bool in_hand(history::HistoryDb& db, const fs::path& source) {
    const auto now = source_pin(source);
    if (!now) return false;
    bool held = false;
    auto locked = db.lock();
    // No table yet, or a failed look: no process has recorded a step for any file. A record of
    // an earlier file that had the same name is no one's hold on this one.
    run(locked.conn, "SELECT owner, src_dev, src_ino, src_size, src_mtime FROM file_steps WHERE src = ?1",
        {Bytes{source.native()}},
        [&](sqlite3_stmt* s) { held |= pinned_in(s, id_in(s, 1), 3).matches(*now) && !owner_gone(blob(s, 0)); });
    return held;
}

}  // namespace quillmat::file_steps
