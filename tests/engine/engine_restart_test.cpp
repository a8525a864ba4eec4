// An engine killed in the middle of a file, and the next engine started on the same data folder.
// The two engines are all that runs: the first in a process of its own that dies at one exact
// step of the file's processing, the second in this one, with the real inotify watcher both times.
// Whatever the step, the file ends as an uninterrupted run ends it.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "core/base/logging.h"
#include "core/engine/engine.h"
#include "core/engine/run_now.h"
#include "core/process/history.h"
#include "core/process/notifier.h"
#include "core/tasks/tasks.h"
#include "platform/system/inotify_watcher.h"
#include "tests/support/processing_fixtures.h"
#include "tests/support/rename_faults.h"
#include "tests/support/step_records.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace engine = quillmat::engine;
namespace history = quillmat::history;
namespace faults = testsupport::rename_faults;
using namespace std::chrono_literals;
using testsupport::TempDir;

namespace {

constexpr int START_FD = 100;

struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// Two outputs from one source: the file is done only once both are there.
const char* const TWO_SAVES_SCRIPT = R"(
function on_file(file)
  if file.ext ~= "jpg" then return nil end
  return { { op = "scale", max_edge = 640 }, { op = "convert", format = "webp", quality = 80 },
           { op = "save", dir = "small" }, { op = "scale", max_edge = 160 }, { op = "save", dir = "thumb" } }
end
)";

// What an uninterrupted run of the source `stem`.jpg leaves.
std::vector<std::string> outputs_of(const std::string& stem) {
    return {"small/" + stem + ".webp", "thumb/" + stem + "-scaled.webp"};
}
const std::vector<std::string> OUTPUTS = outputs_of("big");

bool setting_aside(const faults::Move& m) {
    return m.call == faults::Call::renameat && m.to.find(".removing-") != std::string_view::npos;
}

// Where an engine dies: right after its first output of `stem`.jpg takes its final name, after
// the second, just before the source goes into the archive, or just after; or, as the next start
// undoes a half-made output, right after it set the output aside to remove it (with another file
// put under the output's name just before, for "setting-aside-theirs": `theirs`).
void die_at(const std::string& point, const std::string& stem, const char* theirs) {
    const auto first_save = [=](const faults::Move& m) { return m.to == stem + ".webp"; };
    const auto second_save = [=](const faults::Move& m) { return m.to == stem + "-scaled.webp"; };
    const auto archive = [=](const faults::Move& m) { return m.from == stem + ".jpg"; };
    if (point.starts_with("setting-aside")) {
        if (point == "setting-aside-theirs") {
            faults::before = [theirs = std::string(theirs)](const faults::Move& m) {
                if (setting_aside(m)) ::renameat(AT_FDCWD, theirs.c_str(), m.from_dir, std::string(m.from).c_str());
                return 0;
            };
        }
        faults::after = [](const faults::Move& m, int rc) {
            if (rc == 0 && setting_aside(m)) ::raise(SIGKILL);
        };
        return;
    }
    if (point == "before-archive") {
        faults::before = [=](const faults::Move& m) {
            if (archive(m)) ::raise(SIGKILL);
            return 0;
        };
        return;
    }
    faults::after = [=](const faults::Move& m, int rc) {
        if (rc != 0) return;
        if ((point == "after-first-save" && first_save(m)) || (point == "after-second-save" && second_save(m)) ||
            (point == "after-archive" && archive(m))) {
            ::raise(SIGKILL);
        }
    };
}

// Run by the test below in a process of its own: the engine on QUILL_MAT_DATA_DIR, which says
// when it watches BIRCH_RESTART_WATCH and dies at BIRCH_RESTART_DIE_AT, for the source
// BIRCH_RESTART_STEM.jpg.
TEST(EngineRestartChild, RunUntilKilled) {
    const char* watch = std::getenv("BIRCH_RESTART_WATCH");
    if (!watch) GTEST_SKIP() << "only run as the child of the restart test";
    die_at(std::getenv("BIRCH_RESTART_DIE_AT"), std::getenv("BIRCH_RESTART_STEM"), std::getenv("BIRCH_RESTART_THEIRS"));
    auto real = quillmat::platform::inotify_watcher_factory();
    engine::WatcherFactory watching = [&](const fs::path& path, bool recursive, engine::WatchCallback cb) {
        auto w = real(path, recursive, std::move(cb));
        if (w && path == watch) (void)!::write(START_FD, "go", 2);
        return w;
    };
    auto channel = engine::exit_channel();
    const auto result = engine::run(fs::path(std::getenv("QUILL_MAT_DATA_DIR")) / "quill_mat.toml",
                                    std::make_shared<quillmat::notifier::SilentNotifier>(), channel.receiver,
                                    std::make_shared<std::atomic<bool>>(false), watching);
    ADD_FAILURE() << "the engine ended: " << (result ? std::string("without an error") : result.error().chain());
}

// Run by the tests below in a process of its own: Process Now of BIRCH_RESTART_TASK on
// QUILL_MAT_DATA_DIR, which dies at BIRCH_RESTART_DIE_AT for the source BIRCH_RESTART_STEM.jpg.
TEST(EngineRestartChild, ProcessNowUntilKilled) {
    const char* task = std::getenv("BIRCH_RESTART_TASK");
    if (!task) GTEST_SKIP() << "only run as the Process Now child of the restart test";
    die_at(std::getenv("BIRCH_RESTART_DIE_AT"), std::getenv("BIRCH_RESTART_STEM"), "");
    const auto count = engine::run_task_now_blocking(task);
    ADD_FAILURE() << "Process Now ended: " << (count ? std::to_string(*count) + " files" : count.error().chain());
}

// A data folder with one task, its watch and output folders, and the picture to hand it.
class Scene {
public:
    explicit Scene(std::string stem = "big") : stem_(std::move(stem)) {
        watch_ = root_ / "w";
        output_ = root_ / "o";
        fs::create_directories(watch_);
        fs::create_directories(output_);
        auto dir = quillmat::tasks::create_task_dir(data_.path(), "two", watch_, output_);
        EXPECT_TRUE(dir.ok()) << dir.error().chain();
        if (dir) testsupport::write_file(*dir / "script.lua", TWO_SAVES_SCRIPT);
        testsupport::photo_like(800, 600).jpegsave((scratch_ / "big.jpg").c_str());
    }

    // Starts the first engine, hands it the picture and waits until it has died at `point`.
    void first_engine_dies_at(const std::string& point) { engine_dies_at(point, true); }

    // Starts an engine in a process of its own, hands it the picture when `hand_file`, and waits
    // until it has died at `point`.
    void engine_dies_at(const std::string& point, bool hand_file) {
        int pipe_fds[2];
        ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::dup2(pipe_fds[1], START_FD);
            const int null_fd = ::open("/dev/null", O_WRONLY);
            ::dup2(null_fd, STDOUT_FILENO);
            ::setenv("QUILL_MAT_DATA_DIR", data_.path().c_str(), 1);
            ::setenv("BIRCH_RESTART_WATCH", watch_.c_str(), 1);
            ::setenv("BIRCH_RESTART_DIE_AT", point.c_str(), 1);
            ::setenv("BIRCH_RESTART_STEM", stem_.c_str(), 1);
            ::setenv("BIRCH_RESTART_THEIRS", theirs().c_str(), 1);
            ::execl("/proc/self/exe", "child", "--gtest_filter=EngineRestartChild.RunUntilKilled", nullptr);
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        char buf[2] = {};
        const bool watching = ::read(pipe_fds[0], buf, 2) == 2;
        ::close(pipe_fds[0]);
        if (watching && hand_file) {
            // Whole before it lands, so the engine sees one complete file.
            fs::copy_file(scratch_ / "big.jpg", scratch_ / "landing.jpg");
            fs::rename(scratch_ / "landing.jpg", source());
        }
        int status = 0;
        // A generous bound on a hung child, not a speed requirement.
        const bool ended = testsupport::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 180s);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        // An engine that dies as it starts may never say it watches.
        ASSERT_TRUE(watching || !hand_file) << "the engine never watched the folder";
        ASSERT_TRUE(ended) << "the engine never reached the step";
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    }

    // Runs Process Now of `task` in a process of its own on the picture already at the source's
    // place, and waits until it has died at `point`.
    void process_now_dies_at(const std::string& task, const std::string& point) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int null_fd = ::open("/dev/null", O_WRONLY);
            ::dup2(null_fd, STDOUT_FILENO);
            ::setenv("QUILL_MAT_DATA_DIR", data_.path().c_str(), 1);
            ::setenv("BIRCH_RESTART_TASK", task.c_str(), 1);
            ::setenv("BIRCH_RESTART_DIE_AT", point.c_str(), 1);
            ::setenv("BIRCH_RESTART_STEM", stem_.c_str(), 1);
            ::execl("/proc/self/exe", "child", "--gtest_filter=EngineRestartChild.ProcessNowUntilKilled", nullptr);
            ::_exit(127);
        }
        int status = 0;
        // A generous bound on a hung child, not a speed requirement.
        const bool ended = testsupport::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 180s);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ASSERT_TRUE(ended) << "Process Now never reached the step";
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    }

    // Starts the second engine in this process and leaves it to itself until the file has its
    // row and its record is gone (or `done` says what else to wait for).
    using Done = std::function<bool(const std::vector<history::HistoryEntry>& rows)>;
    std::vector<history::HistoryEntry> second_engine_runs(const Done& done = {}) {
        testsupport::ScopedEnv env("QUILL_MAT_DATA_DIR", data_.path().c_str());
        auto channel = engine::exit_channel();
        std::optional<engine::ExitSender> exit(std::move(channel.sender));
        std::jthread engine_thread([&, rx = channel.receiver] {
            const auto result =
                engine::run(data_ / "quill_mat.toml", std::make_shared<quillmat::notifier::SilentNotifier>(), rx,
                            std::make_shared<std::atomic<bool>>(false), quillmat::platform::inotify_watcher_factory());
            EXPECT_TRUE(result.ok()) << result.error().chain();
        });
        std::vector<history::HistoryEntry> rows;
        testsupport::wait_until(
            [&] {
                std::this_thread::sleep_for(20ms);
                auto db = history::open(data_ / "history.db");
                if (!db) return false;
                auto listed = history::list_all(*db, 10);
                if (listed) rows = *listed;
                if (records_left() != 0) return false;
                return done ? done(rows) : !rows.empty() && fs::exists(watch_ / "_originals" / (stem_ + ".jpg"));
            },
            180s);
        exit.reset();
        engine_thread.join();
        return rows;
    }

    // Step records in the data folder, of any process; -1 while none can be read.
    int records_left() const {
        const auto records = testsupport::step_records(data_.path());
        return records ? static_cast<int>(records->size()) : -1;
    }

    // What a finished file leaves: its outputs, the source archived once, one "ok" row.
    void expect_finished_once(const std::vector<history::HistoryEntry>& rows) {
        const auto outputs = outputs_of(stem_);
        expect_finished_once(rows, outputs, outputs.back());
    }
    void expect_finished_once(const std::vector<history::HistoryEntry>& rows, const std::vector<std::string>& outputs,
                              const std::string& result) {
        EXPECT_EQ(testsupport::tree(watch_), std::vector<std::string>{"_originals/" + stem_ + ".jpg"});
        EXPECT_EQ(testsupport::tree(output_), outputs);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].status, "ok") << rows[0].error;
        EXPECT_EQ(rows[0].src, source().string());
        EXPECT_EQ(rows[0].result, (output_ / result).string());
        std::error_code ec;
        EXPECT_EQ(rows[0].result_bytes, fs::file_size(output_ / result, ec));
    }

    fs::path source() const { return watch_ / (stem_ + ".jpg"); }
    // A picture of the user's, for a sync client to put where the engine works.
    fs::path theirs() const { return scratch_ / "theirs.jpg"; }

    std::string stem_;
    TempDir data_;
    TempDir root_;
    TempDir scratch_;
    fs::path watch_;
    fs::path output_;
};

class EngineRestart : public ::testing::Test, protected Scene {};

TEST(EngineRestartTable, AFileCutShortByAKillIsFinishedByTheNextEngineAlone) {
    for (const std::string point : {"after-first-save", "after-second-save", "before-archive", "after-archive"}) {
        SCOPED_TRACE(point);
        Scene scene;
        scene.first_engine_dies_at(point);
        if (::testing::Test::HasFatalFailure()) return;
        scene.expect_finished_once(scene.second_engine_runs());
    }
}

// The output's number and name were given to a picture of the user's after the kill (inode
// numbers come back, and some file systems number their files afresh at every mount): only its
// size and time tell it from the half-made output, and the next engine leaves it alone and makes
// the file again beside it.
TEST_F(EngineRestart, APictureGivenTheIdOfAHalfMadeOutputIsLeftAlone) {
    first_engine_dies_at("after-first-save");
    if (HasFatalFailure()) return;
    const auto half_made = stat_of(output_ / "small/big.webp");
    fs::remove(output_ / "small/big.webp");
    const auto mine = output_ / "small/big.webp";
    testsupport::photo_like(300, 200).jpegsave((scratch_ / "holiday.jpg").c_str());
    fs::copy_file(scratch_ / "holiday.jpg", mine);
    const std::string my_bytes = testsupport::read_file(mine);
    const auto my_id = stat_of(mine);
    if (my_id.st_ino != half_made.st_ino || my_id.st_dev != half_made.st_dev) {
        // The number went elsewhere this time: the record is made to name the picture, as it
        // would if the number had come back to it.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((data_ / "history.db").c_str(), &db), SQLITE_OK);
        const auto sql = "UPDATE file_step_files SET dev = " + std::to_string(my_id.st_dev) +
                         ", ino = " + std::to_string(my_id.st_ino) + " WHERE ino = " + std::to_string(half_made.st_ino);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_changes(db), 1);
        sqlite3_close(db);
    }
    // The outputs made again follow the free name their first save was given.
    expect_finished_once(second_engine_runs(), {"small/big-1.webp", "small/big.webp", "thumb/big-1-scaled.webp"},
                         "thumb/big-1-scaled.webp");
    EXPECT_TRUE(fs::exists(mine) && testsupport::read_file(mine) == my_bytes) << "the user's picture was changed";
}

// Between the kill and the next start the source was written again (its time set to now, as a
// sync client or a tool that rewrites tags does), or moved away. No half of the job stays behind:
// a source written since goes through as a new file, and one that went takes its half-made
// outputs with it. A run whose operations all ended keeps its row, and its source, written
// since, goes through again instead of into the archive.
struct SourceChange {
    std::string die_at;
    std::string meanwhile;
    std::vector<std::string> outputs;
    std::size_t rows;
};

void PrintTo(const SourceChange& c, std::ostream* os) { *os << c.die_at << ", then " << c.meanwhile; }

class SourceChangedWhileNoEngineRan : public ::testing::TestWithParam<SourceChange>, protected Scene {};

TEST_P(SourceChangedWhileNoEngineRan, LeavesNoHalfJob) {
    const auto& c = GetParam();
    first_engine_dies_at(c.die_at);
    if (HasFatalFailure()) return;
    const auto source = watch_ / "big.jpg";
    if (c.meanwhile == "touched") {
        const auto before = stat_of(source);
        ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), nullptr, 0), 0);
        const auto after = stat_of(source);
        ASSERT_TRUE(after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec);
    } else {
        fs::rename(source, scratch_ / "moved.jpg");
    }
    const bool archived = c.meanwhile == "touched";
    const auto rows = second_engine_runs([&](const std::vector<history::HistoryEntry>& r) {
        return r.size() == c.rows && fs::exists(watch_ / "_originals/big.jpg") == archived;
    });
    EXPECT_EQ(testsupport::tree(output_), c.outputs);
    EXPECT_EQ(testsupport::tree(watch_),
              archived ? std::vector<std::string>{"_originals/big.jpg"} : std::vector<std::string>{});
    EXPECT_EQ(rows.size(), c.rows);
    for (const auto& row : rows) {
        EXPECT_EQ(row.status, "ok") << row.error;
        EXPECT_EQ(row.src, source.string());
    }
}

INSTANTIATE_TEST_SUITE_P(
    EngineRestart, SourceChangedWhileNoEngineRan,
    ::testing::Values(SourceChange{"after-first-save", "touched", OUTPUTS, 1},
                      SourceChange{"after-first-save", "moved-away", {}, 0},
                      SourceChange{"before-archive", "touched",
                                   {"small/big-1.webp", "small/big.webp", "thumb/big-1-scaled.webp",
                                    "thumb/big-scaled.webp"},
                                   2}),
    [](const ::testing::TestParamInfo<SourceChange>& info) {
        auto name = info.param.die_at + "_then_" + info.param.meanwhile;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// Before the next engine starts, something else meets the dead engine's record first: Process Now
// of another task, or a start that fails on a broken configuration file. Neither may undo the file
// and forget it; the engine that then starts finishes it.
class WhatMeetsTheRecordFirst : public ::testing::TestWithParam<std::string>, protected Scene {};

TEST_P(WhatMeetsTheRecordFirst, LeavesTheFileToTheEngine) {
    const auto other_watch = root_ / "w2";
    fs::create_directories(other_watch);
    auto other = quillmat::tasks::create_task_dir(data_.path(), "other", other_watch, root_ / "o2");
    ASSERT_TRUE(other.ok()) << other.error().chain();
    testsupport::write_file(*other / "script.lua", TWO_SAVES_SCRIPT);
    first_engine_dies_at("after-first-save");
    if (HasFatalFailure()) return;
    {
        testsupport::ScopedEnv env("QUILL_MAT_DATA_DIR", data_.path().c_str());
        if (GetParam() == "process_now_of_another_task") {
            const auto count = engine::run_task_now_blocking("other");
            ASSERT_TRUE(count.ok()) << count.error().chain();
            EXPECT_EQ(*count, 0u);
        } else {
            testsupport::write_file(data_ / "quill_mat.toml", "[general]\nworkers = \"many\"\n");
            auto channel = engine::exit_channel();
            const auto started =
                engine::run(data_ / "quill_mat.toml", std::make_shared<quillmat::notifier::SilentNotifier>(),
                            channel.receiver, std::make_shared<std::atomic<bool>>(false),
                            quillmat::platform::inotify_watcher_factory());
            ASSERT_FALSE(started.ok());
            EXPECT_NE(started.error().chain().find("Failed to parse config"), std::string::npos)
                << started.error().chain();
            fs::remove(data_ / "quill_mat.toml");
        }
    }
    expect_finished_once(second_engine_runs());
}

INSTANTIATE_TEST_SUITE_P(EngineRestart, WhatMeetsTheRecordFirst,
                         ::testing::Values("process_now_of_another_task", "a_start_that_fails_on_its_configuration"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// Two tasks watch one folder, each saving to its own output folder. Process Now of the first dies
// right after its first output takes its name; before it runs again, another hand puts the source
// into the archive: Process Now of the second task, which makes that task's outputs, or the user
// tidying up. The archive then holds the very file the first run started on, yet that run never
// ended: its half output goes, it gets no row, and what the other hand made or moved stays.
class SourceArchivedByAnother : public ::testing::TestWithParam<std::string>, protected Scene {};

TEST_P(SourceArchivedByAnother, IsNoEndOfTheInterruptedRun) {
    const auto twin_output = root_ / "o2";
    auto twin = quillmat::tasks::create_task_dir(data_.path(), "twin", watch_, twin_output);
    ASSERT_TRUE(twin.ok()) << twin.error().chain();
    testsupport::write_file(*twin / "script.lua", TWO_SAVES_SCRIPT);
    fs::copy_file(scratch_ / "big.jpg", source());
    const std::string source_bytes = testsupport::read_file(source());
    process_now_dies_at("two", "after-first-save");
    if (HasFatalFailure()) return;
    ASSERT_EQ(testsupport::tree(output_), std::vector<std::string>{OUTPUTS.front()});

    testsupport::ScopedEnv env("QUILL_MAT_DATA_DIR", data_.path().c_str());
    const bool by_hand = GetParam() == "moved_there_by_hand";
    if (by_hand) {
        fs::create_directories(watch_ / "_originals");
        fs::rename(source(), watch_ / "_originals/big.jpg");
    } else {
        const auto count = engine::run_task_now_blocking("twin");
        ASSERT_TRUE(count.ok()) << count.error().chain();
        EXPECT_EQ(*count, 1u);
    }
    ASSERT_EQ(testsupport::tree(watch_), std::vector<std::string>{"_originals/big.jpg"});
    std::map<std::string, std::string> twin_made;
    for (const auto& rel : testsupport::tree(twin_output)) twin_made[rel] = testsupport::read_file(twin_output / rel);
    EXPECT_EQ(twin_made.size(), by_hand ? 0u : OUTPUTS.size());

    const auto count = engine::run_task_now_blocking("two");
    ASSERT_TRUE(count.ok()) << count.error().chain();
    EXPECT_EQ(*count, 0u);

    EXPECT_EQ(testsupport::tree(output_), std::vector<std::string>{}) << "the half output stayed";
    EXPECT_EQ(testsupport::tree(watch_), std::vector<std::string>{"_originals/big.jpg"});
    EXPECT_TRUE(testsupport::read_file(watch_ / "_originals/big.jpg") == source_bytes) << "the archived file changed";
    std::map<std::string, std::string> twin_now;
    for (const auto& rel : testsupport::tree(twin_output)) twin_now[rel] = testsupport::read_file(twin_output / rel);
    EXPECT_TRUE(twin_now == twin_made) << "the other task's outputs changed";
    auto db = history::open(data_ / "history.db");
    ASSERT_TRUE(db.ok()) << db.error().chain();
    auto rows = history::list_all(*db, 10);
    ASSERT_TRUE(rows.ok()) << rows.error().chain();
    std::vector<std::string> got;
    for (const auto& row : *rows) got.push_back(row.task + " " + row.status + " " + row.result);
    EXPECT_EQ(got, by_hand ? std::vector<std::string>{}
                           : std::vector<std::string>{"twin ok " + (twin_output / OUTPUTS.back()).string()});
    EXPECT_EQ(records_left(), 0);
    quillmat::logging::flush();
    const auto warned = "Source of an interrupted file went away before it was done: " + source().string();
    const auto logs = quillmat::logging::get_logs(1000);
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const std::string& line) {
        return line.find(" WARN ") != std::string::npos && line.find(warned) != std::string::npos;
    })) << "no WARN: " << warned;
}

INSTANTIATE_TEST_SUITE_P(EngineRestart, SourceArchivedByAnother,
                         ::testing::Values("process_now_of_another_task", "moved_there_by_hand"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// A sync client renames a file onto the half-made output's name just as the next start removes
// that output: the file it put there is the user's, and stays.
TEST_F(EngineRestart, AFileRenamedOntoAnOutputAsItIsRemovedStays) {
    first_engine_dies_at("after-first-save");
    if (HasFatalFailure()) return;
    const auto theirs = this->theirs();
    testsupport::photo_like(300, 200).jpegsave(theirs.c_str());
    const std::string their_bytes = testsupport::read_file(theirs);
    faults::Scope clear;
    bool renamed = false;
    faults::before = [&](const faults::Move& m) {
        const bool removal = m.call == faults::Call::unlinkat || m.call == faults::Call::unlink;
        if (removal && !renamed && m.from.find("big.webp") != std::string_view::npos) {
            renamed = true;
            fs::rename(theirs, output_ / "small/big.webp");
        }
        return 0;
    };
    const auto rows = second_engine_runs();
    EXPECT_TRUE(renamed) << "the half-made output was never removed";
    expect_finished_once(rows, {"small/big-1.webp", "small/big.webp", "thumb/big-1-scaled.webp"},
                         "thumb/big-1-scaled.webp");
    EXPECT_TRUE(testsupport::read_file(output_ / "small/big.webp") == their_bytes) << "the file renamed there was removed";
}

// Names near the file system's 255-byte limit, in ASCII and in Japanese (three bytes a
// character, as pictures named after a page's title have): the outputs take 206 and 213 bytes,
// and the private name a removal sets a half-made output aside under must fit as well.
TEST(EngineRestartTable, AHalfMadeOutputWithALongNameIsUndone) {
    for (const std::string pad : {"a", "写"}) {
        SCOPED_TRACE(pad);
        std::string stem = "long-";
        while (stem.size() + pad.size() <= 201) stem += pad;
        stem.append(201 - stem.size(), 'x');
        Scene scene(stem);
        scene.first_engine_dies_at("after-first-save");
        if (::testing::Test::HasFatalFailure()) return;
        scene.expect_finished_once(scene.second_engine_runs());
    }
}

// The next start is itself killed while it undoes the half-made output, right after it set the
// output aside under a private name to remove it: the start after that finishes the removal, and
// a file that took the output's name just before (a sync client's) goes back under that name.
TEST(EngineRestartTable, ARemovalCutShortIsFinishedByTheNextStart) {
    for (const std::string whose : {"ours", "theirs"}) {
        SCOPED_TRACE(whose);
        Scene scene;
        scene.first_engine_dies_at("after-first-save");
        if (::testing::Test::HasFatalFailure()) return;
        testsupport::photo_like(300, 200).jpegsave(scene.theirs().c_str());
        const std::string their_bytes = testsupport::read_file(scene.theirs());
        scene.engine_dies_at(whose == "ours" ? "setting-aside" : "setting-aside-theirs", false);
        if (::testing::Test::HasFatalFailure()) return;
        const auto rows = scene.second_engine_runs();
        if (whose == "ours") {
            scene.expect_finished_once(rows);
        } else {
            scene.expect_finished_once(rows, {"small/big-1.webp", "small/big.webp", "thumb/big-1-scaled.webp"},
                                       "thumb/big-1-scaled.webp");
            EXPECT_TRUE(testsupport::read_file(scene.output_ / "small/big.webp") == their_bytes)
                << "the file that took the output's name is not back under it";
        }
    }
}

}  // namespace
