// The engine's tick with 10,000 files pending: the scan when none is due yet, and when all are
// due and each needs one status query. Also the memory the entries take.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/engine/pending_files.h"

namespace {

namespace fs = std::filesystem;
using quillmat::engine::PendingFiles;
using namespace std::chrono_literals;

constexpr int FILES = 10'000;

const fs::path& folder() {
    static const fs::path dir = [] {
        char tmpl[] = "/tmp/birch-pending-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        for (int i = 0; i < FILES; ++i) std::ofstream(fs::path(tmpl) / ("IMG_" + std::to_string(i) + ".jpg")) << "x";
        return fs::path(tmpl);
    }();
    return dir;
}

void fill(PendingFiles& pending, PendingFiles::Clock::time_point t, std::uint64_t size) {
    auto task = std::make_shared<const quillmat::tasks::Task>();
    for (int i = 0; i < FILES; ++i) {
        pending.record(folder() / ("IMG_" + std::to_string(i) + ".jpg"), size, task, nullptr, t);
    }
}

void BM_TickNoneDue(benchmark::State& state) {
    PendingFiles pending;
    const auto t0 = PendingFiles::Clock::now();
    fill(pending, t0, 1);
    for (auto _ : state) benchmark::DoNotOptimize(pending.take_stable(t0 + 1s));
}
BENCHMARK(BM_TickNoneDue)->Unit(benchmark::kMillisecond);

// Every file is measured and found grown, so it stays pending and the next look measures it again.
void BM_TickAllDue(benchmark::State& state) {
    PendingFiles pending;
    auto t = PendingFiles::Clock::now();
    fill(pending, t, 0);
    for (auto _ : state) {
        t += 3s;
        benchmark::DoNotOptimize(pending.take_stable(t));
        state.PauseTiming();
        fill(pending, t, 0);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TickAllDue)->Unit(benchmark::kMillisecond);

long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    folder();
    const long before = peak_kib();
    {
        PendingFiles pending;
        fill(pending, PendingFiles::Clock::now(), 1);
        std::printf("memory for %d pending entries: %.1f MiB (peak growth)\n", FILES, (peak_kib() - before) / 1024.0);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(folder(), ec);
    return 0;
}
