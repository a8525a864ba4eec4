#include "core/process/history.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/base/logging.h"
#include "core/base/utf8.h"

namespace quillmat::history {

namespace fs = std::filesystem;

namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;
// The write-ahead log is copied into the database and begun again from its start once it holds
// this many pages (SQLite's default is 1000). It keeps the size it once reached, so this is what
// it may still have to grow by when the disk fills: a few hundred kilobytes, which the room kept
// on the disk (core/base/disk_reserve) covers besides the rows themselves.
constexpr int WAL_CHECKPOINT_PAGES = 128;

Error sqlite_error(sqlite3* conn, int code) {
    if (conn) return Error(sqlite3_errmsg(conn));
    return Error(sqlite3_errstr(code));
}

Result<Statement> prepare(sqlite3* conn, std::string_view sql, const char** tail = nullptr) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt, tail);
    if (rc != SQLITE_OK) return sqlite_error(conn, rc);
    return Statement(stmt);
}

// Runs every statement of `sql` in turn, stepping each to its end.
Status execute_batch(sqlite3* conn, std::string_view sql) {
    const char* rest = sql.data();
    const char* end = sql.data() + sql.size();
    while (rest < end) {
        const char* tail = nullptr;
        auto stmt = prepare(conn, std::string_view(rest, static_cast<std::size_t>(end - rest)), &tail);
        if (!stmt) return std::move(stmt).error();
        rest = tail;
        if (!stmt->get()) continue;  // only white space or a comment was left
        int rc;
        while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) return sqlite_error(conn, rc);
    }
    return {};
}

Status bind_text(sqlite3* conn, sqlite3_stmt* stmt, int index, std::string_view text) {
    const int rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return sqlite_error(conn, rc);
    return {};
}

Status bind_size(sqlite3* conn, sqlite3_stmt* stmt, int index, std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<sqlite3_int64>::max()))
        return Error(fmt::format("size {} does not fit a signed 64-bit integer", value));
    const int rc = sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(value));
    if (rc != SQLITE_OK) return sqlite_error(conn, rc);
    return {};
}

// Why a row did not reach the database, and whether lack of space was the reason.
struct WriteFailure {
    Error error;
    bool no_space = false;
};

// SQLite reports a full disk as SQLITE_FULL, but a write the system refuses for another quota
// (a user's disk quota) arrives as an I/O error carrying the system's reason.
bool is_no_space(sqlite3* conn, int rc) {
    if ((rc & 0xff) == SQLITE_FULL) return true;
    if ((rc & 0xff) != SQLITE_IOERR) return false;
    const int err = sqlite3_system_errno(conn);
    return err == ENOSPC || err == EDQUOT;
}

bool refused_for_space(const std::optional<WriteFailure>& failed) { return failed && failed->no_space; }

// Sets up a new connection. This writes even to a database that exists: the first statement makes
// the write-ahead log's shared-memory index when no other connection has it; a new file gets its
// table and index as well.
std::optional<WriteFailure> set_up(sqlite3* conn) {
    for (const std::string& sql : {std::string("PRAGMA journal_mode = WAL"),
                                   fmt::format("PRAGMA busy_timeout = {}", BUSY_TIMEOUT_MS),
                                   fmt::format("PRAGMA wal_autocheckpoint = {}", WAL_CHECKPOINT_PAGES),
                                   std::string(SCHEMA_SQL)}) {
        if (auto done = execute_batch(conn, sql); !done) {
            return WriteFailure{std::move(done).error(), is_no_space(conn, sqlite3_extended_errcode(conn))};
        }
    }
    return std::nullopt;
}

std::optional<WriteFailure> write_entry(sqlite3* conn, const HistoryEntry& row) {
    auto stmt = prepare(conn, INSERT_SQL);
    if (!stmt) return WriteFailure{std::move(stmt).error(), is_no_space(conn, sqlite3_extended_errcode(conn))};
    sqlite3_stmt* s = stmt->get();
    for (auto bound : {bind_text(conn, s, 1, row.ts), bind_text(conn, s, 2, row.task), bind_text(conn, s, 3, row.src),
                       bind_text(conn, s, 4, row.result), bind_size(conn, s, 5, row.orig_bytes),
                       bind_size(conn, s, 6, row.result_bytes), bind_text(conn, s, 7, row.status),
                       bind_text(conn, s, 8, row.error)}) {
        if (!bound) return WriteFailure{std::move(bound).error()};
    }
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) return WriteFailure{sqlite_error(conn, rc), is_no_space(conn, rc)};
    return std::nullopt;
}

std::optional<WriteFailure> exec_step(sqlite3* conn, const char* sql) {
    const int rc = sqlite3_exec(conn, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return WriteFailure{sqlite_error(conn, rc), is_no_space(conn, rc)};
    return std::nullopt;
}

// A failed statement may or may not have ended the transaction around it.
void roll_back(sqlite3* conn) {
    if (!sqlite3_get_autocommit(conn)) sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
}

// The row and its work, inside the caller's transaction.
std::optional<WriteFailure> write_with_row(sqlite3* conn, const WaitingRow& waiting) {
    if (auto failed = write_entry(conn, waiting.row)) return failed;
    if (!waiting.with_row) return std::nullopt;
    if (auto err = waiting.with_row(conn); !err.empty()) {
        return WriteFailure{Error(err), is_no_space(conn, sqlite3_extended_errcode(conn))};
    }
    return std::nullopt;
}

// `write` in one transaction, rolled back when any part fails.
std::optional<WriteFailure> in_transaction(sqlite3* conn, const std::function<std::optional<WriteFailure>()>& write) {
    if (auto failed = exec_step(conn, "BEGIN IMMEDIATE")) return failed;
    auto failed = write();
    if (!failed) failed = exec_step(conn, "COMMIT");
    if (failed) roll_back(conn);
    return failed;
}

// One row with its work: a transaction of its own when it has work.
std::optional<WriteFailure> write_row(sqlite3* conn, const WaitingRow& waiting) {
    if (!waiting.with_row) return write_entry(conn, waiting.row);
    return in_transaction(conn, [&] { return write_with_row(conn, waiting); });
}

// Writes the rows a full disk refused, oldest first. The oldest goes alone: while the disk is
// still full that one attempt is all an insert pays. The rest follow in one transaction, so a
// failure half way leaves no row written twice.
std::optional<WriteFailure> write_unwritten(sqlite3* conn, std::deque<WaitingRow>& rows) {
    if (rows.empty()) return std::nullopt;
    if (auto failed = write_row(conn, rows.front())) return failed;
    rows.pop_front();
    std::size_t written = 1;
    if (!rows.empty()) {
        auto failed = in_transaction(conn, [&]() -> std::optional<WriteFailure> {
            for (const auto& waiting : rows) {
                if (auto row_failed = write_with_row(conn, waiting)) return row_failed;
            }
            return std::nullopt;
        });
        if (failed) return failed;
        written += rows.size();
        rows.clear();
    }
    logging::log(logging::Level::info, fmt::format("Wrote {} history rows kept while the disk was full", written));
    return std::nullopt;
}

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "an integer";
        case SQLITE_FLOAT: return "a real number";
        case SQLITE_TEXT: return "text";
        case SQLITE_BLOB: return "a blob";
        default: return "null";
    }
}

Error column_error(sqlite3_stmt* stmt, int col, std::string_view problem) {
    const char* name = sqlite3_column_name(stmt, col);
    return Error(fmt::format("column {} ({}): {}", col, name ? name : "?", problem));
}

// Assigns into `into` so that a reused entry keeps its buffers from row to row.
Status text_column(sqlite3_stmt* stmt, int col, std::string& into) {
    const int type = sqlite3_column_type(stmt, col);
    if (type != SQLITE_TEXT)
        return column_error(stmt, col, fmt::format("expected text, found {}", type_name(type)));
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
    const std::string_view text(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
    if (!utf8::is_valid(text)) return column_error(stmt, col, "text is not valid UTF-8");
    into.assign(text);
    return {};
}

Result<std::uint64_t> size_column(sqlite3_stmt* stmt, int col) {
    const int type = sqlite3_column_type(stmt, col);
    if (type != SQLITE_INTEGER)
        return column_error(stmt, col, fmt::format("expected an integer, found {}", type_name(type)));
    const sqlite3_int64 value = sqlite3_column_int64(stmt, col);
    return value < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(value);
}

Status read_row(sqlite3_stmt* s, HistoryEntry& e) {
    std::string* texts[] = {&e.ts, &e.task, &e.src, &e.result};
    for (int col = 0; col < 4; ++col) {
        if (auto text = text_column(s, col, *texts[col]); !text) return text;
    }
    std::uint64_t* sizes[] = {&e.orig_bytes, &e.result_bytes};
    for (int col = 4; col < 6; ++col) {
        auto size = size_column(s, col);
        if (!size) return std::move(size).error();
        *sizes[col - 4] = *size;
    }
    std::string* tail[] = {&e.status, &e.error};
    for (int col = 6; col < 8; ++col) {
        if (auto text = text_column(s, col, *tail[col - 6]); !text) return text;
    }
    return {};
}

}  // namespace

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void HistoryDb::Closer::operator()(sqlite3* conn) const { sqlite3_close_v2(conn); }

HistoryDb::HistoryDb(sqlite3* conn) : conn_(conn), mutex_(std::make_unique<std::mutex>()) {}

HistoryDb::~HistoryDb() {
    if (!conn_ || unwritten_.empty()) return;
    const auto failed = write_with_reserve(
        reserve_.get(), [&] { return write_unwritten(conn_.get(), unwritten_); }, refused_for_space);
    if (!failed) return;
    const auto kept = static_cast<std::size_t>(
        std::count_if(unwritten_.begin(), unwritten_.end(), [](const WaitingRow& w) { return bool(w.with_row); }));
    if (kept > 0) {
        logging::log_and_tell(logging::Level::error,
                     fmt::format("{} history rows still wait for disk space; the next start writes them from their "
                                 "files' records: {}",
                                 kept, failed->error.chain()));
    }
    if (kept < unwritten_.size()) {
        logging::log_and_tell(logging::Level::error, fmt::format("{} history rows lost, the disk had no room for them: {}",
                                                        unwritten_.size() - kept, failed->error.chain()));
    }
}

HistoryDb::Locked HistoryDb::lock() { return Locked{std::unique_lock(*mutex_), conn_.get(), reserve_.get()}; }

std::string with_reserve(const HistoryDb::Locked& locked, const std::function<std::string()>& write) {
    return write_with_reserve(locked.reserve, write, [&](const std::string& err) {
        // The text is all that is left: a rolled-back transaction has reset the connection's code.
        if (err == sqlite3_errstr(SQLITE_FULL)) return true;
        const int sys = sqlite3_system_errno(locked.conn);
        return err == sqlite3_errstr(SQLITE_IOERR) && (sys == ENOSPC || sys == EDQUOT);
    });
}

Result<HistoryDb> open(const fs::path& path, std::shared_ptr<DiskReserve> reserve) {
    std::error_code ignored;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ignored);

    auto failed = [&](Error cause) {
        return Error(fmt::format("Failed to open history database: {}", path.string()), std::move(cause));
    };

    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // Even a failed open may hand back a handle, which carries the error text and must be closed.
    HistoryDb db(raw);
    if (rc != SQLITE_OK) return failed(sqlite_error(raw, rc));
    db.reserve_ = std::move(reserve);
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS);

    // A start on a full disk is what the room kept on it is for, as much as any later write.
    if (const auto set = write_with_reserve(db.reserve_.get(), [&] { return set_up(raw); }, refused_for_space)) {
        if (set->no_space) return failed(Error("the data folder's disk is full", set->error));
        return failed(set->error);
    }
    return db;
}

void insert(const tasks::Task& task, HistoryDb& db, std::string_view src, std::string_view result,
            std::uint64_t orig_bytes, std::uint64_t result_bytes, std::string_view status,
            std::string_view error, WithRow with_row) {
    WaitingRow row{HistoryEntry{format_ts(std::chrono::system_clock::now()), task.name, std::string(src),
                                std::string(result), orig_bytes, result_bytes, std::string(status),
                                std::string(error)},
                   std::move(with_row)};
    auto locked = db.lock();
    // Rows kept from a full disk go first, so that the table's order stays the order of events;
    // while they cannot be written, this one waits behind them.
    bool behind = false;
    const auto failed = write_with_reserve(
        locked.reserve,
        [&] {
            auto f = write_unwritten(locked.conn, db.unwritten_);
            behind = f.has_value();
            if (!f) f = write_row(locked.conn, row);
            return f;
        },
        refused_for_space);
    if (!failed) return;
    logging::log(logging::Level::error, fmt::format("Failed to write history: {}", failed->error.chain()));
    if (!behind && !failed->no_space) return;
    if (db.unwritten_.size() >= UNWRITTEN_ROWS_MAX) {
        const auto& oldest = db.unwritten_.front().row;
        logging::log(logging::Level::warn,
                     fmt::format("History row dropped, {} rows already wait for disk space: {} {} {} ({})",
                                 UNWRITTEN_ROWS_MAX, oldest.ts, oldest.task, oldest.src, oldest.status));
        db.unwritten_.pop_front();
    }
    db.unwritten_.push_back(std::move(row));
}

// With a task name: the query for one task (?1 name, ?2 limit); without: the query for all (?1 limit).
Status for_each_entry(HistoryDb& db, std::optional<std::string_view> task, std::uint32_t limit,
                      const EntryVisitor& visit) {
    auto locked = db.lock();
    auto stmt = prepare(locked.conn, task ? SELECT_TASK_SQL : SELECT_ALL_SQL);
    if (!stmt) return std::move(stmt).error();
    int limit_index = 1;
    if (task) {
        if (auto bound = bind_text(locked.conn, stmt->get(), 1, *task); !bound) return bound;
        limit_index = 2;
    }
    const int rc = sqlite3_bind_int64(stmt->get(), limit_index, limit);
    if (rc != SQLITE_OK) return sqlite_error(locked.conn, rc);
    return visit_entries(*stmt, visit);
}

namespace {

Result<std::vector<HistoryEntry>> collect(HistoryDb& db, std::optional<std::string_view> task, std::uint32_t limit) {
    std::vector<HistoryEntry> entries;
    auto st = for_each_entry(db, task, limit, [&](const HistoryEntry& e) { entries.push_back(e); });
    if (!st) return std::move(st).error();
    return entries;
}

}  // namespace

Result<std::vector<HistoryEntry>> list_task(HistoryDb& db, std::string_view task, std::uint32_t limit) {
    return collect(db, task, limit);
}

Result<std::vector<HistoryEntry>> list_all(HistoryDb& db, std::uint32_t limit) {
    return collect(db, std::nullopt, limit);
}

Result<std::vector<HistoryEntry>> collect_entries(Statement& query) {
    std::vector<HistoryEntry> entries;
    auto st = visit_entries(query, [&](const HistoryEntry& e) { entries.push_back(e); });
    if (!st) return std::move(st).error();
    return entries;
}

Status visit_entries(Statement& query, const EntryVisitor& visit) {
    HistoryEntry entry;
    while (true) {
        const int rc = sqlite3_step(query.get());
        if (rc == SQLITE_DONE) return {};
        if (rc != SQLITE_ROW) return sqlite_error(sqlite3_db_handle(query.get()), rc);
        if (auto read = read_row(query.get(), entry); !read) return read;
        visit(entry);
    }
}

Result<HistoryEntry> entry_from_row(const Statement& query) {
    HistoryEntry e;
    if (auto read = read_row(query.get(), e); !read) return std::move(read).error();
    return e;
}
std::string format_ts(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    long offset = 0;
    if (localtime_r(&secs, &tm)) {
        offset = tm.tm_gmtoff;
    } else {
        gmtime_r(&secs, &tm);
    }
    const char sign = offset < 0 ? '-' : '+';
    const long abs_offset = offset < 0 ? -offset : offset;
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, abs_offset / 3600,
                       (abs_offset % 3600) / 60);
}

}  // namespace quillmat::history
