// A record of the steps one file is taking that have effects outside this process (outputs about
// to take their final names, placeholders holding a name, the end of the script's operations, the
// move into the quarantine), kept in history.db beside the history until the file's history row is
// written, and dropped in the row's own transaction. A process that ends in between (killed, or
// stopped while the row waits for disk space) leaves its record behind, and the next start
// finishes the file from it: a file whose operations all ended is archived and recorded instead of
// being saved a second time; one that stopped half way loses the outputs it had placed and goes
// through again from its source; a source that was moved into the quarantine gets its history row.
//
// One FileSteps belongs to one call of the per-file processor; finish_interrupted may run on any
// thread while other processes and threads use the same database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/fileops.h"
#include "core/process/executor.h"
#include "core/process/history.h"
#include "core/tasks/tasks.h"

struct sqlite3;

namespace quillmat::file_steps {

class FileSteps : public executor::Placements {
public:
    // `listed_folder` as for executor::RunContext.
    FileSteps(history::HistoryDb& db, const tasks::Task& task, const std::filesystem::path& source,
              std::uint64_t source_size, std::optional<fileops::FileId> listed_folder);
    FileSteps(const FileSteps&) = delete;
    FileSteps& operator=(const FileSteps&) = delete;

    void attempt() override;
    void placing(const fileops::Dir& folder, const std::string& name, const fileops::FilePin& file) override;
    void holding(const fileops::Dir& folder, const std::string& name, const fileops::FilePin& file) override;
    // True once the record says the attempt ended, and when no record is needed because nothing
    // was noted; false when the write was refused, or when no record exists though a step could
    // not be noted (an output may be out there that nothing would undo or finish).
    bool ended() override;
    // The source is about to be moved into quarantine for `error`.
    void quarantining(std::string_view error);
    // For the file's history row (history::insert): the record goes in the row's transaction, and
    // stays on disk while the row waits for space, so the next start can write the row if this
    // process ends first. Afterwards this object has no record.
    history::WithRow with_row();
    // Nothing needs a history row: the record goes.
    void finished();

private:
    // Notes one file the attempt put in `folder`; creates the record with the first one.
    void note_file(const fileops::Dir& folder, bool placeholder, const std::string& name, const fileops::FilePin& file);
    // Creates the record inside the caller's transaction on `conn`; returns the error text.
    std::string create_record(sqlite3* conn, std::int64_t& id);
    // Writes `step` (which returns an error text, empty on success) for the record `id`, in one
    // transaction with the record's creation when it has none yet.
    void write_step(const std::function<std::string(sqlite3* conn, std::int64_t id)>& step);

    history::HistoryDb& db_;
    const tasks::Task& task_;
    std::filesystem::path source_;
    std::uint64_t source_size_;
    std::optional<fileops::FileId> listed_folder_;
    std::optional<std::int64_t> id_;
    std::int64_t attempt_ = 0;
    bool step_lost_ = false;  // a step's write was refused
};

// A file that nothing makes unless it is handed to its task: a source whose half-done run was
// undone, or a file found at an interrupted source's place that is not the one the run started
// on (`changed`: the source written since, or another file put there while no process watched).
struct Again {
    std::string task;
    std::filesystem::path watch;  // the task's watch folder when the run began
    std::filesystem::path source;
    bool changed = false;
};

struct Recovered {
    std::size_t finished = 0;  // records settled
    std::vector<Again> again;
};

// Finishes the files whose record a process that no longer runs left behind, and drops the
// records; with `only_task`, only the records of that task. Files, outputs and placeholders are
// touched only when they are still what the record pinned (id, size, modification time, name);
// another file that was given the same id since is left alone. A run ended only when its record
// says so: the outputs of any other run are removed whatever became of its source, the archive
// included, where another task watching the folder or the user may have put it (a run that could
// not record its end keeps its source in place, see executor::Placements::ended).
Recovered finish_interrupted(history::HistoryDb& db, std::optional<std::string_view> only_task = std::nullopt);

// True when a process that still runs (this one included) or one of another machine has a record
// for `source`: that process is in the middle of the file, and nobody else may start on it.
bool in_hand(history::HistoryDb& db, const std::filesystem::path& source);

}  // namespace quillmat::file_steps
