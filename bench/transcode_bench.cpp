// Timings of the image path on one 12-megapixel photo: probe, decode + WebP q80 through our
// functions, the same job done by libvips alone (what `vips copy in.jpg out.webp[Q=80]` runs),
// and AVIF q70. Run with --peak-memory for the peak resident size of one convert instead.
//
// libvips runs on one thread (VIPS_CONCURRENCY=1) unless the environment says otherwise.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "imaging/probe.h"
#include "imaging/transcode.h"

namespace fs = std::filesystem;
namespace transcode = quillmat::transcode;

namespace {

fs::path photo_path() {
    // BENCH_PHOTO names the picture to measure. photo() draws its own picture at that path if
    // nothing exists there yet.
    if (const char* given = std::getenv("BENCH_PHOTO")) return given;
    return fs::temp_directory_path() / "birch-bench-photo-4000x3000.jpg";
}

// A 4000 x 3000 photo-like JPEG (gradients and grain), made once and kept in the temp folder.
const fs::path& photo() {
    // The static runs this block on the first call only. main makes that call before any benchmark
    // starts, so drawing the picture is never timed. It needs VIPS_INIT to have run.
    static const fs::path path = [] {
        const fs::path p = photo_path();
        // An existing file is taken as it is, so a change to the recipe below shows only after the
        // old file is deleted.
        if (!fs::exists(p)) {
            const int w = 4000, h = 3000;
            vips::VImage xy = vips::VImage::xyz(w, h);
            vips::VImage x = xy.extract_band(0), y = xy.extract_band(1);
            vips::VImage grain = vips::VImage::gaussnoise(w, h, vips::VImage::option()->set("sigma", 12.0));
            // The wave swings between -40 and 40 and has opposite signs in red and green. The
            // casts below clip whatever leaves 0 to 255.
            vips::VImage wave = ((x / 97.0).sin() + (y / 61.0).cos()) * 20.0;
            vips::VImage r = (x * (255.0 / w) + grain + wave).cast(VIPS_FORMAT_UCHAR);
            vips::VImage g = (y * (255.0 / h) + grain - wave).cast(VIPS_FORMAT_UCHAR);
            // Without grain, blue runs from 30 at the top left to about 230 at the bottom right:
            // 6998 * 200 / 7000 + 30.
            vips::VImage b = ((x + y) * (200.0 / (w + h)) + 30 + grain).cast(VIPS_FORMAT_UCHAR);
            vips::VImage::bandjoin({r, g, b})
                .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
                .jpegsave(p.c_str(), vips::VImage::option()->set("Q", 90));
        }
        return p;
    }();
    return path;
}

void BM_Probe(benchmark::State& state) {
    for (auto _ : state) {
        auto meta = transcode::probe_image(photo());
        if (!meta) state.SkipWithError(meta.error().chain().c_str());
        benchmark::DoNotOptimize(meta);
    }
}

void BM_Decode(benchmark::State& state) {
    for (auto _ : state) {
        auto img = transcode::decode_image(photo(), 1);
        if (!img) state.SkipWithError(img.error().chain().c_str());
        benchmark::DoNotOptimize(img);
    }
}

// A phone photo taken upright: EXIF orientation 6 turns rows into columns while decoding.
void BM_DecodeTurned(benchmark::State& state) {
    for (auto _ : state) {
        // Same picture as BM_Decode with only the orientation argument changed, so the gap between
        // the two is the cost of turning.
        auto img = transcode::decode_image(photo(), 6);
        if (!img) state.SkipWithError(img.error().chain().c_str());
        benchmark::DoNotOptimize(img);
    }
}

void BM_DecodeEncodeWebp80(benchmark::State& state) {
    for (auto _ : state) {
        auto img = transcode::decode_image(photo(), 1);
        // nullopt sets no size cap, unlike the 300 KB in the processor benchmark.
        auto out = transcode::encode_image(*img, transcode::OutputFormat::Webp, 80, std::nullopt);
        if (!out) state.SkipWithError(out.error().chain().c_str());
        state.counters["bytes"] = static_cast<double>(out->bytes.size());
    }
}

// What `vips copy photo.jpg out.webp[Q=80]` does: stream the JPEG through webpsave.
void BM_VipsCopyWebp80(benchmark::State& state) {
    for (auto _ : state) {
        // Opening reads little more than the header. The pixels are decoded as webpsave_buffer
        // pulls them, so the next call pays for both decode and encode.
        vips::VImage in = vips::VImage::new_from_file(photo().c_str(),
                                                      vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        VipsBlob* blob = nullptr;
        in.webpsave_buffer(vips::VImage::option()->set("Q", 80)->set("buffer", &blob));
        state.counters["bytes"] = static_cast<double>(blob->area.length);
        // The caller owns the returned blob, so each round must release it, after its length is
        // read.
        vips_area_unref(&blob->area);
    }
}

void BM_EncodeAvif70(benchmark::State& state) {
    // Decoded once outside the loop, so only the encode is timed.
    auto img = transcode::decode_image(photo(), 1);
    for (auto _ : state) {
        auto out = transcode::encode_image(*img, transcode::OutputFormat::Avif, 70, std::nullopt);
        if (!out) state.SkipWithError(out.error().chain().c_str());
        state.counters["bytes"] = static_cast<double>(out->bytes.size());
    }
}

BENCHMARK(BM_Probe)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeTurned)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeEncodeWebp80)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_VipsCopyWebp80)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_EncodeAvif70)->Unit(benchmark::kMillisecond)->Iterations(1);

long peak_kib() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // On Linux this is in KiB and is a high-water mark: it never falls when memory is freed.
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    // The final 0 keeps a value already set in the environment. This must precede VIPS_INIT, since
    // libvips takes its thread count from the variable.
    setenv("VIPS_CONCURRENCY", "1", 0);
    if (VIPS_INIT(argv[0]) != 0) return 1;
    photo();
    // Recognised only as the first argument, and handled before the benchmark library parses the
    // command line.
    if (argc > 1 && std::strcmp(argv[1], "--peak-memory") == 0) {
        const long before = peak_kib();
        auto meta = transcode::probe_image(photo());
        auto img = transcode::decode_image(photo(), meta->orientation);
        auto out = transcode::encode_image(*img, transcode::OutputFormat::Webp, 80, std::nullopt);
        // Four bytes a pixel: 4000 x 3000 gives 48,000,000 bytes, printed as 45.8 MiB.
        const double rgba = 4.0 * img->width() * img->height();
        const long after = peak_kib();
        // Peaks are in KiB and rgba in bytes, hence the factor 1024 in the ratios: a peak of
        // 93,750 KiB is 96,000,000 bytes, or 2.00 times the 48,000,000 of the picture.
        std::printf("decoded RGBA size: %.1f MiB\npeak resident: %.1f MiB (%.1f MiB before the convert)\n"
                    "peak / RGBA: %.2f, growth / RGBA: %.2f, output %zu bytes\n",
                    rgba / 1048576, after / 1024.0, before / 1024.0, after * 1024.0 / rgba,
                    (after - before) * 1024.0 / rgba, out->bytes.size());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
