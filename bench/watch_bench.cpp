// Watching 100 tasks of 50 subfolders each.
//   BM_WatchTableOf100RecursiveTasks: the watch table alone, through the engine's watcher factory:
//     the time to build a new table of watchers and let the old one go (what a reload does to its
//     watches, without loading tasks or checking scripts), and the inotify instances and watches
//     the kernel counts at the peak (new table made before the old one goes) and after it.
//   BM_ReloadOf100RecursiveTasks: a whole reload of a started engine, driven by step(): the task
//     folders read, every script read, compiled and checked, the path checks, and the watch table.
//   BM_SubMountOfAMillionFiles: a watched folder with a file system of 1,000,000 files (1,000
//     folders of 1,000) mounted below it: the time to watch it, which walks the mount and takes
//     what each file is, and what that costs to keep: the heap in use after the watch less before
//     it, per file, and what the watcher counts as held for the mount, per file. The mount is a
//     tmpfs in the program's own mount namespace.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/engine.h"
#include "core/process/notifier.h"
#include "core/tasks/tasks.h"
#include "platform/system/inotify_watcher.h"
#include "tests/support/inotify_usage.h"

namespace {

namespace fs = std::filesystem;

constexpr int TASKS = 100;
constexpr int SUBFOLDERS = 50;

const fs::path& folder() {
    static const fs::path dir = [] {
        char tmpl[] = "/tmp/birch-watch-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        for (int t = 0; t < TASKS; ++t) {
            for (int s = 0; s < SUBFOLDERS; ++s) fs::create_directories(fs::path(tmpl) / std::to_string(t) / std::to_string(s));
        }
        return fs::path(tmpl);
    }();
    return dir;
}

using Table = std::vector<std::unique_ptr<quillmat::engine::Watcher>>;

Table watch_all(const quillmat::engine::WatcherFactory& factory) {
    Table table;
    for (int t = 0; t < TASKS; ++t) {
        auto w = factory(folder() / std::to_string(t), true, [](const auto&) {});
        if (!w) std::abort();
        table.push_back(std::move(*w));
    }
    return table;
}

void BM_WatchTableOf100RecursiveTasks(benchmark::State& state) {
    const auto before = testsupport::inotify_usage();
    auto factory = quillmat::platform::inotify_watcher_factory();
    auto table = watch_all(factory);
    testsupport::InotifyUsage peak;
    for (auto _ : state) {
        auto fresh = watch_all(factory);
        state.PauseTiming();
        peak = testsupport::inotify_usage();
        state.ResumeTiming();
        std::swap(table, fresh);
    }
    const auto after = testsupport::inotify_usage();
    state.counters["instances"] = static_cast<double>(after.instances - before.instances);
    state.counters["watches"] = static_cast<double>(after.watches - before.watches);
    state.counters["peak_instances"] = static_cast<double>(peak.instances - before.instances);
    state.counters["peak_watches"] = static_cast<double>(peak.watches - before.watches);
}
BENCHMARK(BM_WatchTableOf100RecursiveTasks)->Unit(benchmark::kMillisecond);

void BM_ReloadOf100RecursiveTasks(benchmark::State& state) {
    namespace engine = quillmat::engine;
    char tmpl[] = "/tmp/birch-watch-data-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    const fs::path data(tmpl);
    setenv("QUILL_MAT_DATA_DIR", data.c_str(), 1);
    for (int t = 0; t < TASKS; ++t) {
        const auto watch = folder() / std::to_string(t);
        const auto output = data / "out" / std::to_string(t);
        auto dir = quillmat::tasks::create_task_dir(data, "t" + std::to_string(t), watch, output);
        if (!dir) std::abort();
        if (!quillmat::tasks::write_task_toml(*dir, {watch, output, true, std::nullopt, true})) std::abort();
    }
    auto channel = engine::exit_channel();
    auto started = engine::Engine::start(data / "quill_mat.toml", std::make_shared<quillmat::notifier::SilentNotifier>(),
                                         channel.receiver, std::make_shared<std::atomic<bool>>(false),
                                         quillmat::platform::inotify_watcher_factory());
    if (!started) std::abort();
    auto now = engine::Engine::Clock::now();
    for (auto _ : state) {
        // The signal starts the debounce; the tick after it rebuilds the table.
        started->step(engine::Mailbox::Wake::reload, now);
        now += engine::RELOAD_DEBOUNCE;
        started->step(engine::Mailbox::Wake::tick, now);
    }
    started->step(engine::Mailbox::Wake::exit, now);
    std::error_code ec;
    fs::remove_all(data, ec);
}
BENCHMARK(BM_ReloadOf100RecursiveTasks)->Unit(benchmark::kMillisecond);

// Makes the process root of a private user and mount namespace, where it may mount file systems
// nobody else sees. Needs a process that has no other thread yet.
bool enter_private_mounts() {
    const auto uid = ::getuid();
    const auto gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool private_mounts = false;

constexpr int MOUNT_FOLDERS = 1000;
constexpr int FILES_PER_FOLDER = 1000;

void BM_SubMountOfAMillionFiles(benchmark::State& state) {
    if (!private_mounts) {
        state.SkipWithError("no private mount namespace here");
        return;
    }
    char tmpl[] = "/tmp/birch-watch-mount-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    const fs::path root(tmpl);
    const auto card = root / "card";
    fs::create_directories(card);
    if (::mount("tmpfs", card.c_str(), "tmpfs", 0, "size=256m,nr_inodes=2m") != 0) {
        state.SkipWithError("cannot mount a tmpfs");
        return;
    }
    for (int d = 0; d < MOUNT_FOLDERS; ++d) {
        const auto folder = card / "DCIM" / (std::to_string(100 + d) + "CAMERA");
        fs::create_directories(folder);
        for (int f = 0; f < FILES_PER_FOLDER; ++f) {
            const auto file = folder / ("IMG_" + std::to_string(d * FILES_PER_FOLDER + f) + ".JPG");
            const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd < 0) std::abort();
            ::close(fd);
        }
    }
    constexpr double FILES = double{MOUNT_FOLDERS} * FILES_PER_FOLDER;
    double heap_per_file = 0;
    double held = 0;
    double held_bytes_per_file = 0;
    for (auto _ : state) {
        const auto before = mallinfo2().uordblks;
        auto w = quillmat::platform::watch_folder(root, true, [](const auto&) {});
        if (!w) std::abort();
        state.PauseTiming();
        heap_per_file = static_cast<double>(mallinfo2().uordblks - before) / FILES;
        const auto kept = quillmat::platform::mounted_files_held(**w);
        held = static_cast<double>(kept.files);
        held_bytes_per_file = static_cast<double>(kept.bytes) / FILES;
        w = quillmat::Error("dropped");
        state.ResumeTiming();
    }
    state.counters["heap_bytes_per_file"] = heap_per_file;
    state.counters["files_held"] = held;
    state.counters["held_bytes_per_file"] = held_bytes_per_file;
    ::umount2(card.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(root, ec);
}
BENCHMARK(BM_SubMountOfAMillionFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    private_mounts = enter_private_mounts();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
