// Run now: every file already in a task's watch folder through the per-file processor, silently,
// without the engine and without its lock.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>

#include "core/base/error.h"
#include "core/tasks/tasks.h"

namespace quillmat::engine {

// The number of files processed (failed ones included, skipped ones not). A stop request ends
// the run before the next file; the files done so far are counted.
Result<std::uint64_t> run_task_now_blocking(std::string_view name, std::stop_token stop = {});

Error script_read_error(const tasks::Task& task, const Error& read_error);
Error script_compile_error(std::string_view task_name, const Error& check_error);

}  // namespace quillmat::engine
