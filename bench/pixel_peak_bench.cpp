// Peak memory of eight workers over a folder of the largest images the decoder accepts, each
// worker running the executor as an engine worker does. Prints the pixel budget's own figures
// beside the process's peak resident size.
//
//   pixel_peak_bench [png16|jpeg] [files] [workers] [scale|webp]
//
// png16: 8192 x 8192 RGBA at 16 bits (exactly the 512 MiB decode limit, about 0.5 MB on disk);
// jpeg:  13000 x 13000 RGB (a few KB on disk, 507 MB decoded).
// scale: a scale to 64 pixels (decode and resize); webp: a convert to WebP (decode and encode).
#include <sys/resource.h>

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
    if (VIPS_INIT(argv[0]) != 0) return 1;

    std::string tmpl = (fs::temp_directory_path() / "birch-peak-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path root(tmpl);
    fs::create_directories(root / "w");
    const fs::path first = root / (kind == "jpeg" ? "w/0.jpg" : "w/0.png");
    if (kind == "jpeg") {
        vips::VImage::black(13000, 13000, vips::VImage::option()->set("bands", 3)).cast(VIPS_FORMAT_UCHAR)
            .jpegsave(first.c_str());
    } else {
        vips::VImage::black(8192, 8192, vips::VImage::option()->set("bands", 4))
            .cast(VIPS_FORMAT_USHORT)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16))
            .pngsave(first.c_str());
    }
    for (int i = 1; i < files; ++i) fs::copy_file(first, root / "w" / (std::to_string(i) + first.extension().string()));

    tasks::Task task;
    task.name = "peak";
    task.watch = root / "w";
    task.output = root / "o";
    const std::string body = op == "webp" ? "{ op = 'convert', format = 'webp', quality = 80 }"
                                          : "{ op = 'scale', max_edge = 64 }";
    auto script = script::compile_script("function on_file(f) return { " + body + " } end");
    if (!script) return 1;

    std::vector<fs::path> paths;
    for (const auto& e : fs::directory_iterator(root / "w")) paths.push_back(e.path());
    std::atomic<std::size_t> next{0};
    std::atomic<int> failed{0};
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
    std::printf("peak resident size: %.0f MB\n", usage.ru_maxrss * 1024.0 / MB);
    std::error_code ec;
    fs::remove_all(root, ec);
    return failed.load() == 0 ? 0 : 1;
}
