// The watcher under a flood: how many reported changes per second reach a task when files are
// written as fast as one thread can, and how long the watcher takes to come back to the truth
// after one queue overflow while 100,000 files are watched (from the moment the event thread is
// free again until a file written then is reported: the backlog, the walk through every watched
// tree and the files it reports).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/inotify_watcher.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int FLOOD_FILES = 4'000;
constexpr int WATCHED_FOLDERS = 100;
constexpr int FILES_PER_FOLDER = 1'000;

fs::path make_temp(const char* name) {
    std::string tmpl = (fs::temp_directory_path() / name).string() + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl;
}

void touch(const fs::path& p) { std::ofstream(p, std::ios::binary) << "x"; }

// Reported paths: how many, and whether a given one came.
struct Counter {
    std::atomic<long> count{0};
    std::mutex m;
    fs::path awaited;
    bool arrived = false;
    std::condition_variable cv;

    quillmat::engine::WatchCallback callback() {
        return [this](const quillmat::Result<quillmat::engine::WatchEvent>& ev) {
            if (!ev) return;
            count += static_cast<long>(ev->paths.size());
            std::lock_guard lock(m);
            for (const auto& p : ev->paths) arrived = arrived || p == awaited;
            cv.notify_all();
        };
    }
    void expect(const fs::path& p) {
        std::lock_guard lock(m);
        awaited = p;
        arrived = false;
    }
    void wait() {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, std::chrono::minutes(5), [&] { return arrived; })) std::abort();
    }
};

void BM_EventsDeliveredUnderAFlood(benchmark::State& state) {
    const auto dir = make_temp("birch-flood");
    auto factory = quillmat::platform::inotify_watcher_factory();
    Counter seen;
    auto w = factory(dir, false, seen.callback());
    if (!w) std::abort();
    std::vector<std::string> files;
    for (int i = 0; i < FLOOD_FILES; ++i) {
        files.push_back((dir / ("f" + std::to_string(i))).string());
        touch(files.back());
    }
    long round = 0;
    long delivered = 0;
    for (auto _ : state) {
        const long before = seen.count;
        const auto last = dir / ("last-" + std::to_string(round));
        seen.expect(last);
        // A change of mode is one event and costs the disk nothing: the watcher is what is measured.
        const mode_t mode = round++ % 2 ? 0644 : 0640;
        for (const auto& f : files) ::chmod(f.c_str(), mode);
        touch(last);
        seen.wait();
        delivered += seen.count - before;
    }
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
    w = quillmat::Error("dropped");
    fs::remove_all(dir);
}
BENCHMARK(BM_EventsDeliveredUnderAFlood)->Unit(benchmark::kMillisecond);

void BM_RecoveryFromOneOverflowWith100kFilesWatched(benchmark::State& state) {
    const auto dir = make_temp("birch-overflow");
    for (int d = 0; d < WATCHED_FOLDERS; ++d) {
        const auto folder = dir / ("d" + std::to_string(d));
        fs::create_directories(folder);
        for (int f = 0; f < FILES_PER_FOLDER; ++f) touch(folder / std::to_string(f));
    }
    fs::create_directories(dir / "flood");
    touch(dir / "flood" / "a");
    touch(dir / "flood" / "b");
    // The files must be settled, or the walk after the overflow reports them all.
    std::this_thread::sleep_for(quillmat::platform::CHANGE_TIME_SLACK + std::chrono::seconds(1));
    long queue_limit = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;

    // The gate holds the event thread in its callback, so the queue overflows for real.
    std::mutex m;
    std::condition_variable cv;
    bool armed = false, entered = false, open = false;
    Counter seen;
    const auto gate = dir / "gate";
    auto factory = quillmat::platform::inotify_watcher_factory();
    auto w = factory(dir, true, [&, inner = seen.callback()](const quillmat::Result<quillmat::engine::WatchEvent>& ev) {
        inner(ev);
        if (!ev || ev->paths.front() != gate) return;
        std::unique_lock lock(m);
        if (!armed) return;
        armed = false;
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    });
    if (!w) std::abort();
    long round = 0;
    for (auto _ : state) {
        {
            std::lock_guard lock(m);
            armed = true;
            entered = false;
            open = false;
        }
        touch(gate);
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return entered; });
        }
        // Alternating names are never merged into one event.
        for (long i = 0; i <= queue_limit; ++i) ::chmod((dir / "flood" / (i % 2 ? "a" : "b")).c_str(), i % 2 ? 0644 : 0640);
        const auto sentinel = dir / ("sentinel-" + std::to_string(round++));
        seen.expect(sentinel);
        const auto start = Clock::now();
        {
            std::lock_guard lock(m);
            open = true;
            cv.notify_all();
        }
        touch(sentinel);
        seen.wait();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    w = quillmat::Error("dropped");
    fs::remove_all(dir);
}
BENCHMARK(BM_RecoveryFromOneOverflowWith100kFilesWatched)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
