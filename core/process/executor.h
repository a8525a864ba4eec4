// Carries out one file's operations (convert, scale, save) on a current buffer and archives the
// source once the buffer has moved away from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/base/error.h"
#include "core/script/script.h"
#include "core/tasks/tasks.h"

namespace quillmat::executor {

struct OpsSkipped {};

struct OpsDone {
    std::filesystem::path source;
    std::filesystem::path result;
    std::optional<std::string> note;  // set when a convert had to lower its quality
    std::uint64_t result_size = 0;
};

using OpsOutcome = std::variant<OpsSkipped, Error, OpsDone>;

// Never throws: every failure is the Error alternative. A failed run removes the unsaved
// intermediate files it wrote and leaves the source in place.
OpsOutcome run_ops(const tasks::Task& task, const script::CompiledScript& script, const script::FileInfo& file,
                   const std::filesystem::path& source, std::uint64_t source_size);

}  // namespace quillmat::executor
