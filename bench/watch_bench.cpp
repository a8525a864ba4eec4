// Watching 100 tasks of 50 subfolders each through the engine's watcher factory: the inotify
// instances and watches the kernel counts at the peak of a reload (new table made before the old
// one goes) and after it, and the time one such reload of watchers takes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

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

void BM_ReloadOf100RecursiveTasks(benchmark::State& state) {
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
BENCHMARK(BM_ReloadOf100RecursiveTasks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
