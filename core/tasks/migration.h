// Migration of a legacy task rule from the configuration file into a task folder: task.toml, a
// generated script.lua that reproduces the rule, and the guide. Existing folders are never touched.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/tasks/legacy_config.h"

namespace quillmat::tasks {

// One piece of a pending group of an `into` template: literal text, or the format of a date field
// ("%04d" or "%02d") whose argument sits in the group's argument list.
struct IntoPiece {
    std::string text;
    bool date = false;
};

// Turns the pending group into one Lua expression appended to `parts`, then empties the group
// and its arguments. An empty group adds nothing.
void into_to_lua(std::vector<IntoPiece>& group, std::vector<std::string>& args, std::vector<std::string>& parts);

// The script.lua text that reproduces the task's first rule, or the reason none can be written.
Result<std::string> legacy_script_text(const LegacyTask& task);

// Creates <data_dir>/tasks/<name> from the legacy task. On failure the error's message is the
// reason to report; whatever was written before the failure stays.
Status migrate_legacy_task(const LegacyTask& task, const std::filesystem::path& data_dir);

// "写入 script.lua 失败: {}" and "写入 AI_PROMPT.md 失败: {}" around a system error.
Error script_write_error(const Error& system_error);
Error prompt_write_error(const Error& system_error);

}  // namespace quillmat::tasks
