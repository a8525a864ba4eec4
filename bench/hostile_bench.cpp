// How long past the deadline each hostile script runs, one at a time so that the figure is the
// script's own and not that of its neighbours: run it pinned to busy cores to see a loaded machine,
//   taskset -c 0,1 sh -c 'while :; do :; done' & taskset -c 0,1 build/release/bench/hostile_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "core/script/script.h"
#include "tests/support/hostile_scripts.h"

namespace script = quillmat::script;

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    std::chrono::milliseconds longest{0};
    std::string longest_label;
    for (const auto& s : testsupport::hostile_scripts()) {
        if (!only.empty() && s.label.find(only) == std::string::npos) continue;
        const auto start = std::chrono::steady_clock::now();
        const auto checked = script::compile_script(s.source);
        const auto mid = std::chrono::steady_clock::now();
        const auto outcome = script::call_on_file(script::CompiledScript(s.source), script::FileInfo{});
        const auto end = std::chrono::steady_clock::now();
        const auto check_ms = std::chrono::duration_cast<std::chrono::milliseconds>(mid - start);
        const auto file_ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - mid);
        std::printf("check %5lld ms  file %5lld ms  %s\n", static_cast<long long>(check_ms.count()),
                    static_cast<long long>(file_ms.count()), s.label.c_str());
        std::fflush(stdout);
        for (const auto& [took, what] : {std::pair{check_ms, "check"}, std::pair{file_ms, "file"}}) {
            if (took > longest) {
                longest = took;
                longest_label = s.label + " (" + what + ")";
            }
        }
        (void)checked;
        (void)outcome;
    }
    std::printf("longest: %lld ms  %s (deadline %lld ms)\n", static_cast<long long>(longest.count()),
                longest_label.c_str(), static_cast<long long>(script::RUN_DEADLINE.count()));
    return 0;
}
