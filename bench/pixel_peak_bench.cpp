// Peak memory of eight workers over a folder of the largest images the decoder accepts, each
// worker running the executor as an engine worker does. Prints the pixel budget's own figures
// beside the process's peak resident size.
//
//   pixel_peak_bench [png16|jpeg|photo] [files] [workers] [scale|webp|avif] [budget MiB]
//
// png16: 8192 x 8192 RGBA at 16 bits (exactly the 512 MiB decode limit, about 0.5 MB on disk);
// jpeg:  13000 x 13000 RGB (a few KB on disk, 507 MB decoded);
// photo: 6000 x 4000 RGB (24 MP) with gradients and grain, so the encoders have real work.
// scale: a scale to 64 pixels (decode and resize); webp / avif: a convert (decode and encode).
// budget: the image budget's size, as on a machine with four times that memory (default: this
// machine's quarter). The inputs are made before anything is measured; the resident size before
// the workers start is printed, so the workers' own peak is the difference.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <vips/vips8>

#include "core/process/executor.h"
#include "core/process/pixel_budget.h"
#include "core/script/script.h"
#include "core/tasks/tasks.h"

namespace fs = std::filesystem;
using namespace quillmat;

int main(int argc, char** argv) {
    const std::string kind = argc > 1 ? argv[1] : "png16";
    const int files = argc > 2 ? std::atoi(argv[2]) : 16;
    const int workers = argc > 3 ? std::atoi(argv[3]) : 8;
    const std::string op = argc > 4 ? argv[4] : "scale";
    if (argc > 5) pixel_budget::size_process_budget(std::strtoull(argv[5], nullptr, 10) * 1024 * 1024);

    std::string tmpl = (fs::temp_directory_path() / "birch-peak-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path root(tmpl);
    fs::create_directories(root / "w");
    const fs::path first = root / (kind == "png16" ? "w/0.png" : "w/0.jpg");
    // Made in a child, so that making it counts nowhere in this process's peak.
    const pid_t maker = ::fork();
    if (maker < 0) return 1;
    if (maker > 0) {
        int status = 0;
        ::waitpid(maker, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    } else if (VIPS_INIT(argv[0]) != 0) {
        ::_exit(1);
    } else if (kind == "photo") {
        const auto xy = vips::VImage::xyz(6000, 4000);
        const auto x = xy.extract_band(0), y = xy.extract_band(1);
        const auto grain = vips::VImage::gaussnoise(6000, 4000, vips::VImage::option()->set("sigma", 12.0));
        vips::VImage::bandjoin({x / 6000.0 * 255.0, y / 4000.0 * 255.0, (x + y) / 10000.0 * 255.0})
            .add(grain)
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
            .jpegsave(first.c_str(), vips::VImage::option()->set("Q", 90));
    } else if (kind == "jpeg") {
        vips::VImage::black(13000, 13000, vips::VImage::option()->set("bands", 3)).cast(VIPS_FORMAT_UCHAR)
            .jpegsave(first.c_str());
    } else {
        vips::VImage::black(8192, 8192, vips::VImage::option()->set("bands", 4))
            .cast(VIPS_FORMAT_USHORT)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16))
            .pngsave(first.c_str());
    }
    if (maker == 0) ::_exit(0);
    if (VIPS_INIT(argv[0]) != 0) return 1;
    for (int i = 1; i < files; ++i) fs::copy_file(first, root / "w" / (std::to_string(i) + first.extension().string()));

    tasks::Task task;
    task.name = "peak";
    task.watch = root / "w";
    task.output = root / "o";
    const std::string body = op == "webp"   ? "{ op = 'convert', format = 'webp', quality = 80 }"
                             : op == "avif" ? "{ op = 'convert', format = 'avif', quality = 70 }"
                                            : "{ op = 'scale', max_edge = 64 }";
    auto script = script::compile_script("function on_file(f) return { " + body + " } end");
    if (!script) return 1;

    std::vector<fs::path> paths;
    for (const auto& e : fs::directory_iterator(root / "w")) paths.push_back(e.path());
    std::atomic<std::size_t> next{0};
    std::atomic<int> failed{0};
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto t0 = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> pool;
        for (int w = 0; w < workers; ++w) {
            pool.emplace_back([&] {
                for (auto i = next++; i < paths.size(); i = next++) {
                    const auto size = fs::file_size(paths[i]);
                    auto outcome =
                        executor::run_ops(task, *script, script::make_file_info(paths[i], size), paths[i], size);
                    if (std::holds_alternative<Error>(outcome)) {
                        std::fprintf(stderr, "%s\n", std::get<Error>(outcome).chain().c_str());
                        ++failed;
                    }
                }
            });
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto stats = pixel_budget::process_budget().stats();
    constexpr double MB = 1000.0 * 1000.0;
    std::printf("%s x %d, %s, %d workers: %.1f s, %d failed\n", kind.c_str(), files, op.c_str(), workers, secs,
                failed.load());
    std::printf("pixel budget: capacity %.0f MB, most held at once %.0f MB, %llu reservations\n",
                stats.capacity / MB, stats.peak / MB, static_cast<unsigned long long>(stats.reservations));
    std::printf("peak resident size: %.0f MB (%.0f MB before the workers started)\n", usage.ru_maxrss * 1024.0 / MB,
                before.ru_maxrss * 1024.0 / MB);
    std::error_code ec;
    fs::remove_all(root, ec);
    return failed.load() == 0 ? 0 : 1;
}
