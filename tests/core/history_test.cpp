/*
 * Checks the history log against real SQLite files in temporary folders: opening, inserting,
 * querying, time stamps, and what becomes of rows when the disk has no room. Most tests open a
 * database, insert rows through history::insert and read them back with list_all or list_task;
 * what an insert could not do is read from the log lines captured on stderr. A raw SQLite
 * connection stands in for another program, to plant unusual rows or hold the write lock. The disk
 * tests share one process-wide fault layer, which has to be installed before a connection opens
 * and set back to writable before the next step that needs to write.
 */
#include "core/process/history.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/base/disk_reserve.h"
#include "tests/support/full_disk_vfs.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace history = quillmat::history;
using history::HistoryEntry;
using testsupport::TempDir;

namespace {

quillmat::tasks::Task task_named(std::string name) {
    quillmat::tasks::Task t;
    t.name = std::move(name);
    return t;
}

// Prints the error chain and ends the process if the open fails, since there is no HistoryDb to
// hand back. Tests that expect a failure call history::open directly.
history::HistoryDb open_ok(const fs::path& path) {
    auto db = history::open(path);
    if (!db) {
        ADD_FAILURE() << db.error().chain();
        std::abort();
    }
    return std::move(db).value();
}

// A second, independent connection, as another program would hold it.
class RawDb {
public:
    explicit RawDb(const fs::path& path) {
        if (sqlite3_open(path.c_str(), &conn_) != SQLITE_OK) std::abort();
        // Lets a statement wait up to 5 seconds for a lock held by the connection under test,
        // where SQLite would otherwise return busy at once.
        sqlite3_busy_timeout(conn_, 5000);
    }
    ~RawDb() { sqlite3_close(conn_); }
    // A failed statement marks the test as failed but does not stop it, so the checks that follow
    // still run.
    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(conn_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (err ? err : "?");
            sqlite3_free(err);
        }
    }
    // Gives the first column of the first row as text. No row and a NULL value both come back as
    // an empty string, and further rows are ignored.
    std::string scalar(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(conn_, sql.c_str(), -1, &s, nullptr);
        std::string out;
        if (sqlite3_step(s) == SQLITE_ROW) {
            // The text belongs to the statement and is gone after sqlite3_finalize, so it is
            // copied into out first.
            const auto* t = sqlite3_column_text(s, 0);
            out = t ? reinterpret_cast<const char*>(t) : "";
        }
        sqlite3_finalize(s);
        return out;
    }

private:
    sqlite3* conn_ = nullptr;
};

// Keeps the order of the entries, so comparing the result with a list checks the sort order as
// well as the content.
std::vector<std::string> srcs(const std::vector<HistoryEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.src);
    return out;
}

// Used with regex_match, which must match the whole string: "2026-03-08 14:05:09+08:00" fits,
// while a trailing "Z" or fractions of a second do not.
const std::regex TS_FORM(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2})");

}  // namespace

TEST(History, OpenCreatesMissingFoldersDatabaseAndTableAndKeepsRowsOnReopen) {
    TempDir dir;
    const auto path = dir / "a" / "b" / "history.db";
    {
        // The connection lives only in this block, so the checks below see what is left in the
        // file after it has closed.
        auto db = open_ok(path);
        history::insert(task_named("t"), db, "/w/x.jpg", "/o/x.webp", 10, 5, "ok", "");
    }
    ASSERT_TRUE(fs::exists(path));
    RawDb raw(path);
    // WAL mode is stored in the database file, which is why a connection that never asked for it
    // reports it.
    EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(raw.scalar("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'history'"),
              "idx_history_task");

    // Opens a database whose table and index already exist; the row from the first connection must
    // survive that.
    auto again = open_ok(path);
    auto rows = history::list_all(again, 50);
    ASSERT_TRUE(rows) << rows.error().chain();
    EXPECT_EQ(srcs(*rows), std::vector<std::string>{"/w/x.jpg"});
}

TEST(History, RowsComeBackFieldForFieldNewestFirst) {
    TempDir dir;
    auto db = open_ok(dir / "history.db");
    // 9223372036854775807, the largest integer an SQLite column can hold, so this is the upper
    // edge of the sizes that can be stored.
    const std::uint64_t big = std::numeric_limits<std::int64_t>::max();
    history::insert(task_named("照片"), db, "/w/小猫 & <b>.jpg", "/o/小猫.webp", 4'000'000, big, "ok", "");
    history::insert(task_named("照片"), db, "/w/broken.png", "", 17, 0, "fail", "Failed to decode: /w/broken.png");

    auto rows = history::list_all(db, 50);
    ASSERT_TRUE(rows) << rows.error().chain();
    ASSERT_EQ(rows->size(), 2u);
    // The time of the insert is not known in advance, so only its form is checked. Clearing it
    // then lets the whole entry be compared with a fixed value.
    for (auto& e : *rows) {
        EXPECT_TRUE(std::regex_match(e.ts, TS_FORM)) << e.ts;
        e.ts.clear();
    }
    EXPECT_EQ((*rows)[0], (HistoryEntry{"", "照片", "/w/broken.png", "", 17, 0, "fail",
                                        "Failed to decode: /w/broken.png"}));
    EXPECT_EQ((*rows)[1], (HistoryEntry{"", "照片", "/w/小猫 & <b>.jpg", "/o/小猫.webp", 4'000'000, big, "ok", ""}));
}

TEST(History, QueriesFilterByExactTaskNameAndLimitNewestFirst) {
    TempDir dir;
    auto db = open_ok(dir / "history.db");
    // Time stamps have whole seconds and these inserts can all fall into the same one, so the
    // expected order cannot come from ts alone. "a" and "A" are separate tasks, which makes a
    // match that ignores case show up.
    for (auto [task, src] : std::vector<std::pair<std::string, std::string>>{
             {"a", "a1"}, {"b", "b1"}, {"a", "a2"}, {"A", "A1"}, {"a", "a3"}}) {
        history::insert(task_named(task), db, src, "", 1, 0, "ok", "");
    }

    struct Case {
        std::optional<std::string> task;
        std::uint32_t limit;
        std::vector<std::string> want;
    };
    // An absent task means list_all, while "" goes to list_task as a name and matches no row here.
    // A limit of 0 gives no rows; it does not mean "no limit". With {"a", 2}, the rows a3 and a2
    // are returned and the oldest, a1, is cut off.
    const std::vector<Case> cases = {
        {"a", 50, {"a3", "a2", "a1"}},
        {"a", 2, {"a3", "a2"}},
        {"A", 50, {"A1"}},
        {"b", 1, {"b1"}},
        {"", 50, {}},
        {"c", 50, {}},
        {"a", 0, {}},
        {std::nullopt, 50, {"a3", "A1", "a2", "b1", "a1"}},
        {std::nullopt, 3, {"a3", "A1", "a2"}},
        {std::nullopt, 0, {}},
    };
    for (const auto& c : cases) {
        auto rows = c.task ? history::list_task(db, *c.task, c.limit) : history::list_all(db, c.limit);
        ASSERT_TRUE(rows) << rows.error().chain();
        EXPECT_EQ(srcs(*rows), c.want) << (c.task ? *c.task : "<all>") << " limit " << c.limit;
    }
}

TEST(History, NegativeStoredSizesReadAsZero) {
    TempDir dir;
    const auto path = dir / "history.db";
    auto db = open_ok(path);
    // Planted by raw SQL because history::insert is given unsigned sizes here. Merely converting
    // -5 to an unsigned 64-bit value would give 18446744073709551611, so reading it as 0 takes a
    // deliberate step. The second value is the lowest 64-bit integer, which has no positive
    // counterpart.
    RawDb(path).exec(
        "INSERT INTO history (ts, task, src, result, orig_bytes, result_bytes, status, error) "
        "VALUES ('2026-03-08 14:05:09+08:00', 't', 's', 'r', -5, -9223372036854775808, 'ok', '')");
    auto rows = history::list_all(db, 10);
    ASSERT_TRUE(rows) << rows.error().chain();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].orig_bytes, 0u);
    EXPECT_EQ((*rows)[0].result_bytes, 0u);
}

TEST(History, AnUnreadableRowEndsTheQueryWithAnError) {
    // Each string fills src, result, orig_bytes and result_bytes, in that order; the second part
    // must occur in the error chain. The size cases are text, a fraction and NULL. In the src
    // cases, byte ff can never occur in valid UTF-8, and x'41' is a blob, not text, even though
    // its byte is the letter A.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"'s', 'r', 'lots', 1", "orig_bytes"},
        {"'s', 'r', 1.5, 1", "orig_bytes"},
        {"'s', 'r', 1, NULL", "result_bytes"},
        {"CAST(x'ff41' AS TEXT), 'r', 1, 1", "UTF-8"},
        {"x'41', 'r', 1, 1", "src"},
    };
    for (const auto& [values, needle] : cases) {
        TempDir dir;
        const auto path = dir / "history.db";
        auto db = open_ok(path);
        RawDb raw(path);
        // Without the NOT NULL constraints, so that another program's odd rows can be planted.
        raw.exec("DROP TABLE history");
        // The columns also have no declared types, so SQLite stores each planted value in the type
        // it was given and does not try to convert it.
        raw.exec("CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, ts, task, src, result, "
                 "orig_bytes, result_bytes, status, error)");
        // A readable row next to the odd one: the query has to fail as a whole and must not return
        // a list that silently leaves the odd row out.
        history::insert(task_named("t"), db, "good", "", 1, 1, "ok", "");
        raw.exec("INSERT INTO history (ts, task, src, result, orig_bytes, result_bytes, status, error) "
                 "VALUES ('ts', 't', " + values + ", 'ok', '')");
        auto rows = history::list_task(db, "t", 10);
        ASSERT_FALSE(rows) << values;
        EXPECT_NE(rows.error().chain().find(needle), std::string::npos) << rows.error().chain();
    }
}

TEST(History, ASizeBeyondSigned64BitsLogsAnErrorAndWritesNoRow) {
    TempDir dir;
    auto db = open_ok(dir / "history.db");
    testing::internal::CaptureStderr();
    // 18446744073709551615 is above the signed limit of 9223372036854775807. Stored by a plain
    // conversion it would turn into -1, so the insert has to refuse it.
    history::insert(task_named("t"), db, "/w/x.jpg", "/o/x.webp", 1, std::numeric_limits<std::uint64_t>::max(),
                    "ok", "");
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ERROR] Failed to write history: size 18446744073709551615 does not fit"),
              std::string::npos)
        << err;
    auto rows = history::list_all(db, 10);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());

    // The refusal concerns that one row: the connection still works, and the refused row does not
    // turn up later the way rows held back by a full disk do.
    history::insert(task_named("t"), db, "/w/y.jpg", "", 1, 0, "fail", "e");
    rows = history::list_all(db, 10);
    ASSERT_TRUE(rows);
    EXPECT_EQ(srcs(*rows), std::vector<std::string>{"/w/y.jpg"});
}

TEST(History, OpenFailuresNameThePathAndTheDatabaseError) {
    TempDir dir;
    testsupport::write_file(dir / "garbage.db", std::string(8192, 'x'));
    testsupport::write_file(dir / "plain-file", "x");
    fs::create_directories(dir / "a-folder");

    // Three ways to fail: content without an SQLite header, a folder where the file should be, and
    // a plain file where a parent folder is needed. The last cannot be cured by creating folders,
    // yet it must report the same kind of cause.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {dir / "garbage.db", "file is not a database"},
        {dir / "a-folder", "unable to open database file"},
        {dir / "plain-file" / "history.db", "unable to open database file"},
    };
    for (const auto& [path, cause] : cases) {
        auto db = history::open(path);
        ASSERT_FALSE(db) << path;
        EXPECT_EQ(db.error().message(), "Failed to open history database: " + path.string());
        ASSERT_EQ(db.error().causes().size(), 1u) << db.error().chain();
        EXPECT_NE(db.error().causes()[0].find(cause), std::string::npos) << db.error().chain();
    }
    // A file that is not a database must be left byte for byte as it was, not replaced by a new
    // one.
    EXPECT_EQ(testsupport::read_file(dir / "garbage.db"), std::string(8192, 'x'));
}

TEST(History, ThreadsSharingOneConnectionAndASecondConnectionLoseNoRow) {
    TempDir dir;
    const auto path = dir / "history.db";
    auto shared = open_ok(path);
    auto other = open_ok(path);
    constexpr int THREADS = 6;
    constexpr int ROWS = 40;
    {
        // The jthreads join when the vector is destroyed at the end of this block, so all the
        // inserts are finished before the rows are read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                // Thread 0 writes through its own connection and the other five share one. This
                // exercises both the sharing of a HistoryDb between threads and the locking
                // between two connections to the same file.
                auto& db = t == 0 ? other : shared;
                for (int i = 0; i < ROWS; ++i) {
                    history::insert(task_named("t" + std::to_string(t)), db, std::to_string(t) + "/" + std::to_string(i),
                                    "", 1, 0, "ok", "");
                }
            });
        }
    }
    // The limit is 10 above the 240 expected rows, so that surplus rows would be seen and not cut
    // off.
    auto rows = history::list_all(shared, THREADS * ROWS + 10);
    ASSERT_TRUE(rows) << rows.error().chain();
    const auto got = srcs(*rows);
    // Both counts are needed. If one row were lost and another written twice, the total would
    // still be 240, but there would be only 239 distinct values.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), static_cast<std::size_t>(THREADS * ROWS));
    EXPECT_EQ(got.size(), static_cast<std::size_t>(THREADS * ROWS));

    // Within one thread the order of its own rows is kept (newest first).
    auto mine = history::list_task(shared, "t3", ROWS);
    ASSERT_TRUE(mine);
    ASSERT_EQ(mine->size(), static_cast<std::size_t>(ROWS));
    EXPECT_EQ(mine->front().src, "3/" + std::to_string(ROWS - 1));
    EXPECT_EQ(mine->back().src, "3/0");
}

TEST(History, AnInsertWaitsForAnotherWritersLockInsteadOfFailing) {
    TempDir dir;
    const auto path = dir / "history.db";
    auto db = open_ok(path);
    RawDb holder(path);
    // IMMEDIATE takes the write lock at once, so the insert through db cannot get in until the
    // COMMIT.
    holder.exec("BEGIN IMMEDIATE");
    holder.exec("INSERT INTO history (ts, task, src, result, orig_bytes, result_bytes, status, error) "
                "VALUES ('ts', 't', 'first', '', 0, 0, 'ok', '')");
    // The commit has to come from another thread, because this one is blocked inside
    // history::insert while the lock is held.
    std::jthread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.exec("COMMIT");
    });
    testing::internal::CaptureStderr();
    history::insert(task_named("t"), db, "second", "", 0, 0, "ok", "");
    // An empty log shows that the wait was not reported as a failure.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    release.join();
    auto rows = history::list_all(db, 10);
    ASSERT_TRUE(rows);
    EXPECT_EQ(srcs(*rows), (std::vector<std::string>{"second", "first"}));
}

TEST(History, TimeStampIsLocalTimeWithSignedOffset) {
    // 2026-03-08 06:05:09 UTC
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1772949909));
    // In a POSIX TZ string the offset counts westward, so its sign is the reverse of the one
    // printed: "CST-8" is +08:00. For "NST3:30", 06:05:09 less 3 hours 30 minutes is 02:35:09,
    // printed with -03:30. The half-hour zones check the minutes of the offset on both sides of
    // UTC.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"UTC0", "2026-03-08 06:05:09+00:00"},
        {"CST-8", "2026-03-08 14:05:09+08:00"},
        {"EST5", "2026-03-08 01:05:09-05:00"},
        {"IST-5:30", "2026-03-08 11:35:09+05:30"},
        {"NST3:30", "2026-03-08 02:35:09-03:30"},
        {"XYZ-14", "2026-03-08 20:05:09+14:00"},
    };
    for (const auto& [tz, want] : cases) {
        testsupport::ScopedEnv env("TZ", tz);
        // Makes the C library take up the changed TZ before the time is formatted.
        tzset();
        EXPECT_EQ(history::format_ts(t), want) << tz;
    }
}

TEST(History, InsertedRowCarriesTheCurrentLocalOffset) {
    // "EST5" names no daylight saving time, so the offset is -05:00 on whatever day the test runs.
    testsupport::ScopedEnv env("TZ", "EST5");
    tzset();
    TempDir dir;
    auto db = open_ok(dir / "history.db");
    history::insert(task_named("t"), db, "s", "", 0, 0, "ok", "");
    auto rows = history::list_all(db, 1);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_TRUE(std::regex_match((*rows)[0].ts, TS_FORM)) << (*rows)[0].ts;
    EXPECT_TRUE((*rows)[0].ts.ends_with("-05:00")) << (*rows)[0].ts;
}

namespace {

// Moves on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

// Makes every write fail as a full disk does while it lives. Only connections opened after
// FullDisk::install() write through the layer that refuses.
class DiskFull {
public:
    // code is the SQLite result for a refused write and err the system error behind it, or 0 where
    // a case names none. A test whose connection is already open when this runs must have called
    // install() itself beforehand.
    DiskFull(int code, int err) {
        testsupport::FullDisk::install();
        testsupport::FullDisk::refuse(code, err);
    }
    // Writes go through again from here on, so the scope of the object decides which inserts are
    // refused.
    ~DiskFull() { testsupport::FullDisk::writable(); }
};

}  // namespace

TEST(History, RowsRefusedForLackOfSpaceAreWrittenInOrderOnceTheDiskHasRoom) {
    testsupport::FullDisk::install();  // before any connection opens
    // A small row meets the disk when it commits, and SQLite names a full disk SQLITE_FULL; a
    // row larger than the page cache meets it while it is written, where a refused write keeps
    // the system's reason.
    constexpr std::size_t SMALL = 20;
    // 3,145,728 bytes, against SQLite's usual default page cache of about 2,000 KiB.
    constexpr std::size_t LARGER_THAN_CACHE = 3 * 1024 * 1024;
    struct Case {
        const char* label;
        int code;
        int err;
        std::size_t error_bytes;
        // Whether the refused rows are held back and written later. That is so for lack of space
        // only; after a device error they are given up.
        bool kept;
    };
    // ENOSPC, EDQUOT and EIO all arrive under the same SQLITE_IOERR_WRITE, yet only the first two
    // mean a lack of space. The result code is therefore not enough to tell them apart; the system
    // error has to be looked at.
    const Case cases[] = {
        {"database or disk is full", SQLITE_FULL, 0, SMALL, true},
        {"large rows, database or disk is full", SQLITE_FULL, 0, LARGER_THAN_CACHE, true},
        {"large rows, no space left on device", SQLITE_IOERR_WRITE, ENOSPC, LARGER_THAN_CACHE, true},
        {"large rows, disk quota exceeded", SQLITE_IOERR_WRITE, EDQUOT, LARGER_THAN_CACHE, true},
        {"device failing", SQLITE_IOERR_WRITE, EIO, SMALL, false},
        {"large rows, device failing", SQLITE_IOERR_WRITE, EIO, LARGER_THAN_CACHE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        auto db = open_ok(dir / "history.db");
        const std::string error(c.error_bytes, 'e');
        history::insert(task_named("t"), db, "before", "/o/before.webp", 1, 1, "ok", "");
        testing::internal::CaptureStderr();
        std::string refused_ts;
        {
            DiskFull full(c.code, c.err);
            history::insert(task_named("t"), db, "a", "", 10, 0, "fail", error);
            // Taken after the insert of "a" has returned, so it is an upper bound for the time
            // stamp that row should carry.
            refused_ts = history::format_ts(std::chrono::system_clock::now());
            // Belongs to another task than its neighbours, so a held row that is written under the
            // wrong task is noticed.
            history::insert(task_named("u"), db, "b", "", 20, 0, "fail", error);
            history::insert(task_named("t"), db, "c", "", 30, 0, "fail", error);
        }
        // The first insert with room again. By the time it returns, the held rows must be in the
        // table, ahead of its own.
        history::insert(task_named("t"), db, "after", "/o/after.webp", 2, 2, "ok", "");
        const auto err = testing::internal::GetCapturedStderr();

        EXPECT_GT(testsupport::FullDisk::writes_refused(), 0);
        // One error for each refused insert, not one more for each row already waiting. The
        // printed text is cut to 2,000 characters because the rows in some cases are megabytes
        // long.
        EXPECT_EQ(count_of(err, "[ERROR] Failed to write history: "), 3u) << err.substr(0, 2000);
        auto rows = history::list_all(db, 50);
        ASSERT_TRUE(rows) << rows.error().chain();
        if (!c.kept) {
            EXPECT_EQ(srcs(*rows), (std::vector<std::string>{"after", "before"}));
            EXPECT_EQ(count_of(err, "rows kept while the disk was full"), 0u);
            continue;
        }
        EXPECT_EQ(count_of(err, "[INFO] Wrote 3 history rows kept while the disk was full"), 1u);
        // Newest first, so the rows were written as before, a, b, c, after: the held rows in the
        // order they were given, then the new one.
        ASSERT_EQ(srcs(*rows), (std::vector<std::string>{"after", "c", "b", "a", "before"}));
        // Each kept row is the row as it was given, stamped when it was first written.
        EXPECT_EQ((*rows)[2], (HistoryEntry{(*rows)[2].ts, "u", "b", "", 20, 0, "fail", error}));
        EXPECT_EQ((*rows)[3], (HistoryEntry{(*rows)[3].ts, "t", "a", "", 10, 0, "fail", error}));
        EXPECT_TRUE(std::regex_match((*rows)[3].ts, TS_FORM)) << (*rows)[3].ts;
        // Comparing as text works because the fields run from year to second with fixed widths.
        // Equality is allowed, since both times can fall into the same second.
        EXPECT_LE((*rows)[3].ts, refused_ts);
    }
}

TEST(History, BeyondTheLimitTheOldestWaitingRowGivesWayWithAWarning) {
    testsupport::FullDisk::install();  // before any connection opens
    TempDir dir;
    auto db = open_ok(dir / "history.db");
    // Two more than can wait, so exactly r0 and r1 are pushed out, and r2 is the oldest row left.
    const std::size_t refused = history::UNWRITTEN_ROWS_MAX + 2;
    testing::internal::CaptureStderr();
    {
        DiskFull full(SQLITE_FULL, 0);
        for (std::size_t i = 0; i < refused; ++i) history::insert(task_named("t"), db, "r" + std::to_string(i), "", 1, 0, "ok", "");
    }
    history::insert(task_named("t"), db, "after", "", 1, 0, "ok", "");
    const auto err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(count_of(err, "[WARN] History row dropped"), 2u);
    // The space in front and the " (ok)" behind fix the whole name, so that r10 is not counted as
    // r1.
    EXPECT_EQ(count_of(err, " t r0 (ok)\n"), 1u);
    EXPECT_EQ(count_of(err, " t r1 (ok)\n"), 1u);
    auto rows = history::list_all(db, static_cast<std::uint32_t>(refused + 10));
    ASSERT_TRUE(rows) << rows.error().chain();
    // The full set of waiting rows plus "after". The newest of the waiting ones is r(refused - 1).
    ASSERT_EQ(rows->size(), history::UNWRITTEN_ROWS_MAX + 1);
    EXPECT_EQ(rows->front().src, "after");
    EXPECT_EQ((*rows)[1].src, "r" + std::to_string(refused - 1));
    EXPECT_EQ(rows->back().src, "r2");
}

TEST(History, AFailureHalfWayThroughTheWaitingRowsWritesNoneTwice) {
    testsupport::FullDisk::install();  // before any connection opens
    TempDir dir;
    auto db = open_ok(dir / "history.db");
    {
        DiskFull full(SQLITE_FULL, 0);
        for (const char* src : {"a", "b", "c"}) history::insert(task_named("t"), db, src, "", 1, 0, "ok", "");
    }
    // The oldest row goes through on its own; the commit of the others is then refused.
    int commits = 0;
    // A commit hook that returns nonzero turns the commit into a rollback. This one lets the first
    // commit pass, refuses the second and lets later ones pass. It captures nothing, so it
    // converts to the plain function pointer SQLite takes; the counter comes in through the void
    // pointer.
    const auto refuse_second = [](void* n) { return ++*static_cast<int*>(n) == 2 ? 1 : 0; };
    // The object returned by lock() ends with this statement, before the insert needs the
    // connection.
    sqlite3_commit_hook(db.lock().conn, refuse_second, &commits);
    testing::internal::CaptureStderr();
    // The first commit stores a. The second is rolled back, so b and c stay in the waiting list
    // and d joins them.
    history::insert(task_named("t"), db, "d", "", 1, 0, "ok", "");
    // The hook points at commits, which is destroyed before db is, so it must not stay registered
    // until the connection closes.
    sqlite3_commit_hook(db.lock().conn, nullptr, nullptr);
    history::insert(task_named("t"), db, "e", "", 1, 0, "ok", "");
    const auto err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(count_of(err, "[ERROR] Failed to write history: "), 1u) << err;
    // The three are b, c and d. A count of 4 would mean that a had stayed in the list after being
    // stored and was written a second time.
    EXPECT_EQ(count_of(err, "Wrote 3 history rows kept"), 1u) << err;
    auto rows = history::list_all(db, 50);
    ASSERT_TRUE(rows) << rows.error().chain();
    EXPECT_EQ(srcs(*rows), (std::vector<std::string>{"e", "d", "c", "b", "a"}));
}

TEST(History, ClosingMakesALastAttemptAtWaitingRows) {
    testsupport::FullDisk::install();  // before any connection opens
    struct Case {
        const char* label;
        bool room_at_close;
        bool b_has_record;  // row b carries work for its transaction, as a file's step record does
        std::vector<std::string> want;
        std::size_t lost;
        std::size_t still_waiting;
    };
    // The close treats the two kinds of waiting row differently. In the last case a has no record
    // and counts as lost, while b has one and is reported as still waiting. Neither is in the
    // table afterwards.
    const Case cases[] = {
        {"room again before the close", true, true, {"b", "a", "before"}, 0, 0},
        {"still full at the close", false, false, {"before"}, 2, 0},
        {"still full at the close, one row with a record", false, true, {"before"}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        testing::internal::CaptureStderr();
        // Declared outside the block that holds db, so the disk can still be refusing while the
        // connection closes.
        std::optional<DiskFull> full;
        {
            auto db = open_ok(dir / "history.db");
            history::insert(task_named("t"), db, "before", "", 1, 0, "ok", "");
            // Only now, because the row "before" has to reach the disk.
            full.emplace(SQLITE_FULL, 0);
            history::insert(task_named("t"), db, "a", "", 1, 0, "ok", "");
            history::WithRow with_record;
            if (c.b_has_record) with_record = [](sqlite3*) { return std::string(); };
            history::insert(task_named("t"), db, "b", "", 1, 0, "ok", "", with_record);
            // Gives the room back while db is still open, so the attempt made on closing succeeds.
            if (c.room_at_close) full.reset();
        }
        // The reopened database has to be able to write. Where the disk already had room, the
        // optional is empty and this does nothing.
        full.reset();
        const auto err = testing::internal::GetCapturedStderr();
        auto db = open_ok(dir / "history.db");
        auto rows = history::list_all(db, 50);
        ASSERT_TRUE(rows) << rows.error().chain();
        EXPECT_EQ(srcs(*rows), c.want);
        EXPECT_EQ(count_of(err, fmt::format("[ERROR] {} history rows lost, the disk had no room for them: ", c.lost)),
                  c.lost > 0 ? 1u : 0u)
            << err;
        EXPECT_EQ(count_of(err, fmt::format("[ERROR] {} history rows still wait for disk space; the next start writes "
                                            "them from their files' records: ",
                                            c.still_waiting)),
                  c.still_waiting > 0 ? 1u : 0u)
            << err;
        // Looks for the message without its number. The check above would miss a loss reported
        // with a different count, such as one row where none is expected.
        EXPECT_EQ(count_of(err, "history rows lost"), c.lost > 0 ? 1u : 0u) << err;
    }
}

// The open writes as well (a new file's table and index, the write-ahead log's index): on a disk
// full but for the room kept on it, that room is given back and the open goes through; with no
// room to give, the failure says the disk is full when the disk is what refused.
TEST(History, OpeningOnAFullDiskUsesTheRoomKeptOnItAndOtherwiseSaysTheDiskIsFull) {
    testsupport::FullDisk::install();  // before any connection opens
    const std::string full = "the data folder's disk is full";
    struct Case {
        const char* label;
        int code;
        int err;
        bool room_kept;
        std::string cause;  // of the failed open; empty when it opens
    };
    const Case cases[] = {
        {"database or disk is full, room kept", SQLITE_FULL, 0, true, ""},
        {"no space left on device, room kept", SQLITE_IOERR_WRITE, ENOSPC, true, ""},
        {"database or disk is full", SQLITE_FULL, 0, false, full},
        {"no space left on device", SQLITE_IOERR_WRITE, ENOSPC, false, full},
        {"disk quota exceeded", SQLITE_IOERR_WRITE, EDQUOT, false, full},
        // Not the disk's room: the room kept is not spent on it.
        {"device failing, room kept", SQLITE_IOERR_WRITE, EIO, true, "disk I/O error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const auto path = dir / "history.db";
        std::shared_ptr<quillmat::DiskReserve> reserve;
        if (c.room_kept) {
            reserve = std::make_shared<quillmat::DiskReserve>(dir / "space.reserve", 1 << 20);
            ASSERT_TRUE(reserve->held());
            // Ties the refusal to the reserve file, so that giving up its room is what lets writes
            // through again. A retry that left the file alone would be refused once more.
            testsupport::FullDisk::refuse_until_empty(reserve->file(), c.code, c.err);
        } else {
            testsupport::FullDisk::refuse(c.code, c.err);
        }
        // The counter can already hold refusals from earlier cases, so the check after the open
        // compares against this value.
        const int refused_before = testsupport::FullDisk::writes_refused();
        testing::internal::CaptureStderr();
        auto db = history::open(path, reserve);
        // An insert as well, to show that the room given back is enough to store a row and not
        // just to get through the open.
        if (db) history::insert(task_named("t"), *db, "a", "/o/a.webp", 1, 1, "ok", "");
        // Ends the refusal whichever way the open went, before the rows are read and the next case
        // begins.
        testsupport::FullDisk::writable();
        const auto err = testing::internal::GetCapturedStderr();
        EXPECT_GT(testsupport::FullDisk::writes_refused(), refused_before);

        if (c.cause.empty()) {
            ASSERT_TRUE(db) << db.error().chain();
            // The room has been spent. That is worth one warning but no error, since the open and
            // the insert both succeeded.
            EXPECT_FALSE(reserve->held());
            EXPECT_EQ(count_of(err, "[WARN] The data folder's disk is full"), 1u) << err;
            EXPECT_EQ(count_of(err, "[ERROR]"), 0u) << err;
            auto rows = history::list_all(*db, 10);
            ASSERT_TRUE(rows) << rows.error().chain();
            EXPECT_EQ(srcs(*rows), std::vector<std::string>{"a"});
            continue;
        }
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().message(), "Failed to open history database: " + path.string());
        ASSERT_FALSE(db.error().causes().empty());
        // The whole first cause is compared: lack of space must be stated in plain words, while a
        // failing device keeps SQLite's own message.
        EXPECT_EQ(db.error().causes()[0], c.cause) << db.error().chain();
        if (reserve) {
            EXPECT_TRUE(reserve->held());
        }
    }
}
