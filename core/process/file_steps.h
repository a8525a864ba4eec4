// A record of the steps one file is taking that have effects outside this process (outputs that
// got their final names, the move into the quarantine), kept in history.db beside the history
// until the file's history row is written. A process killed in between leaves its record behind,
// and the next start finishes the file from it: the source is archived and recorded instead of
// being saved a second time, and a source that was moved gets its history row.
//
// One FileSteps belongs to one call of the per-file processor; finish_interrupted may run on any
// thread while other processes and threads use the same database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/fileops.h"
#include "core/process/executor.h"
#include "core/process/history.h"
#include "core/tasks/tasks.h"

namespace quillmat::file_steps {

class FileSteps : public executor::Placements {
public:
    // `listed_folder` as for executor::RunContext.
    FileSteps(history::HistoryDb& db, const tasks::Task& task, const std::filesystem::path& source,
              std::uint64_t source_size, std::optional<fileops::FileId> listed_folder);
    FileSteps(const FileSteps&) = delete;
    FileSteps& operator=(const FileSteps&) = delete;

    void placing(const fileops::Dir& folder, fileops::FileId file) override;
    void placed(const std::filesystem::path& path, std::uint64_t size) override;
    // The source is about to be moved into quarantine for `error`.
    void quarantining(std::string_view error);
    // The file's history row is written (or nothing needs one): the record goes.
    void finished();

private:
    // Creates the record on the first step; false when the database refuses.
    bool ensure_record();

    history::HistoryDb& db_;
    const tasks::Task& task_;
    std::filesystem::path source_;
    std::uint64_t source_size_;
    std::optional<fileops::FileId> listed_folder_;
    std::optional<std::int64_t> id_;
};

// Finishes the files whose record a process that no longer runs left behind: archives a source
// whose outputs were placed, writes the missing history rows, and drops the records. Returns how
// many files it finished.
std::size_t finish_interrupted(history::HistoryDb& db);

}  // namespace quillmat::file_steps
