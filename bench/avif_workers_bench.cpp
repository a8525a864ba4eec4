// Engine workers converting photos to AVIF at once: 16 JPEGs of 2000 x 1500, each decoded and
// encoded at quality 70 by whichever of N worker threads is free, for N = 1 and 8. The wall
// time shows whether the encoders' threads fight over the cores when every worker encodes; the
// peak thread count of the process (sampled every 5 ms) shows how many threads they started, and
// the processor time per photo (user + system, all threads) what the encoders' threads cost. On
// a busy machine the wall time also depends on how many threads compete with other programs; the
// processor time does not.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "imaging/transcode.h"

namespace fs = std::filesystem;
namespace transcode = quillmat::transcode;

namespace {

constexpr int PHOTOS = 16;
constexpr std::uint8_t QUALITY = 70;

// A photo-like JPEG (gradients, waves and grain), made once and kept in the temp folder.
const fs::path& photo() {
    static const fs::path path = [] {
        const fs::path p = fs::temp_directory_path() / "birch-bench-photo-2000x1500.jpg";
        if (!fs::exists(p)) {
            const int w = 2000, h = 1500;
            vips::VImage xy = vips::VImage::xyz(w, h);
            vips::VImage x = xy.extract_band(0), y = xy.extract_band(1);
            vips::VImage grain = vips::VImage::gaussnoise(w, h, vips::VImage::option()->set("sigma", 12.0));
            vips::VImage wave = ((x / 47.0).sin() + (y / 31.0).cos()) * 20.0;
            vips::VImage r = (x * (255.0 / w) + grain + wave).cast(VIPS_FORMAT_UCHAR);
            vips::VImage g = (y * (255.0 / h) + grain - wave).cast(VIPS_FORMAT_UCHAR);
            vips::VImage b = ((x + y) * (200.0 / (w + h)) + 30 + grain).cast(VIPS_FORMAT_UCHAR);
            vips::VImage::bandjoin({r, g, b})
                .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
                .jpegsave(p.c_str(), vips::VImage::option()->set("Q", 90));
        }
        return p;
    }();
    return path;
}

int thread_count() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return 0;
}

double process_cpu_seconds() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_WorkersConvertToAvif(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    int peak_threads = 0;
    const double cpu_before = process_cpu_seconds();
    for (auto _ : state) {
        std::jthread sampler([&peak_threads](std::stop_token stop) {
            while (!stop.stop_requested()) {
                peak_threads = std::max(peak_threads, thread_count());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        std::atomic<int> next{0};
        std::atomic<bool> failed{false};
        {
            std::vector<std::jthread> pool;
            for (int w = 0; w < workers; ++w) {
                pool.emplace_back([&] {
                    while (next.fetch_add(1) < PHOTOS) {
                        auto img = transcode::decode_image(photo(), 1);
                        if (!img || !transcode::encode_image(*img, transcode::OutputFormat::Avif, QUALITY, std::nullopt)) {
                            failed = true;
                        }
                    }
                });
            }
        }
        if (failed) state.SkipWithError("a conversion failed");
    }
    state.counters["peak_threads"] = peak_threads;
    state.counters["cpu_s_per_photo"] = (process_cpu_seconds() - cpu_before) / (PHOTOS * state.iterations());
    state.counters["photos_per_s"] = benchmark::Counter(PHOTOS * state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_WorkersConvertToAvif)->Arg(1)->Arg(8)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0]) != 0) return 1;
    photo();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
