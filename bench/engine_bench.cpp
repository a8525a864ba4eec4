// The engine as a program of its own (real inotify watcher, one task with the default script),
// measured from inside:
//   engine_bench idle [SECONDS]           resident memory of an engine that has started and
//                                         waits for files (VmRSS and VmHWM after SECONDS, default 5)
//   engine_bench throughput FILES WORKERS files per second over FILES small photo-like JPEGs
//                                         moved into the watch folder at once
// Whole-process figures (CPU, peak) come from running it under /usr/bin/time -v; see
// compare_codecs.sh.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <vips/vips8>

#include "core/engine/engine.h"
#include "core/process/notifier.h"
#include "core/tasks/tasks.h"
#include "platform/system/inotify_watcher.h"

namespace fs = std::filesystem;
namespace engine = quillmat::engine;
using Clock = std::chrono::steady_clock;

namespace {

struct TempRoot {
    TempRoot() {
        std::string tmpl = (fs::temp_directory_path() / "birch-engine-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        path = tmpl;
    }
    ~TempRoot() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

std::string status_field(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name, 0) == 0) return line.substr(std::strlen(name) + 1);
    }
    return "?";
}

std::size_t count_webp(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        n += it->path().extension() == ".webp";
    }
    return n;
}

// Small camera-like JPEGs (800 x 600, grain so the encoder has work), each with its own noise.
void make_photos(const fs::path& dir, int count) {
    if (VIPS_INIT("engine-bench") != 0) std::abort();
    fs::create_directories(dir);
    const int w = 800, h = 600;
    vips::VImage xy = vips::VImage::xyz(w, h);
    vips::VImage x = xy.extract_band(0), y = xy.extract_band(1);
    for (int i = 0; i < count; ++i) {
        vips::VImage noise = vips::VImage::gaussnoise(w, h, vips::VImage::option()->set("sigma", 10.0)->set("seed", i));
        vips::VImage r = (x * (255.0 / w) + noise).cast(VIPS_FORMAT_UCHAR);
        vips::VImage g = (y * (255.0 / h) + noise).cast(VIPS_FORMAT_UCHAR);
        vips::VImage b = ((x + y) * (127.0 / (w + h)) + 64 + noise).cast(VIPS_FORMAT_UCHAR);
        r.bandjoin({g, b})
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
            .jpegsave((dir / ("p" + std::to_string(i) + ".jpg")).c_str(), vips::VImage::option()->set("Q", 88));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "idle" && mode != "throughput") {
        std::fprintf(stderr, "usage: %s idle [SECONDS] | throughput FILES WORKERS\n", argv[0]);
        return 2;
    }
    TempRoot root;
    const fs::path data = root.path / "data", watch = root.path / "watch", out = root.path / "out";
    fs::create_directories(data);
    fs::create_directories(watch);
    fs::create_directories(out);
    setenv("QUILL_MAT_DATA_DIR", data.c_str(), 1);
    const int files = mode == "throughput" && argc > 2 ? std::atoi(argv[2]) : 0;
    const int workers = mode == "throughput" && argc > 3 ? std::atoi(argv[3]) : 1;
    std::ofstream(data / "quill_mat.toml") << "[general]\nworkers = " << workers << "\n";
    if (auto dir = quillmat::tasks::create_task_dir(data, "bench", watch, out); !dir) {
        std::fprintf(stderr, "%s\n", dir.error().chain().c_str());
        return 1;
    }
    if (files > 0) make_photos(root.path / "staging", files);

    auto channel = engine::exit_channel();
    std::optional<engine::ExitSender> exit(std::move(channel.sender));
    std::atomic<bool> ended{false};
    std::jthread runner([&, rx = channel.receiver] {
        auto r = engine::run(data / "quill_mat.toml", std::make_shared<quillmat::notifier::SilentNotifier>(), rx,
                             std::make_shared<std::atomic<bool>>(false), quillmat::platform::inotify_watcher_factory());
        if (!r) std::fprintf(stderr, "engine: %s\n", r.error().chain().c_str());
        ended = true;
    });
    // Long enough for the engine to start, open its history and arm its watches.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    if (mode == "idle") {
        const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
        std::this_thread::sleep_for(std::chrono::seconds(std::max(0, seconds - 1)));
        std::printf("idle engine: VmRSS %s, VmHWM %s\n", status_field("VmRSS:").c_str(), status_field("VmHWM:").c_str());
    } else {
        const auto start = Clock::now();
        for (const auto& entry : fs::directory_iterator(root.path / "staging")) {
            fs::rename(entry.path(), watch / entry.path().filename());
        }
        std::optional<Clock::time_point> first;
        Clock::time_point last = start;
        std::size_t done = 0;
        const auto give_up = start + std::chrono::minutes(10);
        while (done < static_cast<std::size_t>(files) && Clock::now() < give_up && !ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const std::size_t now_done = count_webp(out);
            if (now_done > done) {
                if (!first) first = Clock::now();
                last = Clock::now();
                done = now_done;
            }
        }
        const double span = first ? std::chrono::duration<double>(last - *first).count() : 0.0;
        // The first file waits out the 2 s quiet period; the rate counts from its completion on.
        std::printf("%zu of %d files, %d worker(s): %.1f files/s (first done after %.2f s, last after %.2f s)\n", done,
                    files, workers, done > 1 && span > 0 ? (done - 1) / span : 0.0,
                    first ? std::chrono::duration<double>(*first - start).count() : 0.0,
                    std::chrono::duration<double>(last - start).count());
    }
    exit.reset();
    runner.join();
    return 0;
}
