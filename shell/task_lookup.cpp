/*
 * Turns a task name into its folder and reads the script or the guide from it; both readers go
 * through task_dir, so a bad name or a missing task gives the same error before either file is
 * opened.
 */
#include "shell/task_lookup.h"

#include <system_error>

#include "core/tasks/task_texts.h"
#include "core/tasks/tasks.h"
#include "core/base/text_file.h"

namespace quillmat::shell {

namespace fs = std::filesystem;

Result<fs::path> task_dir(const fs::path& data_dir, std::string_view name) {
    // The name is checked before it joins the path, because operator/ drops everything on its left
    // when the right side is absolute.
    if (auto ok = tasks::validate_task_name(name); !ok) return Error(ok.error().message());
    const std::string text(name);
    const auto dir = data_dir / "tasks" / fs::path(text);
    std::error_code ec;
    // A missing path, a plain file and a path that cannot be examined all end in the same error;
    // ec keeps status from throwing.
    if (!fs::is_directory(fs::status(dir, ec))) return Error("任务不存在: " + text);
    return dir;
}

Result<std::string> read_task_script(const fs::path& data_dir, std::string_view name) {
    auto dir = task_dir(data_dir, name);
    if (!dir) return std::move(dir).error();
    auto text = read_text_file(*dir / "script.lua");
    if (!text) return Error("读取 script.lua 失败: " + text.error().chain());
    return text;
}

Result<std::string> read_ai_prompt(const fs::path& data_dir, std::string_view name) {
    auto dir = task_dir(data_dir, name);
    if (!dir) return std::move(dir).error();
    auto text = read_text_file(*dir / "AI_PROMPT.md");
    if (!text) return std::string(tasks::AI_PROMPT_ZH);
    return text;
}

}  // namespace quillmat::shell
