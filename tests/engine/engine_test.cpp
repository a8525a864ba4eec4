// The engine on real folders with the real inotify watcher and a temporary data folder.
#include "core/engine/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/base/fileops.h"
#include "core/engine/engine_paths.h"
#include "core/engine/pending_files.h"
#include "core/process/file_steps.h"
#include "core/process/history.h"
#include "core/process/pixel_budget.h"
#include "core/base/logging.h"
#include "core/process/notifier.h"
#include "core/engine/run_now.h"
#include "core/tasks/tasks.h"
#include "core/base/utf8.h"
#include "platform/system/inotify_watcher.h"
#include "tests/support/deep_folders.h"
#include "tests/support/hostile_scripts.h"
#include "tests/support/inotify_usage.h"
#include "tests/support/processing_fixtures.h"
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

    void make_recursive_task(const std::string& name, const fs::path& watch, const std::string& script) {
        make_task(name, watch, script);
        quillmat::tasks::TaskConfig config{watch, output_, true, std::nullopt, true};
        ASSERT_TRUE(quillmat::tasks::write_task_toml(data_ / "tasks" / name, config).ok());
    }

    // The real inotify watcher, noting when every task's watch folder is being watched.
    engine::WatcherFactory watching() {
        return [this, real = quillmat::platform::inotify_watcher_factory()](
                   const fs::path& path, bool recursive, engine::WatchCallback cb) {
            auto w = real(path, recursive, std::move(cb));
            if (w) {
                std::lock_guard lock(watched_mutex_);
                watched_.push_back(path);
            }
            return w;
        };
    }

    bool is_watched(const fs::path& path) { return times_watched(path) > 0; }

    std::size_t times_watched(const fs::path& path) {
        std::lock_guard lock(watched_mutex_);
        return static_cast<std::size_t>(std::count(watched_.begin(), watched_.end(), path));
    }

    void launch() {
        auto channel = engine::exit_channel();
        exit_.emplace(std::move(channel.sender));
        thread_ = std::jthread([this, rx = channel.receiver] {
            result_ = engine::run(data_ / "quill_mat.toml", notifier_, rx, paused_, watching());
            done_ = true;
        });
    }

    void start() {
        launch();
        ASSERT_TRUE(wait_until([&] { return is_watched(watch_); }, 60s));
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

    std::size_t log_count(const std::string& needle) { return log_lines_with(needle).size(); }

    std::vector<std::string> log_lines_with(const std::string& needle) {
        quillmat::logging::flush();
        std::vector<std::string> lines;
        for (auto& line : quillmat::logging::get_logs(100000)) {
            if (line.find(needle) != std::string::npos) lines.push_back(std::move(line));
        }
        return lines;
    }

    // The WARNs that name a folder below this test's folders as out of the system's reach.
    std::vector<std::string> beyond_limit_warnings() {
        std::vector<std::string> lines;
        for (auto& line : log_lines_with(BEYOND_LIMIT)) {
            if (line.find(root_.path().string()) != std::string::npos) lines.push_back(std::move(line));
        }
        return lines;
    }

    static constexpr const char* BEYOND_LIMIT =
        "A folder's path is longer than the system allows (4096 bytes), its pictures are not taken: ";
    static constexpr const char* FILE_BEYOND_LIMIT =
        "A file's path is longer than the system allows (4096 bytes), it is not taken: ";

    TempDir data_;
    TempDir root_;
    testsupport::ScopedEnv env_{"QUILL_MAT_DATA_DIR", data_.path().c_str()};
    fs::path watch_;
    fs::path output_;
    std::shared_ptr<quillmat::notifier::Notifier> notifier_ = std::make_shared<quillmat::notifier::SilentNotifier>();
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
    ASSERT_TRUE(wait_until([&] { return fs::exists(output_ / "a-copy.txt"); }, 60s));
    EXPECT_EQ(read_file(output_ / "a-copy.txt"), "hello");

    // A second, slower look: nothing else appears.
    std::this_thread::sleep_for(engine::QUIET_PERIOD + 500ms);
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
            std::this_thread::sleep_for(engine::QUIET_PERIOD / 4);
            ASSERT_FALSE(fs::exists(output_ / "slow-copy.txt")) << "taken while still being written";
        }
    }
    ASSERT_TRUE(wait_until([&] { return fs::exists(output_ / "slow-copy.txt"); }, 60s));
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
    std::this_thread::sleep_for(engine::QUIET_PERIOD + 1s);
    EXPECT_FALSE(fs::exists(output_ / "held-copy.txt"));
    paused_->store(false);
    EXPECT_TRUE(wait_until([&] { return fs::exists(output_ / "held-copy.txt"); }, 60s));
}

TEST_F(EngineFixture, BrokenScriptDisablesOnlyItsTaskUntilFixed) {
    const auto other_watch = root_ / "watch2";
    fs::create_directories(other_watch);
    make_task("good", watch_, COPY_SCRIPT);
    make_task("bad", other_watch, "function on_file(file) return nil end");
    start();

    write_file(data_ / "tasks" / "bad" / "script.lua", "this is not lua");
    ASSERT_TRUE(wait_until([&] { return log_contains("Task [bad] script compilation failed, disabled"); }, 60s));
    write_file(watch_ / "still.txt", "x");
    EXPECT_TRUE(wait_until([&] { return fs::exists(output_ / "still-copy.txt"); }, 60s));

    write_file(data_ / "tasks" / "bad" / "script.lua",
               "function on_file(file) return { { op = \"save\", name = \"fixed\" } } end");
    ASSERT_TRUE(wait_until([&] { return log_count("Task table hot-reloaded") >= 2; }, 60s));
    // The reload line comes before the new watchers exist, so write the file again now and then
    // (less often than the quiet period) until it is seen.
    int polls = 0;
    EXPECT_TRUE(wait_until(
        [&] {
            if (polls++ % 25 == 0 && !fs::exists(output_ / "fixed.bin")) {
                write_file(other_watch / "x.bin", "x" + std::to_string(polls));
            }
            std::this_thread::sleep_for(100ms);
            return fs::exists(output_ / "fixed.bin");
        },
        60s));
}

// Folders "watched" by callbacks the test fires itself, so an engine driven by step() sees
// exactly the events the test makes and no others.
struct FiredWatches {
    std::mutex m;
    std::vector<std::pair<fs::path, engine::WatchCallback>> callbacks;

    engine::WatcherFactory factory() {
        return [this](const fs::path& path, bool, engine::WatchCallback cb) -> quillmat::Result<std::unique_ptr<engine::Watcher>> {
            std::lock_guard lock(m);
            callbacks.emplace_back(path, std::move(cb));
            return std::make_unique<engine::Watcher>();
        };
    }

    void fire(const fs::path& folder, const fs::path& file) {
        std::lock_guard lock(m);
        for (const auto& [path, cb] : callbacks) {
            if (path == folder) cb(quillmat::Result<engine::WatchEvent>(engine::WatchEvent{{file}}));
        }
    }
};

// A copying task's engine, driven by hand with step().
class SteppedEngine : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        make_task("copy", watch_, COPY_SCRIPT);
        auto started = engine::Engine::start(data_ / "quill_mat.toml", notifier_, exit_channel_.receiver, paused_,
                                             watches_.factory());
        ASSERT_TRUE(started.ok()) << started.error().chain();
        engine_.emplace(std::move(*started));
    }

    FiredWatches watches_;
    engine::ExitChannel exit_channel_ = engine::exit_channel();
    std::optional<engine::Engine> engine_;
};

TEST_F(SteppedEngine, TakesAFileOnceItsSizeHeldForTheQuietPeriod) {
    const auto before = engine::Engine::Clock::now();
    write_file(watch_ / "a.txt", "hello");
    watches_.fire(watch_, watch_ / "a.txt");
    const auto seen = engine::Engine::Clock::now();
    ASSERT_TRUE(engine_->step(engine::Mailbox::Wake::tick, before + engine::QUIET_PERIOD - 1ms));
    ASSERT_TRUE(engine_->step(engine::Mailbox::Wake::tick, seen + engine::QUIET_PERIOD));
    ASSERT_TRUE(wait_until([&] { return fs::exists(output_ / "a-copy.txt"); }, 60s));
    EXPECT_EQ(read_file(output_ / "a-copy.txt"), "hello");
    EXPECT_FALSE(engine_->step(engine::Mailbox::Wake::exit, seen + engine::QUIET_PERIOD));
}

TEST_F(SteppedEngine, ReloadWaitsForTheDebounceFromTheFirstSignal) {
    using Wake = engine::Mailbox::Wake;
    const auto t0 = engine::Engine::Clock::now();
    ASSERT_TRUE(engine_->step(Wake::reload, t0));
    ASSERT_TRUE(engine_->step(Wake::tick, t0 + engine::RELOAD_DEBOUNCE - 1ms));
    // A later signal of the same burst does not push the rebuild back.
    ASSERT_TRUE(engine_->step(Wake::reload, t0 + engine::RELOAD_DEBOUNCE / 2));
    EXPECT_EQ(log_count("Task table hot-reloaded"), 0u);
    ASSERT_TRUE(engine_->step(Wake::tick, t0 + engine::RELOAD_DEBOUNCE));
    EXPECT_EQ(log_count("Task table hot-reloaded"), 1u);
    // The rebuild ended the burst: ticks alone bring no second one.
    ASSERT_TRUE(engine_->step(Wake::tick, t0 + 10 * engine::RELOAD_DEBOUNCE));
    EXPECT_EQ(log_count("Task table hot-reloaded"), 1u);
}

// A file handed out again while its job still runs, as a look through the folder after lost
// events does: the job is held inside its convert (the whole image allowance is taken) while the
// engine, driven by hand, takes the file up again after the quiet period. One output, one history
// row, the source archived once.
TEST_F(EngineFixture, AFileHandedOutAgainWhileItsJobRunsIsProcessedOnce) {
    using Wake = engine::Mailbox::Wake;
    write_file(data_ / "quill_mat.toml", "[general]\nworkers = 2\n");
    make_task("webp", watch_, "function on_file(file) return { { op = 'convert', format = 'webp', quality = 50 } } end");
    FiredWatches watches;
    auto exit = engine::exit_channel();
    auto started = engine::Engine::start(data_ / "quill_mat.toml", notifier_, exit.receiver, paused_, watches.factory());
    ASSERT_TRUE(started.ok()) << started.error().chain();
    auto& budget = quillmat::pixel_budget::process_budget();
    std::optional<quillmat::pixel_budget::Lease> held = budget.reserve(budget.stats().capacity);

    const auto photo = watch_ / "photo.ppm";
    write_file(photo, "P6\n4 4\n255\n" + std::string(48, '\x80'));
    watches.fire(watch_, photo);
    ASSERT_TRUE(started->step(Wake::tick, engine::Engine::Clock::now() + engine::QUIET_PERIOD));
    ASSERT_TRUE(wait_until([&] { return budget.stats().waiting == 1; })) << "the job never reached its convert";
    watches.fire(watch_, photo);
    ASSERT_TRUE(started->step(Wake::tick, engine::Engine::Clock::now() + engine::QUIET_PERIOD));
    held.reset();

    auto history = quillmat::history::open(data_ / "history.db");
    ASSERT_TRUE(history.ok()) << history.error().chain();
    const auto rows = [&] {
        const auto listed = quillmat::history::list_all(*history, 100);
        return listed.ok() ? listed->size() : 0u;
    };
    ASSERT_TRUE(wait_until([&] { return rows() >= 1; }));
    EXPECT_FALSE(started->step(Wake::exit, engine::Engine::Clock::now()));
    EXPECT_EQ(rows(), 1u);
    EXPECT_TRUE(fs::exists(watch_ / "_originals" / "photo.ppm"));
    EXPECT_EQ(std::distance(fs::directory_iterator(output_), fs::directory_iterator()), 1);
    EXPECT_FALSE(log_contains("Processing failed"));
}

// The top level runs on the engine thread at every reload: an empty string.rep of 2^62 copies
// there once held that thread for ever, and stop_engine, which joins it, with it.
TEST_F(EngineFixture, AReloadedScriptRepeatingAnEmptyStringLeavesTheEngineStoppable) {
    make_task("t", watch_, COPY_SCRIPT);
    start();
    write_file(data_ / "tasks" / "t" / "script.lua", "local nothing = string.rep('', 1 << 62)\n" + COPY_SCRIPT);
    ASSERT_TRUE(wait_until([&] { return log_count("Task table hot-reloaded") >= 1; }, 60s));
    // Each file runs the top level again, on a worker.
    int polls = 0;
    EXPECT_TRUE(wait_until(
        [&] {
            if (polls++ % 25 == 0 && !fs::exists(output_ / "after-copy.txt")) write_file(watch_ / "after.txt", "x");
            std::this_thread::sleep_for(100ms);
            return fs::exists(output_ / "after-copy.txt");
        },
        60s));

    auto stopped = std::async(std::launch::async, [this] { stop(); });
    ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "the engine thread never ended";
    EXPECT_TRUE(result_.ok());
}

TEST_F(EngineFixture, ScriptEditsReloadAndOtherFilesDoNot) {
    make_task("copy", watch_, COPY_SCRIPT);
    start();
    for (int i = 0; i < 5; ++i) write_file(data_ / "tasks" / "copy" / "script.lua", COPY_SCRIPT + "-- " + std::to_string(i));
    ASSERT_TRUE(wait_until([&] { return log_count("Task table hot-reloaded") >= 1; }, 60s));
    // How many rebuilds the burst takes depends on how a busy machine spreads the writes in time;
    // the stepped test pins that down. Here: once it has settled, a file that is no script brings none.
    std::this_thread::sleep_for(2 * engine::RELOAD_DEBOUNCE + engine::TICK_INTERVAL);
    const auto settled = log_count("Task table hot-reloaded");
    write_file(data_ / "tasks" / "notes.txt", "not a reload");
    std::this_thread::sleep_for(2 * engine::RELOAD_DEBOUNCE + engine::TICK_INTERVAL);
    EXPECT_EQ(log_count("Task table hot-reloaded"), settled);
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
    std::this_thread::sleep_for(engine::QUIET_PERIOD + 500ms);
    EXPECT_FALSE(fs::exists(output_ / "one-copy-1.txt"));
    EXPECT_TRUE(fs::exists(watch_ / "_originals" / "one.txt"));

    EXPECT_EQ(engine::run_task_now_blocking("COPY").error().message(), "Task not found: COPY");
}

// Another process is in the middle of a file (its record of steps says so, and it still runs): run
// now leaves that file to it, and takes it up once that process has died without finishing it.
TEST_F(EngineFixture, RunNowLeavesAFileToTheLiveProcessWorkingOnIt) {
    write_file(watch_ / "one.txt", "1");
    write_file(watch_ / "two.txt", "2");
    make_task("copy", watch_, COPY_SCRIPT);
    int ready[2];
    int hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        auto db = quillmat::history::open(data_ / "history.db");
        if (!db) ::_exit(1);
        quillmat::tasks::Task task;
        task.name = "copy";
        task.watch = watch_;
        task.output = output_;
        // It has placed its first output and goes on.
        write_file(output_ / "one-copy.txt", "1");
        auto out = quillmat::fileops::open_below(output_, "", false);
        if (!out) ::_exit(1);
        const auto pin = quillmat::fileops::pin_of(output_ / "one-copy.txt");
        if (!pin) ::_exit(1);
        quillmat::file_steps::FileSteps steps(*db, task, watch_ / "one.txt", 1, std::nullopt);
        steps.placing(*out, "one-copy.txt", *pin);
        char c = 0;
        if (::write(ready[1], "r", 1) != 1) ::_exit(1);
        (void)!::read(hold[0], &c, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);

    auto count = engine::run_task_now_blocking("copy");
    ASSERT_TRUE(count.ok()) << count.error().chain();
    EXPECT_EQ(*count, 1u);
    EXPECT_EQ(read_file(watch_ / "one.txt"), "1");
    EXPECT_EQ(read_file(watch_ / "_originals" / "two.txt"), "2");

    ::close(hold[1]);
    ASSERT_EQ(::waitpid(other, nullptr, 0), other);
    count = engine::run_task_now_blocking("copy");
    ASSERT_TRUE(count.ok()) << count.error().chain();
    EXPECT_EQ(*count, 1u);
    EXPECT_EQ(read_file(watch_ / "_originals" / "one.txt"), "1");
    std::vector<std::string> outputs;
    for (const auto& e : fs::directory_iterator(output_)) outputs.push_back(e.path().filename().string());
    std::sort(outputs.begin(), outputs.end());
    EXPECT_EQ(outputs, (std::vector<std::string>{"one-copy.txt", "two-copy.txt"}));
}

// Run now follows the user's links to folders as it lists, and moves each source through the
// folder it listed.
TEST_F(EngineFixture, RunNowArchivesFilesFoundThroughLinkedFolders) {
    write_file(root_ / "elsewhere" / "x.txt", "x");
    fs::create_directory_symlink(root_ / "elsewhere", watch_ / "linked");
    make_recursive_task("copy", watch_, COPY_SCRIPT);
    auto count = engine::run_task_now_blocking("copy");
    ASSERT_TRUE(count.ok()) << count.error().chain();
    EXPECT_EQ(*count, 1u);
    EXPECT_TRUE(fs::exists(output_ / "x-copy.txt"));
    EXPECT_EQ(read_file(watch_ / "_originals" / "x.txt"), "x");
    EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "x.txt"));
}

// Process Now over a chain of 200-byte folder names nested past the system's path limit: every
// file in a folder within the limit is made, the deepest of them a few bytes short of it; the
// first folder beyond the limit is named in one WARN, and the folders below it not at all.
TEST_F(EngineFixture, RunNowMakesWhatIsWithinThePathLimitAndNamesTheFirstFolderBeyondItOnce) {
    const testsupport::DeepChain chain(watch_, 25);
    const std::size_t beyond = chain.first_beyond();
    ASSERT_EQ(beyond, 20u);
    const std::vector<std::size_t> levels = {0, 9, beyond - 1, beyond, beyond + 1, chain.size() - 1};
    for (const auto i : levels) testsupport::write_deep(chain[i] / fmt::format("p{:02}.txt", i), "x");
    make_recursive_task("copy", watch_, COPY_SCRIPT);

    auto count = engine::run_task_now_blocking("copy");
    ASSERT_TRUE(count.ok()) << count.error().chain();
    EXPECT_EQ(*count, 3u);
    for (const auto i : levels) {
        EXPECT_EQ(fs::exists(output_ / fmt::format("p{:02}-copy.txt", i)), i < beyond) << "folder " << i;
    }
    EXPECT_FALSE(testsupport::exists_deep(chain[beyond - 1] / fmt::format("p{:02}.txt", beyond - 1)))
        << "the deepest reachable source is archived";
    const auto named = beyond_limit_warnings();
    ASSERT_EQ(named.size(), 1u) << (named.empty() ? std::string("none") : named.back().substr(0, 400));
    EXPECT_TRUE(named[0].ends_with(std::string(" WARN quillmat_core::logging: ") + BEYOND_LIMIT +
                                   chain[beyond].string()));
}

// Process Now over copies of one picture whose names, padded with ASCII or with Japanese (three
// bytes a character, as pictures named after their page's title are), give the outputs names of
// 200 to 256 bytes: every output whose own name fits the file system's 255 is made, though the
// private name it is first written under could not keep all of it; a name that does not fit fails
// its file with the name in the error.
TEST_F(EngineFixture, ProcessNowMakesEveryOutputWhoseNameFits) {
    make_task("long", watch_, R"(
function on_file(file)
  if file.ext ~= "jpg" then return nil end
  return { { op = "scale", max_edge = 640 }, { op = "convert", format = "webp", quality = 80 },
           { op = "save", dir = "small" }, { op = "scale", max_edge = 160 }, { op = "save", dir = "thumb" } }
end
)");
    struct Case {
        std::string stem;
        std::size_t longest;  // the thumbnail's name: the stem and "-scaled.webp"
    };
    std::vector<Case> cases;
    for (const std::string pad : {"a", "写"}) {
        for (const std::size_t longest : {200, 205, 210, 215, 216, 231, 243, 254, 255, 256}) {
            const std::size_t stem_bytes = longest - std::string_view("-scaled.webp").size();
            std::string stem = fmt::format("{:02}-", cases.size());
            while (stem.size() + pad.size() <= stem_bytes) stem += pad;
            stem.append(stem_bytes - stem.size(), 'x');
            cases.push_back({stem, longest});
        }
    }
    testsupport::write_jpeg(root_ / "picture.jpg", 800, 600);
    for (const auto& c : cases) fs::copy_file(root_ / "picture.jpg", watch_ / (c.stem + ".jpg"));

    auto count = engine::run_task_now_blocking("long");
    ASSERT_TRUE(count.ok()) << count.error().chain();
    EXPECT_EQ(*count, cases.size());
    auto db = quillmat::history::open(data_ / "history.db");
    ASSERT_TRUE(db.ok()) << db.error().chain();
    auto rows = quillmat::history::list_all(*db, 1000);
    ASSERT_TRUE(rows.ok()) << rows.error().chain();
    std::map<std::string, quillmat::history::HistoryEntry> row_of;
    for (const auto& row : *rows) row_of[row.src] = row;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("outputs of {} and {} bytes", c.stem.size() + 5, c.longest));
        const auto source = watch_ / (c.stem + ".jpg");
        ASSERT_EQ(row_of.count(source.string()), 1u);
        const auto& row = row_of[source.string()];
        const auto thumb = output_ / "thumb" / (c.stem + "-scaled.webp");
        if (c.longest <= 255) {
            EXPECT_EQ(row.status, "ok") << row.error;
            EXPECT_EQ(row.result, thumb.string());
            EXPECT_TRUE(fs::exists(output_ / "small" / (c.stem + ".webp")));
            EXPECT_TRUE(fs::exists(thumb));
            EXPECT_TRUE(fs::exists(watch_ / "_originals" / (c.stem + ".jpg")));
        } else {
            EXPECT_EQ(row.status, "fail");
            EXPECT_NE(row.error.find(c.stem + "-scaled.webp: File name too long"), std::string::npos) << row.error;
            EXPECT_TRUE(fs::exists(watch_ / "_quillmat_failed" / (c.stem + ".jpg")));
        }
    }
    for (const auto& dir : {watch_, output_}) {
        for (const auto& name : testsupport::tree(dir)) {
            EXPECT_FALSE(engine::is_temp_file(name)) << "left behind: " << name;
        }
    }
}

// Temporary files this machine's writers left when they were killed mid-file are cleared at start:
// only in the folders of tasks the engine works for, below a watch folder only as deep as the task
// watches, and never files of a live writer or of another machine sharing the folder.
TEST_F(EngineFixture, StartRemovesOnlyLeftoversOfOurDeadWriters) {
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string here(quillmat::fileops::machine_tag());
    const std::string elsewhere = here == "0123456789ab" ? "ba9876543210" : "0123456789ab";
    const auto temp = [&](const std::string& machine, pid_t pid, const std::string& name) {
        return name + "." + machine + "-" + std::to_string(pid) + "-00000000abcd.quillmat-tmp";
    };
    struct Case {
        std::string name;
        bool enabled;
        bool recursive;
        bool output_is_watch;
        std::vector<std::string> left;  // of the files below, relative to the task's folders
    };
    const std::vector<std::string> planted = {"w/dead.webp", "w/_originals/dead.jpg", "w/sub/dead.webp",
                                              "w/live.webp", "w/other-machine.webp", "o/sub/dead.webp"};
    const std::vector<Case> cases = {
        {"OwnFoldersAtTheDepthWatched", true, false, false, {"w/sub/dead.webp", "w/live.webp", "w/other-machine.webp"}},
        {"RecursiveWatch", true, true, false, {"w/live.webp", "w/other-machine.webp"}},
        {"OutputIsTheFlatWatch", true, false, true, {"w/sub/dead.webp", "w/live.webp", "w/other-machine.webp"}},
        {"OutputIsTheRecursiveWatch", true, true, true, {"w/live.webp", "w/other-machine.webp"}},
        {"DisabledTask", false, false, false, planted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const auto w = root / "w";
        const auto o = c.output_is_watch ? w : root / "o";
        const auto file_for = [&](const std::string& rel) {
            const fs::path p = root / rel;
            const auto stem = p.filename().string();
            const std::string machine = stem.starts_with("other-machine") ? elsewhere : here;
            const pid_t pid = stem.starts_with("live") ? ::getpid() : gone;
            return p.parent_path() / temp(machine, pid, stem);
        };
        fs::create_directories(o);
        for (const auto& rel : planted) {
            if (!c.output_is_watch || !rel.starts_with("o/")) write_file(file_for(rel), "x");
        }
        const auto task_dir = data_ / "tasks" / c.name;
        ASSERT_TRUE(quillmat::tasks::create_task_dir(data_.path(), c.name, w, o).ok());
        write_file(task_dir / "script.lua", COPY_SCRIPT);
        ASSERT_TRUE(quillmat::tasks::write_task_toml(task_dir, {w, o, c.enabled, std::nullopt, c.recursive}).ok());
        // The clean-up follows the script checks in the start, which stopping waits for.
        launch();
        ASSERT_TRUE(wait_until([&] { return is_watched(c.enabled ? w : data_ / "tasks"); }, 60s));
        stop();
        ASSERT_TRUE(result_) << result_.error().chain();
        std::vector<std::string> left;
        for (const auto& rel : planted) {
            if (c.output_is_watch && rel.starts_with("o/")) continue;
            if (fs::exists(file_for(rel))) left.push_back(rel);
        }
        EXPECT_EQ(left, c.left);
        fs::remove_all(task_dir);
    }
}

TEST_F(EngineFixture, SeventyTasksKeepWatchingThroughThreeReloadsOnOneInotifyInstance) {
    constexpr int TASKS = 70;
    constexpr int RELOADS = 3;
    std::vector<fs::path> watches;
    for (int i = 0; i < TASKS; ++i) {
        watches.push_back(root_ / "w" / std::to_string(i));
        fs::create_directories(watches.back());
        make_task("t" + std::to_string(i), watches.back(), COPY_SCRIPT);
    }
    const auto before = testsupport::inotify_usage();
    launch();
    for (int round = 0; round <= RELOADS; ++round) {
        if (round > 0) write_file(data_ / "tasks" / "t0" / "script.lua", COPY_SCRIPT + "-- " + std::to_string(round));
        const auto generation = static_cast<std::size_t>(round) + 1;
        ASSERT_TRUE(wait_until(
            [&] {
                return std::all_of(watches.begin(), watches.end(),
                                   [&](const fs::path& w) { return times_watched(w) >= generation; });
            },
            60s))
            << "round " << round;
        // The old table's watchers may still be going: wait until only one table's watches are left.
        // Config folder, tasks folder with its task folders, and the watch folders.
        const std::size_t one_table = 1 + (1 + TASKS) + TASKS;
        EXPECT_TRUE(wait_until([&] { return testsupport::inotify_usage().watches <= before.watches + one_table; }, 30s))
            << "round " << round << ": " << testsupport::inotify_usage().watches;
        EXPECT_EQ(testsupport::inotify_usage().instances, before.instances + 1) << "round " << round;

        for (int i = 0; i < TASKS; ++i) write_file(watches[i] / fmt::format("f{}-r{}.txt", i, round), "x");
        for (int i = 0; i < TASKS; ++i) {
            EXPECT_TRUE(
                wait_until([&] { return fs::exists(output_ / fmt::format("f{}-r{}-copy.txt", i, round)); }, 60s))
                << "task " << i << " after reload " << round;
        }
    }
}

TEST_F(EngineFixture, WatchFolderDeletedAndCreatedAgainIsWatchedAgainWithWhatLandedMeanwhile) {
    write_file(data_ / "quill_mat.toml", "[general]\nworkers = 1\n");
    make_task("copy", watch_, COPY_SCRIPT);
    start();
    fs::remove_all(watch_);
    ASSERT_TRUE(wait_until([&] { return log_contains("Watched folder disappeared"); }, 60s));
    // Lands once the folder is back, possibly before the tick that watches it again.
    write_file(watch_ / "landed.txt", "x");
    ASSERT_TRUE(wait_until([&] { return log_contains("Watched folder is back and watched again: " + watch_.string()); },
                           30s));
    write_file(watch_ / "new.txt", "x");
    EXPECT_TRUE(wait_until([&] { return fs::exists(output_ / "new-copy.txt"); }, 60s));
    EXPECT_TRUE(wait_until([&] { return fs::exists(output_ / "landed-copy.txt"); }, 60s));
    EXPECT_EQ(log_count("Watched folder disappeared"), 1u);
}

TEST_F(EngineFixture, WatchFolderMissingWhenTheTableIsBuiltIsWatchedOnceItAppears) {
    make_task("copy", watch_, COPY_SCRIPT);
    fs::remove_all(watch_);
    launch();
    ASSERT_TRUE(wait_until([&] { return log_contains("Failed to watch (directory missing?): " + watch_.string()); },
                           30s));
    fs::create_directories(watch_);
    ASSERT_TRUE(wait_until([&] { return is_watched(watch_); }, 60s));
    write_file(watch_ / "new.txt", "x");
    EXPECT_TRUE(wait_until([&] { return fs::exists(output_ / "new-copy.txt"); }, 60s));
}

TEST_F(EngineFixture, FolderRenamedInsideARecursiveWatchIsNotProcessedButOneMovedInIs) {
    write_file(data_ / "quill_mat.toml", "[general]\nworkers = 1\n");
    write_file(watch_ / "album" / "a.txt", "old");
    write_file(watch_ / "album" / "b.txt", "old");
    make_recursive_task("copy", watch_, COPY_SCRIPT);
    start();

    fs::rename(watch_ / "album", watch_ / "album-2024");
    TempDir outside;
    write_file(outside / "batch" / "c.txt", "new");
    fs::rename(outside / "batch", watch_ / "batch");
    ASSERT_TRUE(wait_until([&] { return fs::exists(output_ / "c-copy.txt"); }, 60s));
    // Seen under its new name, so the renamed folder is still watched.
    write_file(watch_ / "album-2024" / "later.txt", "x");
    ASSERT_TRUE(wait_until([&] { return fs::exists(output_ / "later-copy.txt"); }, 60s));
    EXPECT_FALSE(fs::exists(output_ / "a-copy.txt"));
    EXPECT_FALSE(fs::exists(output_ / "b-copy.txt"));
    EXPECT_TRUE(fs::exists(watch_ / "album-2024" / "a.txt"));
}

// The engine on a chain of 200-byte folder names nested past the system's path limit: files
// dropped into folders within the limit are taken, the deepest a few bytes short of it; the first
// folder beyond it is named in one WARN when the watch begins, and not again when something
// happens to it or beside it.
TEST_F(EngineFixture, EngineTakesWhatIsWithinThePathLimitAndNamesTheFirstFolderBeyondItOnce) {
    const testsupport::DeepChain chain(watch_, 25);
    const std::size_t beyond = chain.first_beyond();
    ASSERT_EQ(beyond, 20u);
    make_recursive_task("copy", watch_, COPY_SCRIPT);
    start();

    testsupport::write_deep(chain[beyond + 1] / "q21.txt", "x");
    {
        // Its own change, as the folder holding it sees it.
        const auto parent = testsupport::open_deep(chain[beyond - 1], false);
        ASSERT_EQ(::fchmodat(parent.get(), chain[beyond].filename().c_str(), 0700, 0), 0) << std::strerror(errno);
    }
    const std::vector<std::size_t> levels = {0, 9, beyond - 1};
    for (const auto i : levels) testsupport::write_deep(chain[i] / fmt::format("q{:02}.txt", i), "x");
    for (const auto i : levels) {
        const auto name = fmt::format("q{:02}", i);
        EXPECT_TRUE(wait_until([&] { return fs::exists(output_ / (name + "-copy.txt")); }, 60s)) << "folder " << i;
        // The copy lands before the source is archived: the tree is removed only once nothing moves in it.
        EXPECT_TRUE(wait_until([&] { return fs::exists(watch_ / "_originals" / (name + ".txt")); }, 60s))
            << "folder " << i;
    }
    // Events come in order: the change to the folder beyond the limit was handled by now.
    const auto named = beyond_limit_warnings();
    ASSERT_EQ(named.size(), 1u) << (named.empty() ? std::string("none") : named.back().substr(0, 400));
    EXPECT_TRUE(named[0].ends_with(std::string(" WARN quillmat_core::logging: ") + BEYOND_LIMIT +
                                   chain[beyond].string()));
    EXPECT_FALSE(fs::exists(output_ / "q21-copy.txt"));
}

// Process Now where a link beyond the path limit leads back to a folder of the watch: the folder,
// reached by its own short path, is taken whichever of the two the listing meets first. Two
// branches each hold the other's link, so one of them is met before the folder it leads to.
TEST_F(EngineFixture, RunNowTakesAFolderThatALinkBeyondThePathLimitLeadsTo) {
    for (const auto* branch : {"n1", "n2"}) {
        const std::string other = branch == std::string("n1") ? "n2" : "n1";
        const testsupport::DeepChain chain(watch_ / branch, 20);
        ASSERT_EQ(chain.first_beyond(), 20u);
        const auto deepest = testsupport::open_deep(chain[19], false);
        const std::string link(testsupport::DeepChain::NAME_BYTES, 'l');
        ASSERT_EQ(::symlinkat((watch_ / other / "d").c_str(), deepest.get(), link.c_str()), 0) << std::strerror(errno);
        write_file(watch_ / other / "d" / fmt::format("p-{}.txt", other), "x");
    }
    make_recursive_task("copy", watch_, COPY_SCRIPT);

    auto count = engine::run_task_now_blocking("copy");
    ASSERT_TRUE(count.ok()) << count.error().chain();
    EXPECT_EQ(*count, 2u);
    EXPECT_TRUE(fs::exists(output_ / "p-n1-copy.txt"));
    EXPECT_TRUE(fs::exists(output_ / "p-n2-copy.txt"));
    // Both links lead to folders that were taken: nothing lies beyond the limit untaken.
    const auto named = beyond_limit_warnings();
    EXPECT_TRUE(named.empty()) << named.front().substr(0, 400);
}

// A file whose own name takes its path beyond the limit, in a folder within it, is named once in
// a WARN, by Process Now and by the engine, and the file beside it with a short name is taken.
TEST_F(EngineFixture, AFileWhoseNameTakesItBeyondThePathLimitIsNamed) {
    const testsupport::DeepChain chain(watch_, 20);
    ASSERT_EQ(chain.first_beyond(), 20u);
    const auto long_name = std::string(150, 'f') + ".txt";
    testsupport::write_deep(chain[19] / long_name, "x");
    testsupport::write_deep(chain[19] / "p19.txt", "x");
    make_recursive_task("copy", watch_, COPY_SCRIPT);

    auto count = engine::run_task_now_blocking("copy");
    ASSERT_TRUE(count.ok()) << count.error().chain();
    EXPECT_EQ(*count, 1u);
    EXPECT_TRUE(fs::exists(output_ / "p19-copy.txt"));
    EXPECT_EQ(log_lines_with(FILE_BEYOND_LIMIT + (chain[19] / long_name).string()).size(), 1u);

    start();
    const auto later = std::string(150, 'g') + ".txt";
    testsupport::write_deep(chain[19] / later, "x");
    testsupport::write_deep(chain[19] / "q19.txt", "x");
    ASSERT_TRUE(wait_until([&] { return fs::exists(output_ / "q19-copy.txt"); }, 60s));
    // Events come in order: the longer name's were handled by now, all of them.
    EXPECT_EQ(log_lines_with(FILE_BEYOND_LIMIT + (chain[19] / later).string()).size(), 1u);
    EXPECT_TRUE(beyond_limit_warnings().empty());
}

// A folder moved within the watch to where its path is beyond the limit is named, as one made
// there is; a picture written into it afterwards is not taken.
TEST_F(EngineFixture, AFolderMovedBeyondThePathLimitIsNamed) {
    const testsupport::DeepChain chain(watch_, 20);
    ASSERT_EQ(chain.first_beyond(), 20u);
    fs::create_directories(watch_ / "m");
    make_recursive_task("copy", watch_, COPY_SCRIPT);
    start();

    const std::string moved(testsupport::DeepChain::NAME_BYTES, 'm');
    {
        const auto deepest = testsupport::open_deep(chain[19], false);
        ASSERT_EQ(::renameat(AT_FDCWD, (watch_ / "m").c_str(), deepest.get(), moved.c_str()), 0) << std::strerror(errno);
    }
    testsupport::write_deep(chain[19] / moved / "r.txt", "x");
    testsupport::write_deep(chain[19] / "q19.txt", "x");
    ASSERT_TRUE(wait_until([&] { return fs::exists(output_ / "q19-copy.txt"); }, 60s));
    const auto named = beyond_limit_warnings();
    ASSERT_EQ(named.size(), 1u) << (named.empty() ? std::string("none") : named.back().substr(0, 400));
    EXPECT_TRUE(named[0].ends_with(BEYOND_LIMIT + (chain[19] / moved).string()));
    EXPECT_FALSE(fs::exists(output_ / "r-copy.txt"));
}

namespace {

// Stands for a notification service that does not answer: the first call hangs until released
// (or two minutes pass); later calls return at once.
class HangingNotifier final : public quillmat::notifier::Notifier {
public:
    void notify(const std::string&, const std::string&) override {
        std::unique_lock lock(m_);
        ++entered_;
        if (entered_ == 1) cv_.wait_for(lock, 120s, [&] { return released_; });
        ++returned_;
    }
    void release() {
        {
            std::lock_guard lock(m_);
            released_ = true;
        }
        cv_.notify_all();
    }
    bool hanging() {
        std::lock_guard lock(m_);
        return entered_ >= 1 && returned_ == 0;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
    int entered_ = 0;
    int returned_ = 0;
};

}  // namespace

TEST_F(EngineFixture, AHangingNotificationServiceHoldsUpNoWorker) {
    auto hanging = std::make_shared<HangingNotifier>();
    notifier_ = hanging;
    struct Release {
        std::shared_ptr<HangingNotifier> n;
        ~Release() { n->release(); }
    } release{hanging};
    make_task("copy", watch_, COPY_SCRIPT);
    start();
    constexpr int FILES = 20;
    for (int i = 0; i < FILES; ++i) write_file(watch_ / fmt::format("f{}.txt", i), "x");
    ASSERT_TRUE(wait_until([&] { return hanging->hanging(); }, 60s));
    const auto all_done = [&] {
        for (int i = 0; i < FILES; ++i) {
            if (!fs::exists(output_ / fmt::format("f{}-copy.txt", i))) return false;
        }
        return true;
    };
    EXPECT_TRUE(wait_until(all_done, 60s));
    EXPECT_TRUE(hanging->hanging()) << "every file went through while the service still hung";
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
    launch();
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
