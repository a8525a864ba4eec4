// Carries out one file's operations (convert, scale, save) on a current buffer and archives the
// source once the buffer has moved away from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/base/error.h"
#include "core/base/fileops.h"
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

// Hears how far a run at a file got, so that a process killed in between can tell afterwards
// what it had already placed and whether the file was done.
class Placements {
public:
    virtual ~Placements() = default;
    // A run begins: what follows belongs to it, not to an earlier attempt at the file.
    virtual void attempt() = 0;
    // An output `file`, complete, is about to take `name` (or a numbered variant of it) in
    // `folder` (never the archive).
    virtual void placing(const fileops::Dir& folder, const std::string& name, const fileops::FilePin& file) = 0;
    // An empty file holds a name (an output's, or the source's in a reserved folder) until the
    // file is renamed over it (see fileops::ClaimSteps).
    virtual void holding(const fileops::Dir& folder, const std::string& name, const fileops::FilePin& file) = 0;
    // Every operation the script asked for is carried out; only the archive is left. Returns
    // whether the end is on record, so that a process dying from here on leaves the file done.
    // When it is not, the source stays where it is: archived, it would look to the next start like
    // a source taken away half done, and the finished outputs would go without a row.
    virtual bool ended() = 0;
};

struct RunContext {
    // The folder run now's listing found the source in. Without it the source was seen through a
    // watch, and its folder is reached below the watch folder without following links.
    std::optional<fileops::FileId> listed_folder;
    Placements* placements = nullptr;
};

// Never throws: every failure is the Error alternative. A failed run removes the unsaved
// intermediate files it wrote and leaves the source in place; so does a run whose end
// `context.placements` could not record, which is done all the same.
OpsOutcome run_ops(const tasks::Task& task, const script::CompiledScript& script, const script::FileInfo& file,
                   const std::filesystem::path& source, std::uint64_t source_size, const RunContext& context = {});

// Moves the source into the reserved folder `reserved_name` of the task's watch folder (archive or
// quarantine), reaching its folder as `listed_folder` says (see RunContext): a folder swapped for
// a link since the file was seen makes the move fail instead of taking a file from elsewhere.
// `placements`, when given, hears of a placeholder that holds the source's new name.
Result<std::filesystem::path> move_source(const tasks::Task& task, const std::filesystem::path& source,
                                          const std::optional<fileops::FileId>& listed_folder,
                                          std::string_view reserved_name, Placements* placements = nullptr);

}  // namespace quillmat::executor
