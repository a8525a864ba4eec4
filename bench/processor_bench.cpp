// One 12-megapixel JPEG through the whole per-file path with the default task script (probe,
// convert to WebP q80 capped at 300 KB, save by month), against the decode and encode alone.
// The difference is what the engine adds around the codecs: sandbox, probes, file writes,
// history row, archive move and log lines.
//
// BM_FourWorkers: files per second when four threads share one history, as the engine's workers
// do, over 1.4-megapixel JPEGs with the default script; with the per-file processor (which keeps
// the record of each file's steps in history.db), and with the same operations and history row
// but no record (argument 0). BM_FourWorkersSmallPictures: the same over pictures of a few KB.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <vips/vips8>

#include "core/process/history.h"
#include "core/base/logging.h"
#include "core/process/notifier.h"
#include "core/base/utf8.h"
#include "core/engine/processor.h"
#include "core/process/executor.h"
#include "core/process/file_steps.h"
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

// A photo-like JPEG of camera quality, 4000 x 3000 unless told: smooth gradients with grain of
// the given strength. Light grain fits the 300 KB cap at the first quality; heavy grain makes the
// encoder search down to its floor.
fs::path photo(int grain, int w = 4000, int h = 3000) {
    static BenchDir dir;
    static std::map<std::tuple<int, int, int>, fs::path> made;
    if (auto it = made.find({grain, w, h}); it != made.end()) return it->second;
    const fs::path path = [=] {
        if (VIPS_INIT("processor-bench") != 0) std::abort();
        vips::VImage xy = vips::VImage::xyz(w, h);
        vips::VImage x = xy.extract_band(0), y = xy.extract_band(1);
        vips::VImage noise = vips::VImage::gaussnoise(w, h, vips::VImage::option()->set("sigma", static_cast<double>(grain))->set("seed", 3));
        vips::VImage r = (x * (255.0 / w) + noise).cast(VIPS_FORMAT_UCHAR);
        vips::VImage g = (y * (255.0 / h) + noise).cast(VIPS_FORMAT_UCHAR);
        vips::VImage b = ((x + y) * (127.0 / (w + h)) + 64 + noise).cast(VIPS_FORMAT_UCHAR);
        vips::VImage img = r.bandjoin({g, b}).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        const fs::path p = dir.path / fmt::format("photo-{}-{}x{}.jpg", grain, w, h);
        img.jpegsave(p.string().c_str(), vips::VImage::option()->set("Q", 90));
        return p;
    }();
    made[{grain, w, h}] = path;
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

// The per-file processor's work without the record of the file's steps: the operations (save
// and archive) and the history row.
bool process_without_records(const quillmat::tasks::Task& task, const quillmat::script::CompiledScript& script,
                             const fs::path& src, quillmat::history::HistoryDb& db) {
    const auto size = fs::file_size(src);
    auto outcome = quillmat::executor::run_ops(task, script, quillmat::script::make_file_info(src, size), src, size);
    const auto* done = std::get_if<quillmat::executor::OpsDone>(&outcome);
    if (!done) return false;
    quillmat::history::insert(task, db, quillmat::utf8::path_text(done->source),
                              quillmat::utf8::path_text(done->result), size, done->result_size, "ok", "");
    return true;
}

// Files 0 .. files-1 done by four threads, each taking the next one free, as the engine's workers do.
void on_workers(int files, const std::function<void(int file)>& work) {
    std::atomic<int> next = 0;
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&] {
            for (int i; (i = next++) < files;) work(i);
        });
    }
}

// `FILES` pictures of `width` x `height` through four workers.
void four_workers(benchmark::State& state, int width, int height) {
    constexpr int FILES = 40;
    const bool records = state.range(0) != 0;
    BenchDir root;
    quillmat::logging::init(root.path / "data");
    auto db = quillmat::history::open(root.path / "data" / "history.db");
    auto script = quillmat::script::compile_script(quillmat::tasks::DEFAULT_SCRIPT);
    if (!db || !script) {
        state.SkipWithError("no history or script");
        return;
    }
    quillmat::tasks::Task task;
    task.name = "bench";
    task.watch = root.path / "watch";
    task.output = root.path / "out";
    quillmat::notifier::SilentNotifier silent;
    std::atomic<bool> failed = false;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(task.output);
        fs::remove_all(task.watch);
        fs::create_directories(task.watch);
        for (int i = 0; i < FILES; ++i) fs::copy_file(photo(10, width, height), task.watch / ("p" + std::to_string(i) + ".jpg"));
        state.ResumeTiming();
        on_workers(FILES, [&](int i) {
            const auto src = task.watch / ("p" + std::to_string(i) + ".jpg");
            const bool ok = records ? quillmat::processor::process_file(task, *script, src, *db, silent, false)
                                    : process_without_records(task, *script, src, *db);
            if (!ok) failed = true;
        });
    }
    if (failed) state.SkipWithError("a file was not processed");
    state.SetItemsProcessed(state.iterations() * FILES);
}

void BM_FourWorkers(benchmark::State& state) { four_workers(state, 1440, 960); }

// Pictures of a few KB, where what a file costs beside its codecs (the writes to the disk among
// it) weighs most.
void BM_FourWorkersSmallPictures(benchmark::State& state) { four_workers(state, 160, 120); }

// The record of steps alone, as four workers write it for files that each get one output: the
// record with its output, the end of the operations, the history row and the record's removal
// (argument 1), against the history row alone (argument 0). The difference per file is what the
// records add to the time the workers hold the history between them.
void BM_StepRecordsAlone(benchmark::State& state) {
    constexpr int FILES = 200;
    const bool records = state.range(0) != 0;
    BenchDir root;
    quillmat::logging::init(root.path / "data");
    auto db = quillmat::history::open(root.path / "data" / "history.db");
    auto out = quillmat::fileops::open_below(root.path, "", false);
    if (!db || !out) {
        state.SkipWithError("no history");
        return;
    }
    quillmat::tasks::Task task;
    task.name = "bench";
    task.watch = root.path / "watch";
    task.output = root.path;
    for (auto _ : state) {
        on_workers(FILES, [&](int i) {
            const auto src = task.watch / ("p" + std::to_string(i) + ".jpg");
            quillmat::file_steps::FileSteps steps(*db, task, src, 1000, std::nullopt);
            if (records) {
                steps.attempt();
                steps.placing(*out, "p" + std::to_string(i) + ".webp",
                              {{1, static_cast<ino_t>(i + 1)}, 1000, 1'000'000'000});
                steps.ended();
            }
            quillmat::history::insert(task, *db, src.string(), src.string() + ".webp", 1000, 100, "ok", "");
            steps.finished();
        });
    }
    state.SetItemsProcessed(state.iterations() * FILES);
}

// The argument is the grain strength of the photo.
BENCHMARK(BM_ProcessFileDefaultScript)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_ProcessFileWithoutCodecs)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_DecodeEncodeOnly)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
// The argument: 1 with the record of each file's steps, 0 without.
BENCHMARK(BM_FourWorkers)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FourWorkersSmallPictures)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_StepRecordsAlone)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
