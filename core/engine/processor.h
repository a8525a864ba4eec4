// One file of one task from "stable" to its recorded end: script, operations with one retry,
// quarantine, history row, notification and log lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/base/fileops.h"
#include "core/process/history.h"
#include "core/engine/job_queue.h"
#include "core/process/notifier.h"
#include "core/script/script.h"
#include "core/tasks/tasks.h"

namespace quillmat::processor {

// True when the file was processed (done or failed, with a history row); false when ignored.
// `listed_folder` is the folder run now's listing found the file in; without it the file was seen
// through a watch and is moved only through folders below the watch folder that are no links.
bool process_file(const tasks::Task& task, const script::CompiledScript& script, const std::filesystem::path& path,
                  history::HistoryDb& history, notifier::Notifier& notifier, bool notify_default,
                  std::optional<fileops::FileId> listed_folder = std::nullopt);

// A worker's body: runs jobs until the queue is closed and empty.
void worker_loop(std::shared_ptr<engine::JobQueue> jobs, std::shared_ptr<history::HistoryDb> history,
                 std::unique_ptr<notifier::Notifier> notifier, bool notify_default);

// "{source} -> {result} (saved {n} KB)": the bytes saved, in whole KB, 0 when the result grew.
std::string done_body(const std::filesystem::path& source, const std::filesystem::path& result,
                      std::uint64_t source_size, std::uint64_t result_size);

// "{second:#} (first error: {first:#})", with no causes of its own.
Error retry_error(const Error& first, const Error& second);

}  // namespace quillmat::processor
