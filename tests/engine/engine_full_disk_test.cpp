// The engine with its data folder on a small file system of its own (a tmpfs in a private mount
// namespace) that another file fills: every file processed while the disk is full must still get
// its history row, once, whether the engine is then stopped or killed, whether the disk filled
// while it ran or before it started, and whether the files went through the engine or through
// Process Now in another process beside it.
//
// The test forks a child that mounts the file system and runs one scenario
// (EngineFullDiskChild.<scenario>), which runs each engine (EngineFullDiskChild.Engine) and each
// Process Now (EngineFullDiskChild.RunNow) in a process of its own and looks at the data folder
// after them.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "core/base/disk_reserve.h"
#include "core/base/log_file.h"
#include "core/base/logging.h"
#include "core/engine/engine.h"
#include "core/engine/run_now.h"
#include "core/process/history.h"
#include "core/process/notifier.h"
#include "core/tasks/tasks.h"
#include "platform/system/inotify_watcher.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/processing_fixtures.h"
#include "tests/support/rename_faults.h"
#include "tests/support/sparse_fallocate.h"
#include "tests/support/step_records.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace engine = quillmat::engine;
namespace history = quillmat::history;
using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::wait_until;
using testsupport::write_file;

namespace {

constexpr const char* ROLE_ENV = "BIRCH_FULL_DISK_ROLE";
constexpr const char* ROOT_ENV = "BIRCH_FULL_DISK_ROOT";
constexpr const char* END_ENV = "BIRCH_FULL_DISK_END";
constexpr const char* FILES_ENV = "BIRCH_FULL_DISK_FILES";
// The name whose taking fills the disk, reserve and all, in an engine child; empty for none.
constexpr const char* FULL_AT_ENV = "BIRCH_FULL_DISK_AT";
// An engine child says on this descriptor when it watches the watch folder, and stops when this
// one reaches its end.
constexpr int READY_FD = 3;
constexpr int STOP_FD = 4;
// The scenario's exit status when this system gives it no private mounts.
constexpr int NO_PRIVATE_MOUNTS = 77;

constexpr int FILES_WHILE_FULL = 20;
constexpr const char* TASK = "webp";
constexpr const char* SCRIPT =
    "function on_file(file)\n"
    "  return { { op = 'convert', format = 'webp', quality = 80 }, { op = 'save' } }\n"
    "end\n";

std::string file_name(int i) { return fmt::format("f{:02}.jpg", i); }

struct Places {
    explicit Places(const fs::path& root)
        : data(root / "data"), watch(root / "watch"), out(root / "out"), stage(root / "stage") {}
    fs::path data, watch, out, stage;
};

// An environment for a child: this process's own, with `extra` set over it. Built before the
// fork, since the child of a process with threads may only make async-signal-safe calls.
struct ChildEnv {
    std::vector<std::string> texts;
    std::vector<char*> pointers;

    ChildEnv(std::initializer_list<std::pair<std::string, std::string>> extra) {
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            bool replaced = false;
            for (const auto& [key, value] : extra) replaced |= entry.starts_with(key + "=");
            if (!replaced) texts.emplace_back(entry);
        }
        for (const auto& [key, value] : extra) texts.push_back(key + "=" + value);
        for (auto& t : texts) pointers.push_back(t.data());
        pointers.push_back(nullptr);
    }
};

// ---- the engine child ----

void disk_fills_as_a_file_takes(const Places& places, const std::string& name);

// Runs the engine on QUILL_MAT_DATA_DIR until STOP_FD closes, then lets the workers write what the
// files they finished leave (their rows and "Processed" lines) before the process ends.
TEST(EngineFullDiskChild, Engine) {
    const char* role = std::getenv(ROLE_ENV);
    if (!role || std::string_view(role) != "engine") GTEST_SKIP() << "only run as an engine of the full-disk test";
    const Places places(std::getenv(ROOT_ENV));
    const int files = std::atoi(std::getenv(FILES_ENV));
    if (const char* at = std::getenv(FULL_AT_ENV); at && *at) disk_fills_as_a_file_takes(places, at);
    auto notifier = std::make_shared<quillmat::notifier::SilentNotifier>();
    auto paused = std::make_shared<std::atomic<bool>>(false);
    auto channel = engine::exit_channel();
    engine::WatcherFactory watching = [real = quillmat::platform::inotify_watcher_factory(), watch = places.watch](
                                          const fs::path& path, bool recursive, engine::WatchCallback cb) {
        auto w = real(path, recursive, std::move(cb));
        if (w && path == watch) (void)!::write(READY_FD, "w", 1);
        return w;
    };
    quillmat::Status result;
    std::jthread running([&, rx = channel.receiver] {
        result = engine::run(places.data / "quill_mat.toml", notifier, rx, paused, watching);
        // An engine that could not start must not leave the scenario waiting for it to watch.
        ::close(READY_FD);
    });
    char byte = 0;
    while (::read(STOP_FD, &byte, 1) > 0) {
    }
    channel.sender.close();
    running.join();
    ASSERT_TRUE(result.ok()) << result.error().chain();
    const auto processed = [] {
        quillmat::logging::flush();
        std::size_t n = 0;
        for (const auto& line : quillmat::logging::get_logs(100000)) n += line.find("Processed: ") != std::string::npos;
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return processed() >= static_cast<std::size_t>(files); }, 60s))
        << processed() << " of " << files << " files logged as processed";
}

struct EngineProcess {
    pid_t pid = -1;
    int stop_fd = -1;
    bool watching = false;
};

// Starts an engine child on the places of `root` and waits until it watches; `files` is how many
// "Processed" lines it waits for once stopped, `full_at` the name whose taking fills its disk.
EngineProcess start_engine(const fs::path& root, int files, const std::string& full_at = "") {
    const Places places(root);
    ChildEnv env{{ROLE_ENV, "engine"}, {ROOT_ENV, root.string()}, {FILES_ENV, std::to_string(files)},
                 {FULL_AT_ENV, full_at}, {"QUILL_MAT_DATA_DIR", places.data.string()}};
    int ready[2], stop[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        ::dup2(ready[1], READY_FD);
        ::dup2(stop[0], STOP_FD);
        const char* args[] = {"engine", "--gtest_filter=EngineFullDiskChild.Engine", nullptr};
        ::execve("/proc/self/exe", const_cast<char**>(args), env.pointers.data());
        ::_exit(127);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    char byte = 0;
    const bool watching = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    EXPECT_TRUE(watching) << "the engine ended before it watched its folder";
    return {pid, stop[1], watching};
}

// "stop": the engine's exit, as the application gives it; "kill": SIGKILL.
void end_engine(EngineProcess& e, const std::string& how) {
    if (how == "kill") ::kill(e.pid, SIGKILL);
    ::close(e.stop_fd);
    int status = 0;
    ASSERT_EQ(::waitpid(e.pid, &status, 0), e.pid);
    if (how == "kill") {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "engine child status " << status;
    }
}

// ---- the Process Now child ----

// Process Now of the task over the files in its watch folder, with no engine in this process.
TEST(EngineFullDiskChild, RunNow) {
    const char* role = std::getenv(ROLE_ENV);
    if (!role || std::string_view(role) != "run-now") GTEST_SKIP() << "only run as Process Now of the full-disk test";
    const int files = std::atoi(std::getenv(FILES_ENV));
    const auto processed = engine::run_task_now_blocking(TASK);
    ASSERT_TRUE(processed.ok()) << processed.error().chain();
    EXPECT_EQ(*processed, static_cast<std::uint64_t>(files));
}

// Runs Process Now on the places of `root` in a process of its own, to its end; its exit status.
int run_now(const fs::path& root, int files) {
    ChildEnv env{{ROLE_ENV, "run-now"}, {ROOT_ENV, root.string()}, {FILES_ENV, std::to_string(files)},
                 {"QUILL_MAT_DATA_DIR", Places(root).data.string()}};
    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        const char* args[] = {"run-now", "--gtest_filter=EngineFullDiskChild.RunNow", nullptr};
        ::execve("/proc/self/exe", const_cast<char**>(args), env.pointers.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// ---- the scenarios ----

// Writes to `file` until the file system refuses any more, down to its last byte.
void fill_disk(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(64 * 1024, 'f');
    for (std::size_t size = block.size(); size > 0; size /= 2) {
        while (::write(fd, block.data(), size) > 0) {
        }
    }
    ::close(fd);
}

// The moment a file takes `name`, in this engine child, the disk fills with its reserve already
// spent (given back earlier, or by another process): no later write of the history gets through.
// The hook stays for the rest of the process, whose detached workers may still call through it.
void disk_fills_as_a_file_takes(const Places& places, const std::string& name) {
    namespace faults = testsupport::rename_faults;
    faults::after = [places, name, filled = std::make_shared<std::atomic<bool>>(false)](const faults::Move& m, int rc) {
        if (rc != 0 || m.to != name || filled->exchange(true)) return;
        EXPECT_EQ(::truncate((places.data / std::string(quillmat::DISK_RESERVE_FILE)).c_str(), 0), 0)
            << std::strerror(errno);
        fill_disk(places.data / "filler");
    };
}

// Puts `name` into the watch folder whole, by a rename from outside it.
void drop(const Places& places, const std::string& name) {
    const auto staged = places.stage / name;
    fs::copy_file(places.stage / "source.jpg", staged, fs::copy_options::overwrite_existing);
    fs::rename(staged, places.watch / name);
}

bool done(const Places& places, const std::string& name) {
    return fs::exists(places.out / fs::path(name).replace_extension(".webp")) &&
           fs::exists(places.watch / "_originals" / name);
}

bool is_scenario() {
    const char* role = std::getenv(ROLE_ENV);
    return role && std::string_view(role) == "scenario";
}

// The task in the data folder, and the picture its files are copies of.
void make_task(const Places& places) {
    auto task = quillmat::tasks::create_task_dir(places.data, TASK, places.watch, places.out);
    ASSERT_TRUE(task.ok()) << task.error().chain();
    write_file(*task / "script.lua", SCRIPT);
    testsupport::photo_like(64, 48).jpegsave((places.stage / "source.jpg").c_str());
}

// The history's rows, read once the disk has room again.
std::vector<history::HistoryEntry> all_rows(const Places& places) {
    auto db = history::open(places.data / "history.db");
    if (!db) {
        ADD_FAILURE() << db.error().chain();
        return {};
    }
    auto rows = history::list_all(*db, 1000);
    if (!rows) {
        ADD_FAILURE() << rows.error().chain();
        return {};
    }
    return std::move(*rows);
}

// Each of `names` has one row, the "ok" row of its conversion, and no other file has one.
void expect_one_ok_row_each(const Places& places, const std::vector<std::string>& names) {
    std::map<std::string, int> rows_of;
    for (const auto& row : all_rows(places)) {
        const auto name = fs::path(row.src).filename();
        EXPECT_EQ(row.status, "ok") << row.src << ": " << row.error;
        EXPECT_EQ(row.error, "") << row.src;
        EXPECT_EQ(row.task, TASK) << row.src;
        EXPECT_EQ(row.src, (places.watch / name).string());
        EXPECT_EQ(row.result, (places.out / name).replace_extension(".webp").string()) << row.src;
        EXPECT_GT(row.orig_bytes, 0u) << row.src;
        EXPECT_GT(row.result_bytes, 0u) << row.src;
        ++rows_of[name.string()];
    }
    std::map<std::string, int> want;
    for (const auto& name : names) want[name] = 1;
    EXPECT_EQ(rows_of, want);
}

std::uint64_t allocated(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// The reserve on the 8 MB file system: a quarter of it.
constexpr std::uint64_t RESERVE_HERE = 2ull << 20;

TEST(EngineFullDiskChild, Scenario) {
    if (!is_scenario()) GTEST_SKIP() << "only run as the full-disk scenario";
    const fs::path root(std::getenv(ROOT_ENV));
    const std::string end = std::getenv(END_ENV);
    const Places places(root);
    make_task(places);

    auto first = start_engine(root, FILES_WHILE_FULL);
    const auto filler = places.data / "filler";
    fill_disk(filler);
    for (int i = 0; i < FILES_WHILE_FULL; ++i) drop(places, file_name(i));
    const bool all_done = wait_until(
        [&] {
            for (int i = 0; i < FILES_WHILE_FULL; ++i) {
                if (!done(places, file_name(i))) return false;
            }
            return true;
        },
        180s);
    end_engine(first, end);
    ASSERT_TRUE(all_done) << "not every file was converted and archived";

    // Room again, and a second start with one more file.
    fs::remove(filler);
    auto second = start_engine(root, 1);
    const auto last = file_name(FILES_WHILE_FULL);
    drop(places, last);
    EXPECT_TRUE(wait_until([&] { return done(places, last); }, 120s));
    end_engine(second, "stop");

    std::vector<std::string> names;
    for (int i = 0; i <= FILES_WHILE_FULL; ++i) names.push_back(file_name(i));
    expect_one_ok_row_each(places, names);

    // The log says the disk was full, in lines that are whole.
    const auto log_file = places.data / "logs" / quillmat::logging::today_file_name();
    auto lines = quillmat::logging::last_lines(log_file, 100000);
    ASSERT_TRUE(lines.has_value());
    std::size_t full_lines = 0;
    for (const auto& line : *lines) full_lines += line.find("disk is full") != std::string::npos;
    EXPECT_GE(full_lines, 1u) << "no whole line about the full disk in the log";
    std::ifstream raw(log_file, std::ios::binary);
    for (std::string line; std::getline(raw, line);) {
        if (line.find("disk is full") != std::string::npos || line.find("disk space") != std::string::npos) {
            EXPECT_EQ(line.find(quillmat::logging::TORN_END.front()), std::string::npos) << "torn: " << line;
            EXPECT_TRUE(line.find(" WARN ") != std::string::npos || line.find(" ERROR ") != std::string::npos ||
                        line.find(" INFO ") != std::string::npos)
                << "not a whole record: " << line;
        }
    }
}

// The disk fills while the engine is stopped; the room it kept is there when it starts again.
TEST(EngineFullDiskChild, StartOnFullDisk) {
    if (!is_scenario()) GTEST_SKIP() << "only run as the full-disk scenario";
    const fs::path root(std::getenv(ROOT_ENV));
    const Places places(root);
    make_task(places);
    auto first = start_engine(root, 0);
    end_engine(first, "stop");
    ASSERT_GE(allocated(places.data / std::string(quillmat::DISK_RESERVE_FILE)), RESERVE_HERE);

    const auto filler = places.data / "filler";
    fill_disk(filler);
    auto second = start_engine(root, 1);
    if (!second.watching) {
        end_engine(second, "stop");
        FAIL() << "the engine did not start on the full disk";
    }
    const auto name = file_name(0);
    drop(places, name);
    EXPECT_TRUE(wait_until([&] { return done(places, name); }, 120s));
    end_engine(second, "stop");

    fs::remove(filler);
    expect_one_ok_row_each(places, {name});
}

// Process Now in a process of its own while an engine runs in another: the room the engine's
// process made is there for both, and given back by whichever meets the full disk first.
TEST(EngineFullDiskChild, RunNowBesideEngine) {
    if (!is_scenario()) GTEST_SKIP() << "only run as the full-disk scenario";
    const fs::path root(std::getenv(ROOT_ENV));
    const Places places(root);
    make_task(places);
    // Files already in the folder when the engine starts are Process Now's, not the engine's.
    std::vector<std::string> names;
    for (int i = 0; i < FILES_WHILE_FULL; ++i) {
        names.push_back(file_name(i));
        fs::copy_file(places.stage / "source.jpg", places.watch / names.back());
    }
    auto engine = start_engine(root, 0);
    const auto reserve = places.data / std::string(quillmat::DISK_RESERVE_FILE);
    ASSERT_GE(allocated(reserve), RESERVE_HERE);
    const auto filler = places.data / "filler";
    fill_disk(filler);

    const int status = run_now(root, FILES_WHILE_FULL);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "Process Now child status " << status;
    for (const auto& name : names) EXPECT_TRUE(done(places, name)) << name;

    // The engine sees that the room was given back by the other process, and takes it again once
    // there is room for it.
    fs::remove(filler);
    EXPECT_TRUE(wait_until([&] { return allocated(reserve) >= RESERVE_HERE; }, 120s))
        << "the reserve was not made again: " << allocated(reserve) << " bytes";
    end_engine(engine, "stop");
    expect_one_ok_row_each(places, names);
}

// The disk fills as the output takes its final name, and the reserve is spent: neither the end of
// the file's operations nor its row reaches the disk. A run that cannot say it ended must not look
// like one whose source was taken away half done, so the source stays where it is. After a stop,
// the next start with room finds the run's end not on record, removes the output and makes the
// file again: it ends with its output, in the archive, with its one row.
TEST(EngineFullDiskChild, FullAsTheOutputTakesItsName) {
    if (!is_scenario()) GTEST_SKIP() << "only run as the full-disk scenario";
    const fs::path root(std::getenv(ROOT_ENV));
    const Places places(root);
    make_task(places);
    const auto name = file_name(0);
    const auto output = places.out / fs::path(name).replace_extension(".webp");
    auto first = start_engine(root, 1, output.filename().string());
    drop(places, name);
    EXPECT_TRUE(wait_until([&] { return fs::exists(output); }, 120s));
    // The stopped engine's child waits for the file's "Processed" line before it ends.
    end_engine(first, "stop");
    ASSERT_TRUE(fs::remove(places.data / "filler")) << "the disk never filled";
    // What the stopped run left: its output, the source in place, a record whose end is not in
    // it, and no row.
    EXPECT_TRUE(fs::exists(output));
    EXPECT_TRUE(fs::exists(places.watch / name));
    EXPECT_FALSE(fs::exists(places.watch / "_originals" / name));
    ASSERT_EQ(testsupport::step_records(places.data), std::vector<std::int64_t>{0});
    ASSERT_TRUE(all_rows(places).empty());

    auto second = start_engine(root, 1);
    EXPECT_TRUE(wait_until([&] { return done(places, name) && !fs::exists(places.watch / name); }, 120s));
    end_engine(second, "stop");
    EXPECT_EQ(testsupport::tree(places.out), std::vector<std::string>{output.filename().string()});
    EXPECT_EQ(testsupport::tree(places.watch), std::vector<std::string>{"_originals/" + name});
    expect_one_ok_row_each(places, {name});
    EXPECT_TRUE(testsupport::step_records(places.data).value_or(std::vector<std::int64_t>{}).empty());
}

// ---- the test ----

// Forks the scenario into a private mount namespace with an 8 MB tmpfs on the data folder; returns
// its exit status. `sparse`: it and the processes it starts have preallocation answered with a
// sparse file.
int run_scenario(const fs::path& root, const std::string& scenario, const std::string& end, bool sparse) {
    const Places places(root);
    for (const auto& dir : {places.data, places.watch, places.out, places.stage}) fs::create_directories(dir);
    ChildEnv env{{ROLE_ENV, "scenario"}, {ROOT_ENV, root.string()}, {END_ENV, end},
                 {testsupport::sparse_fallocate::SPARSE_ENV, sparse ? "1" : ""}};
    const std::string filter = "--gtest_filter=EngineFullDiskChild." + scenario;
    const auto output = root / "scenario.out";
    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(NO_PRIVATE_MOUNTS);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(NO_PRIVATE_MOUNTS);
        if (::mount("tmpfs", places.data.c_str(), "tmpfs", 0, "size=8m") != 0) ::_exit(NO_PRIVATE_MOUNTS);
        const char* args[] = {"scenario", filter.c_str(), nullptr};
        ::execve("/proc/self/exe", const_cast<char**>(args), env.pointers.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// Runs `scenario` and expects it to pass; skips the test where the system allows no private mounts.
void expect_scenario_passes(const std::string& scenario, const std::string& end = "", bool sparse = false) {
    TempDir root;
    const int status = run_scenario(root.path(), scenario, end, sparse);
    if (WIFEXITED(status) && WEXITSTATUS(status) == NO_PRIVATE_MOUNTS) {
        GTEST_SKIP() << "no private mount namespace with a tmpfs here";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the scenario failed (status " << status << "):\n"
        << testsupport::read_file(root / "scenario.out");
}

TEST(EngineFullDisk, EveryFileProcessedWhileTheDiskWasFullGetsItsRowOnce) {
    for (const std::string end : {"stop", "kill"}) {
        SCOPED_TRACE(end);
        expect_scenario_passes("Scenario", end);
        if (IsSkipped()) return;
    }
}

// A file system that answers preallocation with a sparse file of the asked length (as ZFS does)
// must still hold the room for the rows.
TEST(EngineFullDisk, EveryRowIsKeptWherePreallocationLeavesTheRoomSparse) {
    expect_scenario_passes("Scenario", "stop", true);
}

TEST(EngineFullDisk, AStartOnAFullDiskUsesTheRoomKeptForItAndKeepsItsRows) {
    expect_scenario_passes("StartOnFullDisk");
}

TEST(EngineFullDisk, ProcessNowBesideAnEngineInAnotherProcessKeepsEveryRow) {
    expect_scenario_passes("RunNowBesideEngine");
}

TEST(EngineFullDisk, AFileDoneWhenItsEndCouldNotBeRecordedEndsWithItsOutputAndItsRow) {
    expect_scenario_passes("FullAsTheOutputTakesItsName");
}

}  // namespace
