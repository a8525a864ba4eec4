// The task store: one folder per task below <data>/tasks, holding task.toml, script.lua and
// AI_PROMPT.md. Nothing is cached; every call reads the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace quillmat::tasks {

// The contents of task.toml, written in this key order (notify only when set).
struct TaskConfig {
    std::filesystem::path watch;
    std::filesystem::path output;
    bool enabled = true;
    std::optional<bool> notify;
    bool recursive = false;
};

struct Task {
    std::string name;
    std::filesystem::path watch;
    std::filesystem::path output;
    std::filesystem::path dir;
    bool enabled = true;
    bool recursive = false;
    std::optional<bool> notify;
};

struct LoadedTasks {
    std::vector<Task> tasks;
    std::vector<std::string> errors;
};

// Every task folder below <data_dir>/tasks, sorted by path. Never fails: a broken folder
// becomes an error text and the others still load.
LoadedTasks load_tasks(const std::filesystem::path& data_dir);

Result<Task> load_task(const std::filesystem::path& task_dir);

Result<TaskConfig> parse_task_config(std::string_view toml_text);

// The next entry of an open listing as a full path; none at the end.
std::optional<std::filesystem::path> next_entry_path(std::filesystem::directory_iterator& it);

Status validate_task_name(std::string_view name);

// Creates <data_dir>/tasks/<name> with task.toml, the default script and the Chinese guide.
Result<std::filesystem::path> create_task_dir(const std::filesystem::path& data_dir, std::string_view name,
                                              const std::filesystem::path& watch,
                                              const std::filesystem::path& output);

// The text written to task.toml; an error when a path is not valid UTF-8.
Result<std::string> task_toml_text(const TaskConfig& config);

// Replaces task.toml in one step (temporary file, then rename).
Status write_task_toml(const std::filesystem::path& task_dir, const TaskConfig& config);

// Writes the Chinese guide to `path` (create or truncate).
Status write_ai_prompt(const std::filesystem::path& path);

// Writes `text` to `path` in place (create or truncate).
Status write_text_file(const std::filesystem::path& path, std::string_view text);

}  // namespace quillmat::tasks
