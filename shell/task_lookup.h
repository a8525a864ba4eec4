// Finding a task folder by name and reading its script and guide, for the command bodies that
// take a task name. Errors are the user's texts: the name check's message, "任务不存在: {}" or the
// read failure.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace quillmat::shell {

// <data_dir>/tasks/<name>, which must exist and be a folder (links followed). The name is used
// exactly as received.
Result<std::filesystem::path> task_dir(const std::filesystem::path& data_dir, std::string_view name);

// The task's script.lua as UTF-8 text.
Result<std::string> read_task_script(const std::filesystem::path& data_dir, std::string_view name);

// The task's AI_PROMPT.md, or the built-in Chinese guide when that file cannot be read; fails only
// when the task itself cannot be found.
Result<std::string> read_ai_prompt(const std::filesystem::path& data_dir, std::string_view name);

}  // namespace quillmat::shell
