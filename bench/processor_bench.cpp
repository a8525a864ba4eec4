// One 12-megapixel JPEG through the whole per-file path with the default task script (probe,
// convert to WebP q80 capped at 300 KB, save by month), against the decode and encode alone.
// The difference is what the engine adds around the codecs: sandbox, probes, file writes,
// history row, archive move and log lines.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <vips/vips8>

#include "core/process/history.h"
#include "core/base/logging.h"
#include "core/process/notifier.h"
#include "core/engine/processor.h"
#include "core/script/script.h"
#include "core/tasks/task_texts.h"
#include "imaging/probe.h"
#include "imaging/transcode.h"

namespace {

namespace fs = std::filesystem;

struct BenchDir {
    BenchDir() {
        std::string tmpl = (fs::temp_directory_path() / "birch-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        path = tmpl;
    }
    ~BenchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// A 4000 x 3000 photo-like JPEG of camera quality: smooth gradients with grain of the given
// strength. Light grain fits the 300 KB cap at the first quality; heavy grain makes the encoder
// search down to its floor.
fs::path photo(int grain) {
    static BenchDir dir;
    static std::map<int, fs::path> made;
    if (auto it = made.find(grain); it != made.end()) return it->second;
    const fs::path path = [grain] {
        if (VIPS_INIT("processor-bench") != 0) std::abort();
        const int w = 4000, h = 3000;
        vips::VImage xy = vips::VImage::xyz(w, h);
        vips::VImage x = xy.extract_band(0), y = xy.extract_band(1);
        vips::VImage noise = vips::VImage::gaussnoise(w, h, vips::VImage::option()->set("sigma", static_cast<double>(grain))->set("seed", 3));
        vips::VImage r = (x * (255.0 / w) + noise).cast(VIPS_FORMAT_UCHAR);
        vips::VImage g = (y * (255.0 / h) + noise).cast(VIPS_FORMAT_UCHAR);
        vips::VImage b = ((x + y) * (127.0 / (w + h)) + 64 + noise).cast(VIPS_FORMAT_UCHAR);
        vips::VImage img = r.bandjoin({g, b}).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        const fs::path p = dir.path / ("photo-" + std::to_string(grain) + ".jpg");
        img.jpegsave(p.string().c_str(), vips::VImage::option()->set("Q", 90));
        return p;
    }();
    made[grain] = path;
    return path;
}

// The default script, or the same script without its convert: everything around the codecs
// (sandbox, probe, a save that copies the whole JPEG, history row, archive move, log lines).
constexpr std::string_view WITHOUT_CONVERT = R"(
function on_file(file)
  local m = quillmat.probe(file.path)
  if m == nil then return nil end
  return { { op = "save", dir = string.format("%04d/%02d", m.date.y, m.date.m) } }
end
)";

void run_process_file(benchmark::State& state, std::string_view source) {
    BenchDir root;
    quillmat::logging::init(root.path / "data");
    auto db = quillmat::history::open(root.path / "data" / "history.db");
    if (!db) {
        state.SkipWithError(db.error().chain().c_str());
        return;
    }
    auto script = quillmat::script::compile_script(source);
    if (!script) {
        state.SkipWithError(script.error().chain().c_str());
        return;
    }
    quillmat::tasks::Task task;
    task.name = "bench";
    task.watch = root.path / "watch";
    task.output = root.path / "out";
    fs::create_directories(task.watch);
    quillmat::notifier::SilentNotifier silent;
    const auto src = task.watch / "IMG_0001.jpg";

    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(task.output);
        fs::remove_all(task.watch / "_originals");
        fs::copy_file(photo(static_cast<int>(state.range(0))), src, fs::copy_options::overwrite_existing);
        state.ResumeTiming();
        if (!quillmat::processor::process_file(task, *script, src, *db, silent, false)) {
            state.SkipWithError("the file was not processed");
            return;
        }
    }
}

void BM_ProcessFileDefaultScript(benchmark::State& state) { run_process_file(state, quillmat::tasks::DEFAULT_SCRIPT); }

void BM_ProcessFileWithoutCodecs(benchmark::State& state) { run_process_file(state, WITHOUT_CONVERT); }

void BM_DecodeEncodeOnly(benchmark::State& state) {
    const auto src = photo(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto image = quillmat::transcode::decode_image(src, 1);
        if (!image) {
            state.SkipWithError(image.error().chain().c_str());
            return;
        }
        auto encoded = quillmat::transcode::encode_image(*image, quillmat::transcode::OutputFormat::Webp, 80, 300);
        if (!encoded) {
            state.SkipWithError(encoded.error().chain().c_str());
            return;
        }
        benchmark::DoNotOptimize(encoded->bytes.data());
        state.counters["quality"] = encoded->quality;
        state.counters["kb"] = static_cast<double>(encoded->bytes.size()) / 1024.0;
    }
}

// The argument is the grain strength of the photo.
BENCHMARK(BM_ProcessFileDefaultScript)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_ProcessFileWithoutCodecs)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_DecodeEncodeOnly)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
