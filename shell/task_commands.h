// The commands through which the Tasks view and the script editor read and change task folders:
// listing (with each script's check result), creating (blank or from a template), removing,
// switching, and reading and saving the script and the guide. Each body works on the data
// folder's task folders directly; a running engine picks the changes up through its own watch.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/asset_scope.h"
#include "core/base/error.h"
#include "shell/commands.h"

namespace quillmat::shell {

// Lets the pages load images below the task's watch and output folders. Empty texts are skipped;
// so is anything the scope cannot take (a relative path). Grants are never withdrawn.
void allow_task_dirs(config::AssetScope* scope, std::string_view watch, std::string_view output);

// How many task scripts list_tasks checks at once: each check may run to the script deadline,
// and the page waits for the whole list.
inline constexpr std::size_t PARALLEL_SCRIPT_CHECKS = 4;

// The first line of the script check's error for a task folder, or "ok".
std::string script_status(const std::filesystem::path& task_folder);

// `check` of every folder, in their order, run on up to PARALLEL_SCRIPT_CHECKS threads (the
// calling one among them); returns once all are done. An exception becomes that folder's text.
std::vector<std::string> script_statuses(
    const std::vector<std::filesystem::path>& task_folders,
    const std::function<std::string(const std::filesystem::path&)>& check = script_status);

// TaskSummary records (name, watch, output, enabled, recursive, script_status) in folder order;
// task folders that fail to load are left out.
nlohmann::ordered_json list_tasks(const std::filesystem::path& data_dir, config::AssetScope* scope);

// The new task folder's path as text.
Result<std::string> create_task(const std::filesystem::path& data_dir, std::string_view name,
                                std::string_view watch, std::string_view output, config::AssetScope* scope);
Status remove_task(const std::filesystem::path& data_dir, std::string_view name);
// Checks the script before anything reaches the disk.
Status save_script(const std::filesystem::path& data_dir, std::string_view name, std::string_view source);
Status set_task_enabled(const std::filesystem::path& data_dir, std::string_view name, bool enabled);
Status set_task_recursive(const std::filesystem::path& data_dir, std::string_view name, bool recursive);

// The text up to the first line feed, without a carriage return just before it.
std::string first_line(std::string_view text);

// list_tasks, create_task, create_task_from_template, list_templates, remove_task,
// set_task_enabled, set_task_recursive, get_script, save_script and get_ai_prompt.
void register_task_commands(CommandTable& table);

}  // namespace quillmat::shell
