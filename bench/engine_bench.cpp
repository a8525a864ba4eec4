// The engine as a program of its own (real inotify watcher, tasks with the default script):
//   engine_bench idle [SECONDS]           resident memory of an engine that has started and
//                                         waits for files (VmRSS and VmHWM after SECONDS, default 5)
//   engine_bench throughput FILES WORKERS files per second over FILES photo-like JPEGs of 1440 x 960
//                                         (1.4 MP) moved into the watch folder at once
//   engine_bench fair FILES [ROUNDS]      the same FILES photos for a normal task, first alone at 2
//                                         workers, then at 4 workers beside a task whose script runs
//                                         to the deadline on every file (twice: the retry); prints
//                                         the normal task's rate beside the slow one over its rate
//                                         alone at half the workers
// The engine runs in a child process of its own, and only the child is measured: the inputs are
// made (in another child) before it starts, and the outputs are counted from this process, which
// looks at the output folder every 20 ms. The child's CPU time and peak resident size come from
// wait4 once it has stopped.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <vips/vips8>

#include "core/engine/engine.h"
#include "core/process/notifier.h"
#include "core/tasks/tasks.h"
#include "platform/system/inotify_watcher.h"

namespace fs = std::filesystem;
namespace engine = quillmat::engine;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int PHOTO_WIDTH = 1440;
constexpr int PHOTO_HEIGHT = 960;
// A script that never answers: the sandbox's deadline ends it, and the file's second attempt too.
constexpr const char* SLOW_SCRIPT = "function on_file(f)\n  while true do end\nend\n";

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

// Camera-like JPEGs (grain so the encoder has work), each with its own noise. Made in a child
// process, so that neither libvips's start nor the making counts anywhere measured.
void make_photos(const fs::path& dir, int count) {
    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid > 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
        return;
    }
    if (VIPS_INIT("engine-bench") != 0) ::_exit(1);
    fs::create_directories(dir);
    const int w = PHOTO_WIDTH, h = PHOTO_HEIGHT;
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
    ::_exit(0);
}

struct TaskDirs {
    std::string name;
    fs::path watch;
    fs::path output;
    const char* script = nullptr;  // null: the default script
};

void set_up(const fs::path& data, int workers, const std::vector<TaskDirs>& tasks) {
    fs::create_directories(data);
    std::ofstream(data / "quill_mat.toml") << "[general]\nworkers = " << workers << "\n";
    for (const auto& t : tasks) {
        fs::create_directories(t.watch);
        fs::create_directories(t.output);
        auto dir = quillmat::tasks::create_task_dir(data, t.name, t.watch, t.output);
        if (!dir) {
            std::fprintf(stderr, "%s\n", dir.error().chain().c_str());
            std::exit(1);
        }
        if (t.script) std::ofstream(*dir / "script.lua") << t.script;
    }
}

// engine::run on a thread of its own until the exit channel closes.
std::jthread run_engine(const fs::path& data, std::shared_ptr<engine::Mailbox> exit) {
    return std::jthread([data, exit = std::move(exit)] {
        auto r = engine::run(data / "quill_mat.toml", std::make_shared<quillmat::notifier::SilentNotifier>(), exit,
                             std::make_shared<std::atomic<bool>>(false), quillmat::platform::inotify_watcher_factory());
        if (!r) std::fprintf(stderr, "engine: %s\n", r.error().chain().c_str());
    });
}

// An engine in a child process, running until the pipe to it is closed.
class EngineChild {
public:
    explicit EngineChild(const fs::path& data) {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            ::close(fds[1]);
            run(data, fds[0]);
        }
        ::close(fds[0]);
        stop_fd_ = fds[1];
        // Long enough for the engine to start, open its history and arm its watches.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    // Stops the engine (queued files are left) and returns the child's resource use.
    rusage stop() {
        ::close(stop_fd_);
        int status = 0;
        rusage usage{};
        ::wait4(pid_, &status, 0, &usage);
        return usage;
    }

private:
    [[noreturn]] static void run(const fs::path& data, int stop_fd) {
        setenv("QUILL_MAT_DATA_DIR", data.c_str(), 1);
        auto channel = engine::exit_channel();
        std::optional<engine::ExitSender> exit(std::move(channel.sender));
        std::jthread runner = run_engine(data, channel.receiver);
        char byte;
        while (::read(stop_fd, &byte, 1) > 0) {
        }
        exit.reset();
        runner.join();
        // Workers still busy with queued files end with the process.
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int stop_fd_ = -1;
};

void move_all(const fs::path& from, const fs::path& to) {
    for (const auto& entry : fs::directory_iterator(from)) fs::rename(entry.path(), to / entry.path().filename());
}

struct Rate {
    std::size_t done = 0;
    double files_per_second = 0;
    double first_after = 0;  // seconds from the move to the first output
    double last_after = 0;
};

// Waits until `files` outputs are in `out` (or ten minutes pass), timing from `start`.
Rate watch_outputs(const fs::path& out, int files, Clock::time_point start) {
    std::optional<Clock::time_point> first;
    Clock::time_point last = start;
    std::size_t done = 0;
    const auto give_up = start + std::chrono::minutes(10);
    while (done < static_cast<std::size_t>(files) && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::size_t now_done = count_webp(out);
        if (now_done > done) {
            if (!first) first = Clock::now();
            last = Clock::now();
            done = now_done;
        }
    }
    // The first file waits out the 2 s quiet period; the rate counts from its completion on.
    const double span = first ? std::chrono::duration<double>(last - *first).count() : 0.0;
    return {done, done > 1 && span > 0 ? (done - 1) / span : 0.0,
            first ? std::chrono::duration<double>(*first - start).count() : 0.0,
            std::chrono::duration<double>(last - start).count()};
}

double cpu_seconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void print_rate(const char* what, const Rate& r, int files, const rusage& usage) {
    std::printf("%s: %zu of %d files, %.1f files/s (first done after %.2f s, last after %.2f s); engine process: "
                "%.1f s CPU, peak %.0f MiB\n",
                what, r.done, files, r.files_per_second, r.first_after, r.last_after, cpu_seconds(usage),
                usage.ru_maxrss / 1024.0);
}

// One engine over `normal` photos (and `slow` files for the slow task when given); returns the
// normal task's rate.
Rate run_phase(const fs::path& root, int workers, const fs::path& photos, int files,
               std::optional<fs::path> slow_files, const char* label) {
    const fs::path data = root / "data", out = root / "out";
    std::vector<TaskDirs> tasks{{"normal", root / "watch", out, nullptr}};
    if (slow_files) tasks.push_back({"slow", root / "slow-watch", root / "slow-out", SLOW_SCRIPT});
    set_up(data, workers, tasks);
    EngineChild child(data);
    const auto start = Clock::now();
    // The slow task's files arrive first: the worst case for the normal task.
    if (slow_files) move_all(*slow_files, root / "slow-watch");
    move_all(photos, root / "watch");
    const auto rate = watch_outputs(out, files, start);
    const auto usage = child.stop();
    print_rate(label, rate, files, usage);
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "idle" && mode != "throughput" && mode != "fair") {
        std::fprintf(stderr, "usage: %s idle [SECONDS] | throughput FILES WORKERS | fair FILES [ROUNDS]\n", argv[0]);
        return 2;
    }
    TempRoot root;
    if (mode == "idle") {
        const fs::path data = root.path / "data";
        set_up(data, 2, {{"bench", root.path / "watch", root.path / "out", nullptr}});
        setenv("QUILL_MAT_DATA_DIR", data.c_str(), 1);
        auto channel = engine::exit_channel();
        std::optional<engine::ExitSender> exit(std::move(channel.sender));
        std::jthread runner = run_engine(data, channel.receiver);
        const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
        std::this_thread::sleep_for(std::chrono::seconds(std::max(1, seconds)));
        std::printf("idle engine: VmRSS %s, VmHWM %s\n", status_field("VmRSS:").c_str(), status_field("VmHWM:").c_str());
        exit.reset();
        return 0;
    }

    const int files = argc > 2 ? std::atoi(argv[2]) : 0;
    if (files <= 0) return 2;
    if (mode == "throughput") {
        const int workers = argc > 3 ? std::atoi(argv[3]) : 1;
        make_photos(root.path / "staging", files);
        const auto label = std::to_string(workers) + " worker(s)";
        run_phase(root.path / "run", workers, root.path / "staging", files, std::nullopt, label.c_str());
        return 0;
    }

    // fair: the two phases alternate for ROUNDS rounds, so that a change in the machine's load
    // falls on both alike; medians are printed.
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    std::vector<double> alone_rates;
    std::vector<double> beside_rates;
    for (int round = 0; round < rounds; ++round) {
        const fs::path dir = root.path / std::to_string(round);
        make_photos(dir / "staging-alone", files);
        fs::create_directories(dir / "staging-beside");
        for (const auto& entry : fs::directory_iterator(dir / "staging-alone")) {
            fs::copy_file(entry.path(), dir / "staging-beside" / entry.path().filename());
        }
        // Enough slow files that the slow task has some waiting for the whole run.
        fs::create_directories(dir / "slow-files");
        for (int i = 0; i < 200; ++i) std::ofstream(dir / "slow-files" / ("s" + std::to_string(i) + ".txt")) << i;
        const auto alone = [&] {
            return run_phase(dir / "alone", 2, dir / "staging-alone", files, std::nullopt,
                             "normal task alone, 2 workers");
        };
        const auto beside = [&] {
            return run_phase(dir / "beside", 4, dir / "staging-beside", files, dir / "slow-files",
                             "normal task beside the slow one, 4 workers");
        };
        if (round % 2 == 0) {
            alone_rates.push_back(alone().files_per_second);
            beside_rates.push_back(beside().files_per_second);
        } else {
            beside_rates.push_back(beside().files_per_second);
            alone_rates.push_back(alone().files_per_second);
        }
        std::fflush(stdout);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    const double a = median(alone_rates), b = median(beside_rates);
    std::printf("medians of %d rounds: alone at 2 workers %.1f files/s, beside the slow task at 4 workers %.1f "
                "files/s; beside / alone: %.2f\n",
                rounds, a, b, a > 0 ? b / a : 0.0);
    return 0;
}
