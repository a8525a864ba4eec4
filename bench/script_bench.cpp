// Cost of one script check and of one file through the default task script, each with a fresh
// sandbox as the engine builds them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/script/script.h"
#include "core/tasks/task_texts.h"

namespace script = quillmat::script;

namespace {

// A small file that is no image: the probe answers nil and the script skips it.
script::FileInfo small_text_file() {
    static const auto path = [] {
        auto p = std::filesystem::temp_directory_path() / "script_bench_notes.txt";
        std::ofstream(p) << "not an image";
        return p;
    }();
    return script::make_file_info(path, 12);
}

void BM_CompileDefaultScript(benchmark::State& state) {
    for (auto _ : state) {
        auto compiled = script::compile_script(quillmat::tasks::DEFAULT_SCRIPT);
        benchmark::DoNotOptimize(compiled);
    }
}
BENCHMARK(BM_CompileDefaultScript);

void BM_CallDefaultScriptOnFile(benchmark::State& state) {
    const script::CompiledScript compiled{std::string(quillmat::tasks::DEFAULT_SCRIPT)};
    const auto file = small_text_file();
    for (auto _ : state) {
        auto outcome = script::call_on_file(compiled, file);
        benchmark::DoNotOptimize(outcome);
    }
}
BENCHMARK(BM_CallDefaultScriptOnFile);

// The default script's answer without the probe: sandbox, call and the whole operation parser.
void BM_CallReturningOperations(benchmark::State& state) {
    const script::CompiledScript compiled{std::string(
        "function on_file(file)\n"
        "  local t = quillmat.now()\n"
        "  return {\n"
        "    { op = 'convert', format = 'webp', quality = 80, max_kb = 300 },\n"
        "    { op = 'save', dir = string.format('%04d/%02d', t.y, t.m) },\n"
        "  }\n"
        "end\n")};
    const auto file = small_text_file();
    for (auto _ : state) {
        auto outcome = script::call_on_file(compiled, file);
        benchmark::DoNotOptimize(outcome);
    }
}
BENCHMARK(BM_CallReturningOperations);

}  // namespace
BENCHMARK_MAIN();
