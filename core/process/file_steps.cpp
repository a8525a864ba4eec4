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
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/base/logging.h"
#include "core/base/reserved.h"
#include "core/base/utf8.h"

namespace quillmat::file_steps {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS file_steps (id INTEGER PRIMARY KEY, owner TEXT NOT NULL, task TEXT NOT NULL,"
    " watch BLOB NOT NULL, src BLOB NOT NULL, src_dev INTEGER NOT NULL, src_ino INTEGER NOT NULL,"
    " orig_bytes INTEGER NOT NULL, after_id INTEGER NOT NULL, placing_dir BLOB, placing_dev INTEGER,"
    " placing_ino INTEGER, result BLOB, result_bytes INTEGER NOT NULL DEFAULT 0, error TEXT, listed_dev INTEGER,"
    " listed_ino INTEGER)";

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

// The start time of process `pid` in clock ticks since boot, which tells a process from a later
// one that got the same id.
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

// This process, as a record's owner: machine, process id and start time. Not kept: a forked
// child is another owner.
std::string this_process() {
    return fmt::format("{}:{}:{}", fileops::machine_tag(), ::getpid(), start_time(::getpid()).value_or("?"));
}

// True when the owner is a process of this machine that no longer runs. Records of other
// machines are theirs to finish.
bool owner_gone(const std::string& owner) {
    const auto first = owner.find(':');
    const auto second = owner.find(':', first == std::string::npos ? first : first + 1);
    if (first == std::string::npos || second == std::string::npos) return false;
    if (owner.substr(0, first) != fileops::machine_tag()) return false;
    pid_t pid = 0;
    try {
        pid = static_cast<pid_t>(std::stol(owner.substr(first + 1, second - first - 1)));
    } catch (const std::exception&) {
        return false;
    }
    const auto started = start_time(pid);
    return !started || *started != owner.substr(second + 1);
}

std::optional<fileops::FileId> id_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return fileops::FileId{st.st_dev, st.st_ino};
}

struct Record {
    std::int64_t id = 0;
    std::string owner;
    std::string task;
    fs::path watch;
    fs::path src;
    fileops::FileId src_id;
    std::uint64_t orig_bytes = 0;
    std::int64_t after_id = 0;
    std::optional<fs::path> placing_dir;
    fileops::FileId placing_id;
    std::optional<fs::path> result;
    std::uint64_t result_bytes = 0;
    std::optional<std::string> error;
    std::optional<fileops::FileId> listed_folder;
};

// Where the file that was about to take its final name ended up, when it did take one: the
// folder's entry with that file's id and a name that is not a temporary one.
std::optional<fs::path> find_placed(const fs::path& folder, fileops::FileId file) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || fileops::FileId{st.st_dev, st.st_ino} != file) continue;
        if (it->path().filename().native().ends_with(TEMP_SUFFIX)) return std::nullopt;
        return it->path();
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

void finish(history::HistoryDb& db, Record r) {
    tasks::Task task;
    task.name = r.task;
    task.watch = r.watch;
    const bool source_here = id_of(r.src) == r.src_id;
    if (r.error) {
        // The move into quarantine happened when the source has gone; else it goes through again.
        if (!source_here && !history_has_row(db, r)) {
            history::insert(task, db, utf8::path_text(r.src), "", r.orig_bytes, 0, "fail", *r.error);
        }
        return;
    }
    // The last file announced is the newest output when it got its name, even if the process died
    // before it could note the name.
    if (r.placing_dir) {
        if (auto placed = find_placed(*r.placing_dir, r.placing_id)) {
            r.result = *placed;
            r.result_bytes = size_or_zero(*placed);
        }
    }
    // Nothing got a final name: the source was not touched and simply goes through again.
    if (!r.result) return;
    if (source_here) {
        auto archived = executor::move_source(task, r.src, r.listed_folder, ORIGINALS_DIR);
        if (archived) {
            logging::log(logging::Level::info, fmt::format("Original archived: {}", archived->string()));
        } else {
            logging::log(logging::Level::error,
                         fmt::format("Failed to archive original ({} left in place, may be re-processed): {}",
                                     r.src.string(), archived.error().chain()));
        }
    }
    if (!history_has_row(db, r)) {
        history::insert(task, db, utf8::path_text(r.src), utf8::path_text(*r.result), r.orig_bytes, r.result_bytes,
                        "ok", "");
    }
}

}  // namespace

FileSteps::FileSteps(history::HistoryDb& db, const tasks::Task& task, const fs::path& source,
                     std::uint64_t source_size, std::optional<fileops::FileId> listed_folder)
    : db_(db), task_(task), source_(source), source_size_(source_size), listed_folder_(listed_folder) {}

bool FileSteps::ensure_record() {
    if (id_) return true;
    const auto src_id = id_of(source_).value_or(fileops::FileId{});
    const std::string owner = this_process();
    auto locked = db_.lock();
    std::int64_t after = 0;
    auto err = run(locked.conn, TABLE_SQL, {});
    if (err.empty()) {
        err = run(locked.conn, "SELECT IFNULL(MAX(id), 0) FROM history", {},
                  [&](sqlite3_stmt* s) { after = sqlite3_column_int64(s, 0); });
    }
    if (err.empty()) {
        err = run(locked.conn,
                  "INSERT INTO file_steps (owner, task, watch, src, src_dev, src_ino, orig_bytes, after_id, listed_dev,"
                  " listed_ino) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                  {std::string_view(owner), std::string_view(task_.name), Bytes{task_.watch.native()},
                   Bytes{source_.native()}, static_cast<std::int64_t>(src_id.dev), static_cast<std::int64_t>(src_id.ino),
                   as_int(source_size_), after,
                   listed_folder_ ? Value(static_cast<std::int64_t>(listed_folder_->dev)) : Value(nullptr),
                   listed_folder_ ? Value(static_cast<std::int64_t>(listed_folder_->ino)) : Value(nullptr)});
    }
    if (!err.empty()) {
        log_failure("record a step", err);
        return false;
    }
    id_ = sqlite3_last_insert_rowid(locked.conn);
    return true;
}

void FileSteps::placing(const fileops::Dir& folder, fileops::FileId file) {
    if (!ensure_record()) return;
    auto locked = db_.lock();
    const auto err = run(locked.conn, "UPDATE file_steps SET placing_dir = ?1, placing_dev = ?2, placing_ino = ?3 WHERE id = ?4",
                         {Bytes{folder.path.native()}, static_cast<std::int64_t>(file.dev),
                          static_cast<std::int64_t>(file.ino), *id_});
    if (!err.empty()) log_failure("record a step", err);
}

void FileSteps::placed(const fs::path& path, std::uint64_t size) {
    if (!ensure_record()) return;
    auto locked = db_.lock();
    const auto err = run(locked.conn, "UPDATE file_steps SET result = ?1, result_bytes = ?2 WHERE id = ?3",
                         {Bytes{path.native()}, as_int(size), *id_});
    if (!err.empty()) log_failure("record a step", err);
}

void FileSteps::quarantining(std::string_view error) {
    if (!ensure_record()) return;
    auto locked = db_.lock();
    const auto err = run(locked.conn, "UPDATE file_steps SET error = ?1 WHERE id = ?2", {error, *id_});
    if (!err.empty()) log_failure("record a step", err);
}

void FileSteps::finished() {
    if (!id_) return;
    auto locked = db_.lock();
    const auto err = run(locked.conn, "DELETE FROM file_steps WHERE id = ?1", {*id_});
    if (!err.empty()) log_failure("record a step", err);
    id_.reset();
}

std::size_t finish_interrupted(history::HistoryDb& db) {
    std::vector<Record> left;
    {
        auto locked = db.lock();
        auto err = run(locked.conn, TABLE_SQL, {});
        if (err.empty()) {
            err = run(locked.conn,
                      "SELECT id, owner, task, watch, src, src_dev, src_ino, orig_bytes, after_id, placing_dir,"
                      " placing_dev, placing_ino, result, result_bytes, error, listed_dev, listed_ino FROM file_steps ORDER BY id",
                      {}, [&](sqlite3_stmt* s) {
                          Record r;
                          r.id = sqlite3_column_int64(s, 0);
                          r.owner = blob(s, 1);
                          r.task = blob(s, 2);
                          r.watch = blob(s, 3);
                          r.src = blob(s, 4);
                          r.src_id = {static_cast<dev_t>(sqlite3_column_int64(s, 5)),
                                      static_cast<ino_t>(sqlite3_column_int64(s, 6))};
                          r.orig_bytes = static_cast<std::uint64_t>(std::max<sqlite3_int64>(sqlite3_column_int64(s, 7), 0));
                          r.after_id = sqlite3_column_int64(s, 8);
                          if (sqlite3_column_type(s, 9) != SQLITE_NULL) {
                              r.placing_dir = blob(s, 9);
                              r.placing_id = {static_cast<dev_t>(sqlite3_column_int64(s, 10)),
                                              static_cast<ino_t>(sqlite3_column_int64(s, 11))};
                          }
                          if (sqlite3_column_type(s, 12) != SQLITE_NULL) r.result = blob(s, 12);
                          r.result_bytes =
                              static_cast<std::uint64_t>(std::max<sqlite3_int64>(sqlite3_column_int64(s, 13), 0));
                          if (sqlite3_column_type(s, 14) != SQLITE_NULL) r.error = blob(s, 14);
                          if (sqlite3_column_type(s, 15) != SQLITE_NULL) {
                              r.listed_folder = {static_cast<dev_t>(sqlite3_column_int64(s, 15)),
                                                 static_cast<ino_t>(sqlite3_column_int64(s, 16))};
                          }
                          if (owner_gone(r.owner)) left.push_back(std::move(r));
                      });
        }
        if (!err.empty()) {
            log_failure("read the steps of interrupted files", err);
            return 0;
        }
    }
    std::size_t finished = 0;
    const std::string me = this_process();
    for (auto& r : left) {
        // Taken over first, so that two processes starting at once do not both finish one file.
        bool claimed = false;
        {
            auto locked = db.lock();
            const auto err = run(locked.conn, "UPDATE file_steps SET owner = ?1 WHERE id = ?2 AND owner = ?3",
                                 {std::string_view(me), r.id, std::string_view(r.owner)});
            claimed = err.empty() && sqlite3_changes(locked.conn) == 1;
        }
        if (!claimed) continue;
        const auto id = r.id;
        finish(db, std::move(r));
        auto locked = db.lock();
        const auto err = run(locked.conn, "DELETE FROM file_steps WHERE id = ?1", {id});
        if (!err.empty()) log_failure("record a step", err);
        ++finished;
    }
    return finished;
}

}  // namespace quillmat::file_steps
