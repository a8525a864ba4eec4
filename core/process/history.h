// The history store: one row per processed file in the SQLite database history.db.
//
// open() gives a HistoryDb (one connection behind a lock; share it among threads by pointer),
// insert() writes a row and only logs its failures, list_task()/list_all() read rows back
// newest first and for_each_entry() hands them over one at a time, for lists too large to hold
// twice. The SQL texts and the row mapping are public for callers that run their own query over
// the eight columns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/disk_reserve.h"
#include "core/base/error.h"
#include "core/tasks/tasks.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quillmat::history {

struct HistoryEntry {
    std::string ts;
    std::string task;
    std::string src;
    std::string result;
    std::uint64_t orig_bytes = 0;
    std::uint64_t result_bytes = 0;
    std::string status;
    std::string error;

    friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

inline constexpr std::string_view SCHEMA_SQL =
    "CREATE TABLE IF NOT EXISTS history (\n"
    "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                ts TEXT NOT NULL, task TEXT NOT NULL,\n"
    "                src TEXT NOT NULL, result TEXT NOT NULL,\n"
    "                orig_bytes INTEGER NOT NULL, result_bytes INTEGER NOT NULL,\n"
    "                status TEXT NOT NULL, error TEXT NOT NULL);\n"
    "             CREATE INDEX IF NOT EXISTS idx_history_task ON history(task);";

inline constexpr std::string_view INSERT_SQL =
    "INSERT INTO history (ts, task, src, result, orig_bytes, result_bytes, status, error)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

inline constexpr std::string_view SELECT_TASK_SQL =
    "SELECT ts, task, src, result, orig_bytes, result_bytes, status, error\n"
    "                 FROM history WHERE task = ?1 ORDER BY id DESC LIMIT ?2";

inline constexpr std::string_view SELECT_ALL_SQL =
    "SELECT ts, task, src, result, orig_bytes, result_bytes, status, error\n"
    "             FROM history ORDER BY id DESC LIMIT ?1";

// A prepared statement, finalized when it goes out of scope.
class Statement {
public:
    Statement() = default;
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Rows that a full disk refused wait in their HistoryDb, oldest first, up to this many; beyond
// it the oldest gives way (with a WARN in the log). 10,000 rows hold a few megabytes.
inline constexpr std::size_t UNWRITTEN_ROWS_MAX = 10'000;

// Work done in the same transaction as a row, once the row is in: the record of a file's steps
// (core/process/file_steps) goes with the row that makes it unneeded, so the two happen together
// or not at all, and while the row waits for disk space the record stays on disk for the next
// start. Returns an error text, empty on success.
using WithRow = std::function<std::string(sqlite3* conn)>;

// A row refused for lack of space, with the work that goes with it.
struct WaitingRow {
    HistoryEntry row;
    WithRow with_row;
};

// One connection. Every use goes through the lock, so one HistoryDb may serve many threads.
class HistoryDb {
public:
    HistoryDb(HistoryDb&&) noexcept = default;
    HistoryDb& operator=(HistoryDb&&) noexcept = default;
    // Makes a last attempt at rows still waiting for disk space; what cannot be written is
    // counted at ERROR, in the log and on standard error: the rows whose records stay for the
    // next start, and the rows lost.
    ~HistoryDb();

    // The connection, held under the lock for as long as the guard lives, and the room kept on
    // its disk, if any.
    struct Locked {
        std::unique_lock<std::mutex> guard;
        sqlite3* conn;
        DiskReserve* reserve = nullptr;
    };
    Locked lock();

private:
    friend Result<HistoryDb> open(const std::filesystem::path& path, std::shared_ptr<DiskReserve> reserve);
    friend void insert(const tasks::Task& task, HistoryDb& db, std::string_view src, std::string_view result,
                       std::uint64_t orig_bytes, std::uint64_t result_bytes, std::string_view status,
                       std::string_view error, WithRow with_row);
    explicit HistoryDb(sqlite3* conn);

    struct Closer {
        void operator()(sqlite3* conn) const;
    };
    std::unique_ptr<sqlite3, Closer> conn_;
    std::unique_ptr<std::mutex> mutex_;
    std::shared_ptr<DiskReserve> reserve_;
    // Rows refused for lack of space, oldest first, each with the time it was first written;
    // touched only under the lock.
    std::deque<WaitingRow> unwritten_;
};

// Creates missing parent folders, the file, the table and its index; WAL journal, 5 s busy timeout.
// A write that meets a full disk gives back `reserve` and is tried once more, the open's own
// writes as well; an open the disk still has no room for says that the data folder's disk is full.
Result<HistoryDb> open(const std::filesystem::path& path, std::shared_ptr<DiskReserve> reserve = {});

// Runs `write` (which returns an error text, empty on success) on the locked connection; when the
// disk refused it for lack of space, gives back the room kept on the disk and runs it once more.
// Returns the last error text.
std::string with_reserve(const HistoryDb::Locked& locked, const std::function<std::string()>& write);

// Writes one row stamped with the current local time, and `with_row` in its transaction. A
// failure is logged at ERROR, never returned. A row the disk has no room for (or that waits behind
// such rows) is kept in the HistoryDb and written, with its own time stamp and in its order, by the
// first later insert that gets through.
void insert(const tasks::Task& task, HistoryDb& db, std::string_view src, std::string_view result,
            std::uint64_t orig_bytes, std::uint64_t result_bytes, std::string_view status,
            std::string_view error, WithRow with_row = {});

// The newest `limit` rows of one task, or of all tasks.
Result<std::vector<HistoryEntry>> list_task(HistoryDb& db, std::string_view task, std::uint32_t limit);
Result<std::vector<HistoryEntry>> list_all(HistoryDb& db, std::uint32_t limit);

// The same rows (of `task`, or of all tasks without one) handed to `visit` one at a time while
// the query runs, under the HistoryDb's lock. The entry is reused: copy what must outlive the call.
using EntryVisitor = std::function<void(const HistoryEntry&)>;
Status for_each_entry(HistoryDb& db, std::optional<std::string_view> task, std::uint32_t limit,
                      const EntryVisitor& visit);

// Steps a prepared query over the eight columns to its end; the first unreadable row is the error.
Result<std::vector<HistoryEntry>> collect_entries(Statement& query);
// The same, handing each row to `visit` as it comes instead of keeping it.
Status visit_entries(Statement& query, const EntryVisitor& visit);
// Maps the current row of a query over the eight columns.
Result<HistoryEntry> entry_from_row(const Statement& query);

// "2026-03-08 14:05:09+08:00": local time with its UTC offset; UTC and +00:00 when the local
// offset cannot be determined.
std::string format_ts(std::chrono::system_clock::time_point t);

}  // namespace quillmat::history
