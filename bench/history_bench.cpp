// Time of one history row written through the shared connection, as a worker writes it.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/process/history.h"

namespace {

namespace fs = std::filesystem;

struct BenchDir {
    BenchDir() {
        // mkdtemp overwrites the six X's in place, so it needs a writable string, and tmpl then
        // holds the real folder name.
        std::string tmpl = (fs::temp_directory_path() / "birch-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        path = tmpl;
    }
    ~BenchDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

void BM_HistoryInsert(benchmark::State& state) {
    // Declared before db, so it is destroyed after it: the connection goes first, then the folder
    // under it.
    BenchDir dir;
    auto db = quillmat::history::open(dir.path / "history.db");
    if (!db) {
        state.SkipWithError(db.error().chain().c_str());
        return;
    }
    quillmat::tasks::Task task;
    task.name = "照片整理";
    std::size_t i = 0;
    for (auto _ : state) {
        // The counter gives each row its own source path (IMG_0.jpg, IMG_1.jpg, ...); building
        // that string is part of the measured time.
        const std::string src = "/home/user/Pictures/inbox/IMG_" + std::to_string(i++) + ".jpg";
        quillmat::history::insert(task, *db, src, "/home/user/Pictures/out/2026/03/IMG.webp", 4'718'592, 297'000,
                                  "ok", "");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_HistoryInsert)->Unit(benchmark::kMicrosecond);

void BM_HistoryListAll(benchmark::State& state) {
    BenchDir dir;
    auto db = quillmat::history::open(dir.path / "history.db");
    if (!db) {
        state.SkipWithError(db.error().chain().c_str());
        return;
    }
    quillmat::tasks::Task task;
    task.name = "t";
    // The 5000 rows go in before the timed loop, so only the listing, called with 50, is measured.
    for (int i = 0; i < 5000; ++i) quillmat::history::insert(task, *db, "/w/" + std::to_string(i), "", 1, 0, "ok", "");
    for (auto _ : state) {
        auto rows = quillmat::history::list_all(*db, 50);
        // Keeps the compiler from discarding the otherwise unused result.
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_HistoryListAll)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
