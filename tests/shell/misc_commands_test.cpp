/*
 * Exercises the shell's history, log, language, migration, log-folder and run-now commands by name
 * and compares replies, error texts and the files left behind. A test prepares rows or files under
 * the data folder of its own ShellFixture, then issues the command that reads them. shell.ok gives
 * the reply as JSON and shell.fails the error text, while shell.run keeps the raw payload for
 * checks where key order or exact bytes matter. Tests about threads dispatch through a
 * CallRecorder instead, which records the replying thread and lets other calls go out while one is
 * pending. A few helpers, such as lang_code and backup_path, are called directly.
 */
#include "shell/misc_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <stop_token>
#include <string>

#include "core/process/history.h"
#include "core/engine/run_now.h"
#include "core/base/logging.h"
#include "core/tasks/tasks.h"
#include "tests/support/history_tree.h"
#include "tests/support/shell_fixture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace quillmat;
using namespace quillmat::shell;
using nlohmann::json;
using testsupport::read_file;
using testsupport::ShellFixture;
using testsupport::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Row i gets orig_bytes 100 + i and result_bytes i, so a row can be recognised by its sizes:
// b/src2 carries 102 and 2. The rows go in with ascending i, which makes the highest index the
// newest. A failed ASSERT here leaves just this helper; the calling test is marked failed but
// carries on.
void add_rows(const fs::path& data, const std::string& task, int count) {
    auto db = history::open(data / "history.db");
    ASSERT_TRUE(db.ok());
    tasks::Task t;
    t.name = task;
    for (int i = 0; i < count; ++i) {
        history::insert(t, *db, task + "/src" + std::to_string(i), task + "/res" + std::to_string(i),
                        static_cast<std::uint64_t>(100 + i), static_cast<std::uint64_t>(i), "ok", "");
    }
}

// Builds one old-style task entry as TOML text. Name and path are pasted between quotes without
// escaping, so neither may contain a quote or a backslash. The text ends in a newline, which lets
// several entries be joined, or follow a [general] table, by plain concatenation.
std::string legacy_task(const std::string& name, const fs::path& watch) {
    return "[[tasks]]\nname = \"" + name + "\"\nwatch = \"" + watch.string() +
           "\"\n[[tasks.rules]]\nactions = [{ type = \"convert\", format = \"webp\", quality = 80 }]\n";
}

}  // namespace

TEST(ListHistory, FreshDataFolderGivesAnEmptyListAndADatabase) {
    ShellFixture shell;
    EXPECT_EQ(shell.ok("list_history"), json::array());
    // Listing is enough to create the database, although there is no row to store yet.
    EXPECT_TRUE(fs::exists(shell.data / "history.db"));
}

TEST(ListHistory, LimitsAndTaskFilter) {
    ShellFixture shell;
    // 55 + 3 + 1 gives 59 rows, more than the default limit of 50, so a reply cut by the default
    // can be told from a complete one. The order of these calls matters: the unnamed row goes in
    // last and has to come back first.
    add_rows(shell.data.path(), "a", 55);
    add_rows(shell.data.path(), "b", 3);
    add_rows(shell.data.path(), "", 1);

    const json all = shell.ok("list_history");
    ASSERT_EQ(all.size(), 50u);
    EXPECT_EQ(all[0]["task"], "") << "newest first";
    EXPECT_EQ(all[1]["src"], "b/src2");
    // An explicit null counts as an argument left out: the default limit applies and no task
    // filter is set.
    EXPECT_EQ(shell.ok("list_history", {{"limit", nullptr}, {"task", nullptr}}).size(), 50u);
    // Zero is a limit of its own and must not fall back to the default.
    EXPECT_EQ(shell.ok("list_history", {{"limit", 0}}), json::array());
    EXPECT_EQ(shell.ok("list_history", {{"limit", 1000}}).size(), 59u);

    const json b = shell.ok("list_history", {{"task", "b"}, {"limit", 2}});
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0]["src"], "b/src2");
    EXPECT_EQ(b[1]["src"], "b/src1");
    // An empty task name is a real filter that matches rows stored without a name. It differs from
    // null, which would give 50 rows here instead of 1.
    const json unnamed = shell.ok("list_history", {{"task", ""}});
    ASSERT_EQ(unnamed.size(), 1u);
    EXPECT_EQ(unnamed[0]["task"], "");
    EXPECT_EQ(shell.ok("list_history", {{"task", "nobody"}}), json::array());

    const auto [ok, payload] = shell.run("list_history", {{"task", "b"}, {"limit", 1}});
    ASSERT_TRUE(ok);
    // The timestamp depends on the clock, so a pattern stands in for it. The rest is literal, and
    // MatchesRegex has to match the whole payload, which pins the key order and the absence of
    // spaces. The sizes come from add_rows with i = 2: 100 + 2 = 102 and 2.
    EXPECT_THAT(payload, ::testing::MatchesRegex(
                             R"(\[\{"ts":"[^"]+","task":"b","src":"b/src2","result":"b/res2","orig_bytes":102,)"
                             R"("result_bytes":2,"status":"ok","error":""\}\])"));
}

TEST(ListHistory, LimitOutsideThirtyTwoBitsIsRefused) {
    ShellFixture shell;
    // One value below the range, one just above it (4294967296 is 2^32, while the largest 32-bit
    // value is 4294967295), a fraction, and a number sent as a string. None may be wrapped,
    // rounded or converted into a usable limit.
    for (const json& limit : {json(-1), json(4294967296LL), json(2.5), json("5")}) {
        EXPECT_THAT(shell.fails("list_history", {{"limit", limit}}),
                    StartsWith("invalid args `limit` for command `list_history`: "))
            << limit.dump();
    }
    EXPECT_FALSE(fs::exists(shell.data / "history.db")) << "refused before the database is touched";
}

TEST(ListHistory, UnopenableDatabaseIsAnError) {
    ShellFixture shell;
    // A folder under the database's name cannot be opened as a file, whatever rights the test runs
    // with.
    fs::create_directories(shell.data / "history.db");
    EXPECT_NE(shell.fails("list_history"), "");
}

// The reply is written straight from the rows; it must stay the very text the JSON library
// wrote for the same rows as a tree, keys in their order, escapes as they were.
TEST(ListHistory, ReplyIsTheTextTheRowsAlwaysGave) {
    ShellFixture shell;
    {
        // The block closes this handle before any command runs; the expected rows are read later
        // through a second one.
        auto db = history::open(shell.data / "history.db");
        ASSERT_TRUE(db.ok());
        tasks::Task photos;
        photos.name = "照片整理";
        tasks::Task other;
        other.name = "a \"quoted\" \\ task";
        // The largest signed 64-bit value is the biggest integer an SQLite column can hold, so
        // this row checks that such a size is written digit for digit, without passing through a
        // floating-point number.
        history::insert(photos, *db, "/w/小猫 & <b>.jpg", "/o/小猫.webp", 4'000'000,
                        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), "ok", "");
        history::insert(other, *db, "/w/odd\tname\x01\x1f\x7f.png", "", 17, 0, "fail",
                        "Failed to decode: line one\nline two\r\n\"x\" \\ \xf0\x9f\x98\x80");
        // Empty texts and zero sizes must still appear as keys with values, not be dropped.
        history::insert(photos, *db, "", "", 0, 0, "", "");
        // Raw SQL is needed because history::insert takes its sizes as unsigned numbers, while the
        // table can also hold negative ones. It fixes the timestamp text as well.
        sqlite3_exec(db->lock().conn,
                     "INSERT INTO history (ts, task, src, result, orig_bytes, result_bytes, status, error) "
                     "VALUES ('2026-03-08 14:05:09+08:00', '照片整理', 's', 'r', -5, -1, 'ok', '')",
                     nullptr, nullptr, nullptr);
    }
    auto db = history::open(shell.data / "history.db");
    ASSERT_TRUE(db.ok());
    // Holds one query in two forms: args as sent to the command, and task and limit as passed
    // straight to the history functions. Both must describe the same query, or the comparison
    // below means nothing. An empty optional asks for the rows of all tasks, as leaving out the
    // argument does.
    struct Case {
        json args;
        std::optional<std::string> task;
        std::uint32_t limit;
    };
    const Case cases[] = {
        {json::object(), std::nullopt, HISTORY_DEFAULT_LIMIT},
        {{{"limit", 2}}, std::nullopt, 2},
        {{{"task", "照片整理"}, {"limit", 10}}, "照片整理", 10},
        {{{"task", "a \"quoted\" \\ task"}}, "a \"quoted\" \\ task", HISTORY_DEFAULT_LIMIT},
        {{{"task", "nobody"}}, "nobody", HISTORY_DEFAULT_LIMIT},
        {{{"limit", 0}}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        // The expected rows come from the history functions themselves, so a mismatch points at
        // how the reply is written rather than at which rows were selected.
        auto rows = c.task ? history::list_task(*db, *c.task, c.limit) : history::list_all(*db, c.limit);
        ASSERT_TRUE(rows) << rows.error().chain();
        const auto [ok, payload] = shell.run("list_history", c.args);
        ASSERT_TRUE(ok) << payload;
        EXPECT_EQ(payload, testsupport::history_tree_text(*rows)) << c.args.dump();
    }
}

// A year of use: the list is written off the main thread, which answers the window's status in
// place all the while.
TEST(ListHistory, ALargeHistoryIsAnsweredOffTheMainThread) {
    ShellFixture shell;
    constexpr int ROWS = 100'000;
    {
        auto db = history::open(shell.data / "history.db");
        ASSERT_TRUE(db.ok());
        // A recursive query counts i from 1 to ROWS and fills the table in a single statement, far
        // quicker than 100,000 separate inserts. All rows share one timestamp, so the order
        // checked below has to come from the order of insertion.
        const std::string fill =
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(ROWS) +
            ") INSERT INTO history (ts, task, src, result, orig_bytes, result_bytes, status, error) "
            "SELECT '2026-03-08 14:05:09+08:00', '照片整理', '/home/user/Pictures/inbox/IMG_' || i || '.jpg', "
            "'/home/user/Pictures/out/2026/03/IMG_' || i || '.webp', 4718592 + i, 297000 + i, 'ok', '' FROM n";
        ASSERT_EQ(sqlite3_exec(db->lock().conn, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    testsupport::CallRecorder list;
    // The limit lies well above ROWS, so the reply has to carry the whole table.
    auto call = list.call("list_history", {{"limit", 1'000'000}});
    ASSERT_TRUE(shell.dispatcher->dispatch_command(call));
    // The do-while sends at least one get_status even if the list is answered at once. The comma
    // expression sleeps 20 ms between rounds and then yields true, so the loop ends only when the
    // list has replied.
    do {
        testsupport::CallRecorder status;
        auto status_call = status.call("get_status", json::object());
        ASSERT_TRUE(shell.dispatcher->dispatch_command(status_call));
        // Checked straight after dispatch, without waiting: a reply that is already there was
        // given before dispatch_command returned, so the pending list did not hold it up.
        ASSERT_TRUE(status.replied()) << "get_status answers in place";
        EXPECT_TRUE(status.reply->first) << status.reply->second;
    } while (!list.replied() && (std::this_thread::sleep_for(std::chrono::milliseconds(20)), true));

    const auto [ok, payload] = list.wait(std::chrono::seconds(60));
    // The payload may run to megabytes, so a failure prints just its first 200 characters.
    ASSERT_TRUE(ok) << payload.substr(0, 200);
    EXPECT_NE(list.reply_thread, std::this_thread::get_id()) << "list_history ran on the calling thread";
    const json rows = json::parse(payload);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(ROWS));
    // The newest row was generated last, with i = 100,000, so its orig_bytes is 4718592 + 100000 =
    // 4818592. The oldest, with i = 1, closes the list.
    EXPECT_EQ(rows.front()["src"], "/home/user/Pictures/inbox/IMG_" + std::to_string(ROWS) + ".jpg");
    EXPECT_EQ(rows.front()["orig_bytes"], 4718592 + ROWS);
    EXPECT_EQ(rows.back()["result"], "/home/user/Pictures/out/2026/03/IMG_1.webp");
}

// A busy day's log: the log view's lines are read off the main thread, from the end of the file.
TEST(GetLogs, ALargeLogIsAnsweredOffTheMainThread) {
    ShellFixture shell;
    logging::init(shell.data.path());
    // Whatever the logger still holds has to reach the file before the test appends its own lines,
    // because the check below expects those to be the last ones.
    logging::flush();
    const auto file = shell.data / "logs" / logging::today_file_name();
    std::vector<std::string> written;
    {
        // Append mode keeps what the logger has written. Leaving the block closes the stream, so
        // the buffered lines are in the file before the command reads it.
        std::ofstream out(file, std::ios::binary | std::ios::app);
        for (int i = 0; i < 300'000; ++i) {
            written.push_back("2026-12-17 13:55:25.372  INFO quillmat_core::logging: processed /w/IMG_" +
                              std::to_string(i) + ".jpg -> /o/2026/12/IMG_" + std::to_string(i) + ".webp");
            out << written.back() << '\n';
        }
    }
    // Without an argument the reply holds 200 lines; an explicit count replaces that default.
    for (const auto& [args, count] : std::vector<std::pair<json, std::size_t>>{{json::object(), 200}, {{{"lines", 5}}, 5}}) {
        testsupport::CallRecorder logs;
        auto call = logs.call("get_logs", args);
        ASSERT_TRUE(shell.dispatcher->dispatch_command(call));
        const auto [ok, payload] = logs.wait(std::chrono::seconds(60));
        ASSERT_TRUE(ok) << payload;
        EXPECT_NE(logs.reply_thread, std::this_thread::get_id()) << "get_logs ran on the calling thread";
        // The tail comes back oldest line first. For a count of 5 that is IMG_299995 to
        // IMG_299999, and a line logged after them would break the match.
        EXPECT_EQ(json::parse(payload), json(std::vector<std::string>(written.end() - static_cast<std::ptrdiff_t>(count),
                                                                       written.end())))
            << args.dump();
    }
}

TEST(SystemLang, LanguageTags) {
    // The leading language part decides, whatever its case; script, region and encoding are
    // ignored. A language outside the four matched here, a tag too short to name one, an empty tag
    // and the C locale come out as "en".
    const std::pair<const char*, const char*> cases[] = {
        {"zh-Hans-CN", "zh"}, {"ZH-TW", "zh"}, {"zh_CN.UTF-8", "zh"}, {"es-419", "es"}, {"de", "de"},
        {"ja_JP", "ja"},      {"fr-FR", "en"}, {"pt-BR", "en"},       {"z", "en"},       {"", "en"},
        {"C", "en"},
    };
    for (const auto& [tag, code] : cases) EXPECT_EQ(lang_code(tag), code) << tag;
}

TEST(SystemLang, FollowsTheUsersFirstLanguage) {
    ShellFixture shell;
    // LANGUAGE is a colon-separated preference list, so ja_JP has to win over de. LC_ALL is set as
    // well because gettext ignores LANGUAGE under the C locale, which a build machine may well
    // use.
    testsupport::ScopedEnv language("LANGUAGE", "ja_JP:de");
    testsupport::ScopedEnv all("LC_ALL", "ja_JP.UTF-8");
    EXPECT_EQ(shell.ok("get_system_lang"), "ja");
}

TEST(MigrateLegacy, BackupNames) {
    // An extension is replaced by .toml.bak, and a name without one gets it appended. The last
    // case has its dot in the folder name, which must not be taken for the file's extension.
    const std::pair<const char*, const char*> cases[] = {
        {"/d/quill_mat.toml", "/d/quill_mat.toml.bak"},
        {"/d/legacy.conf", "/d/legacy.toml.bak"},
        {"/d/config", "/d/config.toml.bak"},
        {"/d.x/config", "/d.x/config.toml.bak"},
    };
    for (const auto& [config, backup] : cases) EXPECT_EQ(backup_path(config), fs::path(backup)) << config;
}

TEST(MigrateLegacy, NoLegacyTasksTouchesNothing) {
    ShellFixture shell;
    const std::string text = "[general]\nworkers = 3\n";
    write_file(shell.data / "quill_mat.toml", text);
    // Nothing to migrate is a success with two empty lists, and the checks below show that it
    // causes no write at all: the same text, no tasks folder and no backup.
    EXPECT_EQ(shell.run("migrate_legacy_tasks").second, R"({"migrated":[],"skipped":[]})");
    EXPECT_EQ(read_file(shell.data / "quill_mat.toml"), text);
    EXPECT_FALSE(fs::exists(shell.data / "tasks"));
    EXPECT_FALSE(fs::exists(shell.data / "quill_mat.toml.bak"));
}

TEST(MigrateLegacy, AllMigratedBacksUpAndRewrites) {
    ShellFixture shell;
    const auto config = shell.data / "quill_mat.toml";
    // Both settings differ from the values written for a file without a [general] table (2 and
    // true, see the environment test below), so a rewrite that lost them would show.
    const std::string text =
        "[general]\nworkers = 3\nnotify_default = false\n\n" + legacy_task("one", shell.data / "w1") +
        legacy_task("two", shell.data / "w2");
    write_file(config, text);
    EXPECT_EQ(shell.ok("get_status")["legacy_count"], 2);

    EXPECT_EQ(shell.run("migrate_legacy_tasks").second, R"({"migrated":["one","two"],"skipped":[]})");
    // The backup is the old file byte for byte, with its task entries. The rewritten file keeps
    // the general settings and drops the entries, which is why the status afterwards reports
    // nothing pending.
    EXPECT_EQ(read_file(shell.data / "quill_mat.toml.bak"), text);
    EXPECT_EQ(read_file(config), "[general]\nworkers = 3\nnotify_default = false\n");
    for (const char* name : {"one", "two"}) {
        EXPECT_TRUE(fs::exists(shell.task(name) / "task.toml")) << name;
        EXPECT_TRUE(fs::exists(shell.task(name) / "script.lua")) << name;
    }
    const json status = shell.ok("get_status");
    EXPECT_EQ(status["legacy_pending"], false);
    EXPECT_EQ(status["tasks_total"], 2);
}

TEST(MigrateLegacy, AnExistingFolderKeepsTheFileAsItWas) {
    ShellFixture shell;
    const auto config = shell.data / "quill_mat.toml";
    const std::string text = legacy_task("first", shell.data / "w1") + legacy_task("second", shell.data / "w2");
    write_file(config, text);
    // The folder exists but is empty. Its mere presence is enough to make the migration pass over
    // the task of that name.
    fs::create_directories(shell.task("second"));

    EXPECT_EQ(shell.run("migrate_legacy_tasks").second,
              R"({"migrated":["first"],"skipped":["second（同名任务目录已存在，不覆盖）"]})");
    // One skipped task still lives only in this file, so the file keeps its entries and no backup
    // is made, even though "first" has already been given its folder.
    EXPECT_EQ(read_file(config), text);
    EXPECT_FALSE(fs::exists(shell.data / "quill_mat.toml.bak"));
    EXPECT_TRUE(fs::exists(shell.task("first") / "task.toml"));
    EXPECT_TRUE(fs::is_empty(shell.task("second")));
}

TEST(MigrateLegacy, ConfigurationFromTheEnvironmentGetsItsBackupBesideIt) {
    ShellFixture shell;
    const auto config = shell.data / "legacy.conf";
    const std::string text = legacy_task("one", shell.data / "w1");
    write_file(config, text);
    // The variable points the program at a file with another name and extension, so the backup
    // becomes legacy.toml.bak in the same folder.
    testsupport::ScopedEnv env("QUILL_MAT_CONFIG", config.c_str());
    EXPECT_EQ(shell.run("migrate_legacy_tasks").second, R"({"migrated":["one"],"skipped":[]})");
    EXPECT_EQ(read_file(shell.data / "legacy.toml.bak"), text);
    // The input had no [general] table, so the rewrite spells out the defaults.
    EXPECT_EQ(read_file(config), "[general]\nworkers = 2\nnotify_default = true\n");
}

TEST(MigrateLegacy, Failures) {
    ShellFixture shell;
    const auto config = shell.data / "quill_mat.toml";
    // The cases share one fixture and get further each time: no file, bad syntax, a missing field,
    // then a folder that cannot be made. Each write_file replaces the configuration of the case
    // before.
    EXPECT_EQ(shell.fails("migrate_legacy_tasks"), "读取配置失败: " + config.string() + ": No such file or directory");
    write_file(config, "[[tasks]]\nname = \n");
    EXPECT_THAT(shell.fails("migrate_legacy_tasks"), StartsWith("配置解析失败: " + config.string() + ": "));
    write_file(config, "[[tasks]]\nwatch = \"/w\"\n");
    EXPECT_EQ(shell.fails("migrate_legacy_tasks"), "配置解析失败: " + config.string() + ": missing field `name`");

    write_file(config, legacy_task("one", shell.data / "w1"));
    // A plain file named "tasks" makes creating the folder fail, whatever rights the test runs
    // with.
    write_file(shell.data / "tasks", "a file where the folder should be");
    EXPECT_THAT(shell.fails("migrate_legacy_tasks"),
                StartsWith("创建任务目录失败: " + (shell.data / "tasks").string() + ": "));
}

TEST(MigrateLegacy, FailedBackupLeavesTheFileAlone) {
    ShellFixture shell;
    const auto config = shell.data / "quill_mat.toml";
    const std::string text = legacy_task("one", shell.data / "w1");
    write_file(config, text);
    // A folder with something in it cannot be overwritten by a file or replaced by a rename, so
    // the backup step has to fail.
    fs::create_directories(shell.data / "quill_mat.toml.bak" / "in-the-way");
    EXPECT_THAT(shell.fails("migrate_legacy_tasks"),
                StartsWith("备份配置失败: " + (shell.data / "quill_mat.toml.bak").string() + ": "));
    // The backup has to succeed before the configuration is rewritten; otherwise the sole copy of
    // the old tasks could be lost.
    EXPECT_EQ(read_file(config), text);
}

TEST(OpenLogDir, WithoutLoggingThereIsNothingToOpen) {
    ShellFixture shell;
    EXPECT_EQ(shell.ok("open_log_dir"), false);
}

TEST(OpenLogDir, RevealsTheFolderThroughTheOpener) {
    ShellFixture shell;
    testsupport::TempDir bin;
    const auto seen = bin / "seen";
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + seen.string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    testsupport::ScopedEnv path("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str());

    logging::init(shell.data.path());
    EXPECT_EQ(shell.ok("open_log_dir"), true);
    // The opener may still be running when the command answers. The shell creates the file before
    // printf fills it, so waiting for existence alone could read it empty.
    EXPECT_TRUE(testsupport::wait_until([&] { return fs::exists(seen) && !read_file(seen).empty(); }));
    // Exactly one argument is expected, the log folder itself.
    EXPECT_EQ(read_file(seen), (shell.data / "logs").string() + "\n");
    logging::flush();
    const auto lines = logging::get_logs(std::nullopt);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), HasSubstr("open_log_dir: revealed " + (shell.data / "logs").string() + " via xdg-open"));
}

TEST(OpenLogDir, AMissingOpenerIsLoggedAndAnsweredFalse) {
    ShellFixture shell;
    testsupport::TempDir empty_bin;
    // PATH holds nothing but an empty folder, so the lookup of xdg-open fails. The command still
    // succeeds and answers false; the cause goes to the log.
    testsupport::ScopedEnv path("PATH", empty_bin.path().c_str());
    logging::init(shell.data.path());
    EXPECT_EQ(shell.ok("open_log_dir"), false);
    logging::flush();
    const auto lines = logging::get_logs(std::nullopt);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), HasSubstr("ERROR"));
    EXPECT_THAT(lines.back(), HasSubstr("open_log_dir: spawn xdg-open for " + (shell.data / "logs").string() + " failed: "));
}

TEST(RunTaskNow, CountsProcessedAndFailedFiles) {
    ShellFixture shell;
    const auto watch = shell.data / "w";
    for (const char* f : {"a.txt", "b.txt", "c.skip"}) write_file(watch / f, "data");
    write_file(shell.task("t") / "task.toml",
               "watch = \"" + watch.string() + "\"\noutput = \"" + (shell.data / "out").string() + "\"\n");
    // Text files cannot be converted: they fail, and failed files count.
    write_file(shell.task("t") / "script.lua",
               "function on_file(f) if f.ext == 'skip' then return nil end "
               "return {{op='convert', format='webp', quality=80}} end");
    write_file(shell.task("off") / "task.toml",
               "watch = \"" + watch.string() + "\"\noutput = \"/o\"\nenabled = false\n");
    write_file(shell.task("off") / "script.lua", "function on_file(f) return nil end");

    // a.txt and b.txt are tried and fail, which gives 2. The script returns nil for c.skip, so
    // that file is not counted.
    EXPECT_EQ(shell.ok("run_task_now", {{"name", "t"}}), 2);
    EXPECT_EQ(shell.fails("run_task_now", {{"name", "nope"}}), "Task not found: nope");
    EXPECT_EQ(shell.fails("run_task_now", {{"name", "off"}}), "Task is disabled: off");
    EXPECT_EQ(shell.fails("run_task_now"),
              "invalid args `name` for command `run_task_now`: command run_task_now missing required key name");
}

TEST(RunTaskNow, AStopRequestEndsTheRunBeforeTheNextFile) {
    ShellFixture shell;
    const auto watch = shell.data / "w";
    for (const char* f : {"a.txt", "b.txt"}) write_file(watch / f, "data");
    write_file(shell.task("t") / "task.toml",
               "watch = \"" + watch.string() + "\"\noutput = \"" + (shell.data / "out").string() + "\"\n");
    write_file(shell.task("t") / "script.lua",
               "function on_file(f) return {{op='convert', format='webp', quality=80}} end");
    std::stop_source stop;
    stop.request_stop();
    // Called directly so that the test can pass a stop token. The stop is requested before the run
    // begins, which makes the outcome independent of timing: a success with count 0, where a
    // similar pair of files counts 2 in the test above.
    const auto count = quillmat::engine::run_task_now_blocking("t", stop.get_token());
    ASSERT_TRUE(count.ok()) << count.error().chain();
    EXPECT_EQ(*count, 0u);
    // Nothing was touched: both files are still where they were.
    EXPECT_TRUE(std::filesystem::exists(watch / "a.txt"));
    EXPECT_TRUE(std::filesystem::exists(watch / "b.txt"));
}
