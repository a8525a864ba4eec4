// How long a caller spends in logging::log. The writer thread owns the disk, so callers should
// only pay for formatting and a queue push, even with eight threads logging at once.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "core/base/logging.h"

namespace {

void set_up_once() {
    static const bool done = [] {
        char tmpl[] = "/tmp/birch-logbench-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        quillmat::logging::init(tmpl);
        return true;
    }();
    (void)done;
}

void BM_Log(benchmark::State& state) {
    set_up_once();
    for (auto _ : state) {
        quillmat::logging::log(quillmat::logging::Level::info, "processed /data/watch/IMG_0001.jpg -> /data/out/2024/03/IMG_0001.webp");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Log)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
