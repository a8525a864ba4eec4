// The engine on real folders with the real inotify watcher and a temporary data folder.
#include "core/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <thread>

#include "core/engine_paths.h"
#include "core/history.h"
#include "core/logging.h"
#include "core/notifier.h"
#include "core/run_now.h"
#include "core/tasks.h"
#include "core/utf8.h"
#include "platform/inotify_watcher.h"
#include "tests/support/hostile_scripts.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace engine = quillmat::engine;
using namespace std::chrono_literals;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::wait_until;
using testsupport::write_file;

namespace {

// Copies every file it sees into the output folder, except its own products.
const std::string COPY_SCRIPT = R"(
function on_file(file)
  if file.ext == "out" then return nil end
  return { { op = "save", name = file.stem .. "-copy" } }
end
)";

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        watch_ = root_ / "watch";
        output_ = root_ / "out";
        fs::create_directories(watch_);
        fs::create_directories(output_);
    }

    void make_task(const std::string& name, const fs::path& watch, const std::string& script) {
        auto dir = quillmat::tasks::create_task_dir(data_.path(), name, watch, output_);
        ASSERT_TRUE(dir.ok()) << dir.error().chain();
        write_file(*dir / "script.lua", script);
    }

    // The real inotify watcher, noting when every task's watch folder is being watched.
    engine::WatcherFactory watching() {
        return [this](const fs::path& path, bool recursive, engine::WatchCallback cb) {
            auto w = quillmat::platform::watch_folder(path, recursive, std::move(cb));
            if (w) {
                std::lock_guard lock(watched_mutex_);
                watched_.push_back(path);
            }
            return w;
        };
    }

    bool is_watched(const fs::path& path) {
        std::lock_guard lock(watched_mutex_);
        return std::find(watched_.begin(), watched_.end(), path) != watched_.end();
    }

    void start(bool wait_for_watch = true) {
        auto channel = engine::exit_channel();
        exit_.emplace(std::move(channel.sender));
        thread_ = std::jthread([this, rx = channel.receiver] {
            result_ = engine::run(data_ / "quill_mat.toml", std::make_shared<quillmat::notifier::SilentNotifier>(), rx,
                                  paused_, watching());
            done_ = true;
        });
        if (wait_for_watch) {
            ASSERT_TRUE(wait_until([&] { return is_watched(watch_); }, 10s));
        }
    }

    void stop() {
        exit_.reset();
        if (thread_.joinable()) thread_.join();
    }

    void TearDown() override { stop(); }

    bool log_contains(const std::string& needle) {
        quillmat::logging::flush();
        for (const auto& line : quillmat::logging::get_logs(100000)) {
            if (line.find(needle) != std::string::npos) return true;
        }
        return false;
    }

    std::size_t log_count(const std::string& needle) {
        quillmat::logging::flush();
        std::size_t n = 0;
        for (const auto& line : quillmat::logging::get_logs(100000)) n += line.find(needle) != std::string::npos;
        return n;
    }

    TempDir data_;
    TempDir root_;
    testsupport::ScopedEnv env_{"QUILL_MAT_DATA_DIR", data_.path().c_str()};
    fs::path watch_;
    fs::path output_;
    std::optional<engine::ExitSender> exit_;
    std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread_;
    quillmat::Status result_;
    std::atomic<bool> done_{false};
    std::mutex watched_mutex_;
    std::vector<fs::path> watched_;
};

}  // namespace

TEST_F(EngineFixture, StableFilesAreProcessedAndOthersIgnored) {
    write_file(watch_ / "before.txt", "already here");
    make_task("copy", watch_, COPY_SCRIPT);
    start();

    write_file(watch_ / "a.txt", "hello");
    write_file(watch_ / "_originals" / "old.txt", "x");
    write_file(watch_ / "b.txt.quillmat-tmp", "x");
    ASSERT_TRUE(wait_until([&] { return fs::exists(output_ / "a-copy.txt"); }, 10s));
    EXPECT_EQ(read_file(output_ / "a-copy.txt"), "hello");

    // A second, slower look: nothing else appears.
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(fs::exists(output_ / "before-copy.txt"));
    EXPECT_FALSE(fs::exists(output_ / "old-copy.txt"));
    EXPECT_FALSE(fs::exists(output_ / "b.txt-copy.quillmat-tmp"));
}

TEST_F(EngineFixture, SlowWriterIsTakenOnlyAfterTwoQuietSeconds) {
    make_task("copy", watch_, COPY_SCRIPT);
    start();
    {
        std::ofstream slow(watch_ / "slow.txt", std::ios::binary);
        for (int i = 0; i < 6; ++i) {
            slow << "chunk" << i << '\n';
            slow.flush();
            std::this_thread::sleep_for(500ms);
            ASSERT_FALSE(fs::exists(output_ / "slow-copy.txt")) << "taken while still being written";
        }
    }
    ASSERT_TRUE(wait_until([&] { return fs::exists(output_ / "slow-copy.txt"); }, 10s));
    EXPECT_EQ(read_file(output_ / "slow-copy.txt"), "chunk0\nchunk1\nchunk2\nchunk3\nchunk4\nchunk5\n");
    // The copy lands before the source is archived, so wait for the archive too.
    EXPECT_TRUE(wait_until([&] { return fs::exists(watch_ / "_originals" / "slow.txt"); }))
        << "the source is archived once copied away";
}

TEST_F(EngineFixture, PauseHoldsFilesAndResumeReleasesThem) {
    make_task("copy", watch_, COPY_SCRIPT);
    start();
    paused_->store(true);
    write_file(watch_ / "held.txt", "x");
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(fs::exists(output_ / "held-copy.txt"));
    paused_->store(false);
    EXPECT_TRUE(wait_until([&] { return fs::exists(output_ / "held-copy.txt"); }, 10s));
}

TEST_F(EngineFixture, BrokenScriptDisablesOnlyItsTaskUntilFixed) {
    const auto other_watch = root_ / "watch2";
    fs::create_directories(other_watch);
    make_task("good", watch_, COPY_SCRIPT);
    make_task("bad", other_watch, "function on_file(file) return nil end");
    start();

    write_file(data_ / "tasks" / "bad" / "script.lua", "this is not lua");
    ASSERT_TRUE(wait_until([&] { return log_contains("Task [bad] script compilation failed, disabled"); }, 10s));
    write_file(watch_ / "still.txt", "x");
    EXPECT_TRUE(wait_until([&] { return fs::exists(output_ / "still-copy.txt"); }, 10s));

    write_file(data_ / "tasks" / "bad" / "script.lua",
               "function on_file(file) return { { op = \"save\", name = \"fixed\" } } end");
    ASSERT_TRUE(wait_until([&] { return log_count("Task table hot-reloaded") >= 2; }, 10s));
    // The reload line comes before the new watchers exist, so write the file again now and then
    // (less often than the 2 s quiet period) until it is seen.
    int polls = 0;
    EXPECT_TRUE(wait_until(
        [&] {
            if (polls++ % 25 == 0 && !fs::exists(output_ / "fixed.bin")) {
                write_file(other_watch / "x.bin", "x" + std::to_string(polls));
            }
            std::this_thread::sleep_for(100ms);
            return fs::exists(output_ / "fixed.bin");
        },
        15s));
}

TEST_F(EngineFixture, ABurstOfEditsReloadsOnce) {
    make_task("copy", watch_, COPY_SCRIPT);
    start();
    for (int i = 0; i < 5; ++i) write_file(data_ / "tasks" / "copy" / "script.lua", COPY_SCRIPT + "-- " + std::to_string(i));
    ASSERT_TRUE(wait_until([&] { return log_count("Task table hot-reloaded") >= 1; }, 5s));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(log_count("Task table hot-reloaded"), 1u);
    write_file(data_ / "tasks" / "notes.txt", "not a reload");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(log_count("Task table hot-reloaded"), 1u);
}

TEST_F(EngineFixture, SecondEngineIsRefusedAndExitReleasesTheLock) {
    make_task("copy", watch_, COPY_SCRIPT);
    start();
    auto second = engine::acquire_lock(data_.path());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "Engine is already running (lock held): " + (data_ / "engine.lock").string());

    auto rx = engine::exit_channel();
    const auto refused = engine::run(data_ / "quill_mat.toml", std::make_shared<quillmat::notifier::SilentNotifier>(),
                                     rx.receiver, paused_, quillmat::platform::inotify_watcher_factory());
    ASSERT_FALSE(refused.ok());

    stop();
    EXPECT_TRUE(result_.ok());
    EXPECT_TRUE(engine::acquire_lock(data_.path()).ok());
}

TEST_F(EngineFixture, InvalidConfigurationStopsTheStart) {
    write_file(data_ / "quill_mat.toml", "[general\nworkers = 2\n");
    auto rx = engine::exit_channel();
    const auto r = engine::run(data_ / "quill_mat.toml", std::make_shared<quillmat::notifier::SilentNotifier>(),
                               rx.receiver, paused_, quillmat::platform::inotify_watcher_factory());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to parse config: " + (data_ / "quill_mat.toml").string());
    EXPECT_TRUE(engine::acquire_lock(data_.path()).ok()) << "the lock is released on a failed start";
}

TEST_F(EngineFixture, RunNowBesideARunningEngineProcessesEachFileOnce) {
    write_file(watch_ / "one.txt", "1");
    write_file(watch_ / "two.txt", "2");
    write_file(watch_ / "sub" / "three.txt", "3");
    make_task("copy", watch_, COPY_SCRIPT);
    start();
    auto count = engine::run_task_now_blocking("copy");
    ASSERT_TRUE(count.ok()) << count.error().chain();
    EXPECT_EQ(*count, 2u);  // not recursive: the subfolder is passed on and ignored
    EXPECT_TRUE(fs::exists(output_ / "one-copy.txt"));
    EXPECT_TRUE(fs::exists(output_ / "two-copy.txt"));
    // The archive moves raise events in the watch folder; none of them may bring a file back.
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(fs::exists(output_ / "one-copy-1.txt"));
    EXPECT_TRUE(fs::exists(watch_ / "_originals" / "one.txt"));

    EXPECT_EQ(engine::run_task_now_blocking("COPY").error().message(), "Task not found: COPY");
}

// A task table full of scripts that hold their check to the deadline: the engine disables each,
// and a stop asked for during the checks waits for the one under way, not for all of them.
TEST_F(EngineFixture, StopDuringHostileChecksWaitsForOneCheckAtMost) {
    std::size_t n = 0;
    for (const auto& s : testsupport::hostile_scripts()) {
        if (s.check_error.empty()) continue;
        const auto watch = root_ / ("w" + std::to_string(n));
        fs::create_directories(watch);
        make_task("h" + std::to_string(100 + n++), watch, s.source);
    }
    ASSERT_GT(n, 10u);
    start(false);
    ASSERT_TRUE(wait_until([&] { return log_contains("script compilation failed, disabled"); }, 60s));

    const auto asked = std::chrono::steady_clock::now();
    stop();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_TRUE(result_.ok());
    // All the checks together would take n deadlines; a stop waits for the one under way.
    EXPECT_LT(took, quillmat::script::RUN_DEADLINE * (n / 2));
    std::cout << "[ hostile ] engine stopped " << took.count() << " ms after the request, " << n
              << " hostile tasks\n";
}

// Files whose script holds on_file to the deadline (or floods) fail like any other failed file,
// and the engine still stops at once.
TEST_F(EngineFixture, HostileFileScriptsFailTheirFilesAndTheEngineStillStops) {
    write_file(data_ / "quill_mat.toml", "[general]\nworkers = 8\n");
    std::vector<fs::path> watches;
    for (const auto& s : testsupport::hostile_scripts()) {
        if (!s.check_error.empty()) continue;
        const std::string& label = s.label;
        // A sample of the kinds, so the files' retries do not queue behind each other for long.
        if (label.find("pattern bomb in find") == std::string::npos && label.find("log flood") == std::string::npos &&
            label.find("operation list") == std::string::npos) {
            continue;
        }
        watches.push_back(watches.empty() ? watch_ : root_ / ("w" + std::to_string(watches.size())));
        fs::create_directories(watches.back());
        make_task("f" + std::to_string(watches.size()), watches.back(), s.source);
    }
    ASSERT_EQ(watches.size(), 3u);
    start();
    ASSERT_TRUE(wait_until(
        [&] { return std::all_of(watches.begin(), watches.end(), [&](const auto& w) { return is_watched(w); }); }, 10s));
    for (const auto& w : watches) write_file(w / "victim.txt", "x");
    for (const auto& w : watches) {
        EXPECT_TRUE(wait_until([&] { return fs::exists(w / "_quillmat_failed" / "victim.txt"); }, 60s)) << w;
    }
    // Two runs (the first attempt and the retry), each within its allowance.
    EXPECT_LE(log_count("script: flood"), 2 * quillmat::script::OUTPUT_LINES_PER_RUN);
    EXPECT_GE(log_count("script output limit reached"), 1u);

    const auto asked = std::chrono::steady_clock::now();
    stop();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_TRUE(result_.ok());
    EXPECT_LT(took, 30s);
    std::cout << "[ hostile ] engine with failed files stopped " << took.count() << " ms after the request\n";
}

// A file whose name is not UTF-8 and holds a line feed: every line the engine and the script write
// about it stays one escaped line, and the log view still reads the day.
TEST_F(EngineFixture, HostileFileNamesStayOneEscapedLogLine) {
    make_task("names", watch_, "function on_file(f) quillmat.log('seen ' .. f.name) error('boom') end");
    start();
    const std::string forged = "2099-01-01 00:00:00.000 ERROR quillmat_core::logging: forged.txt";
    write_file(watch_ / ("bad\xff\n" + forged), "x");
    const std::string escaped = "bad\uFFFD\\n" + forged;
    ASSERT_TRUE(wait_until([&] { return log_contains("First attempt failed, retrying: "); }, 30s));
    ASSERT_TRUE(wait_until([&] { return log_count("script: seen " + escaped) == 2; }, 30s));
    EXPECT_TRUE(log_contains(escaped + ": script.lua:1: boom"));
    for (const auto& line : quillmat::logging::get_logs(100000)) EXPECT_FALSE(line.starts_with("2099")) << line;
    const auto file = quillmat::logging::log_dir().value() / quillmat::logging::today_file_name();
    EXPECT_TRUE(quillmat::utf8::is_valid(read_file(file)));
}
