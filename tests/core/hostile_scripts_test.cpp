// The table of hostile scripts through the check and through a file run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "core/script/script.h"
#include "tests/support/hostile_scripts.h"

namespace script = quillmat::script;
using namespace std::chrono_literals;

namespace {

// Flattens the check to one string: "ok" when the source compiles, otherwise the error's whole
// chain, so an expected text can match a cause as well as the outermost message.
std::string check_error(const std::string& source) {
    auto r = script::compile_script(source);
    return r ? "ok" : r.error().chain();
}

// Builds the CompiledScript straight from the source, not through compile_script, so even a script
// that the check refuses is still run here. The "error: " prefix keeps a failure apart from the
// two ordinary outcomes.
std::string file_outcome(const std::string& source) {
    const auto outcome = script::call_on_file(script::CompiledScript(source), script::FileInfo{});
    if (const auto* e = std::get_if<quillmat::Error>(&outcome)) return "error: " + e->chain();
    return std::holds_alternative<script::Skip>(outcome) ? "skip" : "operations";
}

}  // namespace

// Each must end as an ordinary failure; the durations are printed for the record.
TEST(ScriptSandbox, HostileScriptsEndAtTheirDeadline) {
    const auto scripts = testsupport::hostile_scripts();
    // An empty check_error in the table means the script must pass the check, so its expected
    // result is "ok".
    const auto checks = testsupport::run_all<std::string>(
        scripts, [](const testsupport::HostileScript& s) { return check_error(s.source); },
        [](const testsupport::HostileScript& s) { return s.check_error.empty() ? "ok" : s.check_error; });
    const auto files = testsupport::run_all<std::string>(
        scripts, [](const testsupport::HostileScript& s) { return file_outcome(s.source); },
        [](const testsupport::HostileScript& s) { return s.file_error; });
    std::chrono::milliseconds longest{0};
    // Both result lists are read by the index of the script, so they must keep the table's order
    // and length.
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        const auto& s = scripts[i];
        const auto& [checked, check_took] = checks[i];
        const auto& [ran, run_took] = files[i];
        if (s.check_error.empty()) {
            EXPECT_EQ(checked, "ok") << s.label;
        } else {
            EXPECT_TRUE(testsupport::contains_any(checked, s.check_error)) << s.label << ": " << checked;
        }
        // Unlike the check, the file run has no branch for an empty expectation: file_error is
        // matched for every script.
        EXPECT_TRUE(testsupport::contains_any(ran, s.file_error)) << s.label << ": " << ran;
        // Far above the deadline, far below the minutes these took before they had one.
        EXPECT_LT(check_took, 30s) << s.label;
        EXPECT_LT(run_took, 30s) << s.label;
        longest = std::max({longest, check_took, run_took});
        std::cout << "[ hostile ] check " << check_took.count() << " ms, file " << run_took.count() << " ms  "
                  << s.label << '\n';
    }
    std::cout << "[ hostile ] longest: " << longest.count() << " ms\n";
}
