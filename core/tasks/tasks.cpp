/*
 * Turns task folders on disk into Task values and back. Loading lists the tasks folder, has
 * load_task read and parse each task.toml into a TaskConfig, and copies that into a Task along
 * with the folder's own name and path. Creation runs the other way: the name is checked, the
 * folder made, then the config, script and guide are written into it. Failures travel as Result or
 * Status values, with a lower-level error often attached as the cause. The calls share no state
 * besides the files themselves.
 */
#include "core/tasks/tasks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/base/fileops.h"
#include "core/base/reserved.h"
#include "core/tasks/task_texts.h"
#include "core/base/text_file.h"
#include "core/tasks/toml_write.h"
#include "core/base/utf8.h"
#include "core/base/unique_fd.h"

namespace quillmat::tasks {

namespace fs = std::filesystem;

namespace {


// Refuses the control ranges (0x00 to 0x1F, 0x7F to 0x9F) and the punctuation that Windows file
// names cannot hold. The slash matters on every platform: a name such as "a/b" would otherwise
// become two nested folders instead of one task.
bool forbidden_in_name(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
            return true;
        default:
            return false;
    }
}

std::string describe(const toml::parse_error& e) {
    const auto& src = e.source();
    return fmt::format("{} at line {}, column {}", e.description(), src.begin.line, src.begin.column);
}

// Missing and wrongly typed keys give different messages. The string becomes a path exactly as
// written; nothing here checks that it exists on disk.
Result<fs::path> required_path(const toml::table& tbl, std::string_view key) {
    const auto* node = tbl.get(key);
    if (!node) return Error(fmt::format("missing field `{}`", key));
    const auto* s = node->as_string();
    if (!s) return Error(fmt::format("invalid type for `{}`: expected a string", key));
    return fs::path(s->get());
}

// There are three outcomes: an error for a wrong type, an empty optional for an absent key, and
// the value itself. So `enabled = 1` is refused rather than taken as true, and the caller picks
// the default for an absent key.
Result<std::optional<bool>> optional_bool(const toml::table& tbl, std::string_view key) {
    const auto* node = tbl.get(key);
    if (!node) return std::optional<bool>{};
    const auto* b = node->as_boolean();
    if (!b) return Error(fmt::format("invalid type for `{}`: expected a boolean", key));
    return std::optional<bool>(b->get());
}

}  // namespace

Result<TaskConfig> parse_task_config(std::string_view text) {
    toml::table tbl;
    try {
        tbl = toml::parse(text);
    } catch (const toml::parse_error& e) {
        // The library reports bad syntax by throwing; the exception stops here, so callers only
        // deal with Result.
        return Error(describe(e));
    }
    TaskConfig cfg;
    // The checks run in a fixed order, so a file with several bad fields reports just the first:
    // watch, output, enabled, notify, recursive. Other keys are ignored.
    auto watch = required_path(tbl, "watch");
    if (!watch) return std::move(watch).error();
    auto output = required_path(tbl, "output");
    if (!output) return std::move(output).error();
    cfg.watch = std::move(*watch);
    cfg.output = std::move(*output);
    auto enabled = optional_bool(tbl, "enabled");
    if (!enabled) return std::move(enabled).error();
    auto notify = optional_bool(tbl, "notify");
    if (!notify) return std::move(notify).error();
    auto recursive = optional_bool(tbl, "recursive");
    if (!recursive) return std::move(recursive).error();
    cfg.enabled = enabled->value_or(true);
    // notify has no default: it stays unset when the key is absent, and task_toml_text then leaves
    // the key out again, so a read and write cycle keeps "not set" apart from false.
    cfg.notify = *notify;
    cfg.recursive = recursive->value_or(false);
    return cfg;
}

Result<Task> load_task(const fs::path& task_dir) {
    // A path with a trailing slash has an empty filename, so "tasks/photos/" is refused just like
    // "." and "..". The last component must be a real name because it becomes the task's name.
    const auto last = task_dir.filename();
    if (last.empty() || last == "." || last == "..") return Error("任务目录缺少名称");
    const auto toml_path = task_dir / "task.toml";
    auto text = read_text_file(toml_path);
    if (!text) return Error(fmt::format("Failed to read {}", utf8::path_text(toml_path)), std::move(text).error());
    auto cfg = parse_task_config(*text);
    if (!cfg) return Error(fmt::format("Failed to parse task.toml: {}", cfg.error().chain()));
    Task t;
    t.name = utf8::path_text(last);
    t.watch = std::move(cfg->watch);
    t.output = std::move(cfg->output);
    t.dir = task_dir;
    t.enabled = cfg->enabled;
    t.recursive = cfg->recursive;
    t.notify = cfg->notify;
    return t;
}

// The path is copied before the iterator moves on, since incrementing replaces the entry it refers
// to. The increment takes an error code so that it does not throw; after a failure the entry
// already read is still returned and the next call reports the end.
std::optional<fs::path> next_entry_path(fs::directory_iterator& it) {
    if (it == fs::directory_iterator()) return std::nullopt;
    fs::path path = it->path();
    std::error_code ec;
    it.increment(ec);
    if (ec) it = fs::directory_iterator();  // a listing that breaks mid-way ends here
    return path;
}

LoadedTasks load_tasks(const fs::path& data_dir) {
    LoadedTasks out;
    std::error_code ec;
    fs::directory_iterator it(data_dir / "tasks", ec);
    // A tasks folder that is absent or cannot be opened yields an empty result without an error
    // text, so a fresh data directory simply has no tasks.
    if (ec) return out;
    std::vector<fs::path> paths;
    while (auto p = next_entry_path(it)) paths.push_back(std::move(*p));
    // Directory iteration has no defined order; sorting makes the order of both tasks and errors
    // repeatable between calls.
    std::sort(paths.begin(), paths.end());

    for (const auto& path : paths) {
        std::error_code sec;
        // status follows symbolic links, so a link to a folder loads as a task. A stray file, or
        // an entry whose status cannot be read, takes the else branch and is reported there.
        const auto st = fs::status(path, sec);
        if (!sec && fs::is_directory(st)) {
            auto task = load_task(path);
            if (task) {
                out.tasks.push_back(std::move(*task));
            } else {
                const auto last = path.filename();
                const auto& name = last.empty() ? path.native() : last.native();
                out.errors.push_back(fmt::format("Task [{}]: {}", utf8::lossy(name), task.error().chain()));
            }
        } else {
            out.errors.push_back(
                fmt::format("Non-directory entry under tasks, skipped: {}", utf8::path_text(path)));
        }
    }
    return out;
}

Status validate_task_name(std::string_view name) {
    const auto text = utf8::lossy(name);
    if (utf8::trim(text).empty()) return Error("任务名不能为空");
    // Joined to the tasks path, these two names would mean the tasks folder itself and its parent,
    // not a new folder.
    if (text == "." || text == "..") return Error(R"(任务名不能是 "." 或 "..")");
    const auto chars = utf8::decode(text).value_or(std::vector<char32_t>{});
    for (char32_t c : chars) {
        if (forbidden_in_name(c)) return Error(fmt::format(R"(任务名含非法字符 "{}": {})", utf8::encode(c), text));
    }
    return {};
}

Status write_text_file(const fs::path& path, std::string_view text) {
    // Truncation happens on opening, before any byte is written, so a failed write can leave the
    // file empty or partial. write_task_toml goes through replace_file instead.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Error(os_error(errno));
    const bool ok = write_all(fd, text);
    // errno is saved at once because close may overwrite it. A failed write is reported in
    // preference to a failed close; a close error counts only when the write succeeded, as some
    // file systems report write errors that late.
    const int err = errno;
    if (::close(fd) != 0 && ok) return Error(os_error(errno));
    if (!ok) return Error(os_error(err));
    return {};
}

Status write_ai_prompt(const fs::path& path) { return write_text_file(path, AI_PROMPT_ZH); }

Result<std::string> task_toml_text(const TaskConfig& config) {
    const auto watch = toml_write::quote(config.watch.native());
    const auto output = toml_write::quote(config.output.native());
    // Both paths are quoted before any text is built, so a path that cannot be expressed in TOML
    // never produces half a file.
    if (!watch || !output) return Error("task.toml 序列化失败");
    std::string text;
    text += toml_write::line("watch", *watch);
    text += toml_write::line("output", *output);
    text += toml_write::line("enabled", toml_write::boolean(config.enabled));
    if (config.notify) text += toml_write::line("notify", toml_write::boolean(*config.notify));
    text += toml_write::line("recursive", toml_write::boolean(config.recursive));
    return text;
}

Status write_task_toml(const fs::path& task_dir, const TaskConfig& config) {
    auto text = task_toml_text(config);
    if (!text) return std::move(text).error();
    if (text->empty() || text->back() != '\n') text->push_back('\n');

    return fileops::replace_file(task_dir / "task.toml", *text, 0666);
}

Result<fs::path> create_task_dir(const fs::path& data_dir, std::string_view name, const fs::path& watch,
                                 const fs::path& output) {
    if (auto ok = validate_task_name(name); !ok) return std::move(ok).error();
    const auto dir = data_dir / "tasks" / fs::path(std::string(name));
    std::error_code ec;
    // This check protects an existing task: create_directories does not treat a folder that is
    // already there as an error, and the writes below would then replace its files.
    if (fs::exists(fs::status(dir, ec))) return Error(fmt::format("任务目录已存在: {}", dir.string()));
    fs::create_directories(dir, ec);
    if (ec) return Error(fmt::format("Failed to create task directory: {}", dir.string()), ec.message());

    // A new task starts enabled, with notify unset and subfolders not watched. The values are
    // matched by position to the members of TaskConfig.
    TaskConfig cfg{watch, output, true, std::nullopt, false};
    if (auto ok = write_task_toml(dir, cfg); !ok) return Error("写入 task.toml 失败", std::move(ok).error());
    if (auto ok = write_text_file(dir / "script.lua", DEFAULT_SCRIPT); !ok) {
        return Error("写入 script.lua 失败", std::move(ok).error());
    }
    if (auto ok = write_ai_prompt(dir / "AI_PROMPT.md"); !ok) return Error("写入 AI_PROMPT.md 失败", std::move(ok).error());
    return dir;
}

}  // namespace quillmat::tasks
