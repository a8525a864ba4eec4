/*
 * Carries out the page's requests on the task folders below the data folder. Whatever works on one
 * existing task first turns its name into a folder through task_dir, which refuses bad names and
 * missing tasks, and only then touches files. Changing a switch loads the whole task.toml, alters
 * one field and writes it all back. Listing loads the tasks, checks their scripts on several
 * threads and joins both by index. The handlers at the end only read arguments, call these
 * functions and send the reply.
 */
#include "shell/task_commands.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

#include "core/base/data_dir.h"
#include "core/script/script.h"
#include "core/tasks/tasks.h"
#include "core/tasks/templates.h"
#include "core/base/text_file.h"
#include "core/base/utf8.h"
#include "shell/task_lookup.h"

namespace quillmat::shell {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// A script that cannot be read is reported just like one that does not compile, so the page has
// one text to show; the exact text "ok" means success.
std::string script_status(const fs::path& task_folder) {
    auto source = read_text_file(task_folder / "script.lua");
    if (!source) return first_line(source.error().chain());
    auto checked = script::compile_script(*source);
    if (!checked) return first_line(checked.error().chain());
    return "ok";
}

// The threads draw folder indexes from one shared counter instead of getting fixed shares, so a
// slow script holds up only the thread that drew it. Each index goes to a single thread and the
// result vector has its full size from the start, so the threads write to separate elements and
// need no lock.
std::vector<std::string> script_statuses(const std::vector<fs::path>& task_folders,
                                         const std::function<std::string(const fs::path&)>& check) {
    std::vector<std::string> out(task_folders.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // fetch_add returns the value before the addition. With 6 folders and 4 threads, the
        // indexes 0 to 5 are handed out once each; then every thread draws one number past the end
        // and stops, leaving the counter at 10.
        for (std::size_t i; (i = next.fetch_add(1)) < task_folders.size();) {
            // An exception that left a helper thread's function would end the whole process, so it
            // is caught per folder and the thread goes on with the next one.
            try {
                out[i] = check(task_folders[i]);
            } catch (const std::exception& e) {
                out[i] = e.what();
            } catch (...) {
                out[i] = "the script check failed";
            }
        }
    };
    {
        // The enclosing block is needed: the jthreads join when this vector is destroyed at its
        // end, so every result is written before the return below.
        std::vector<std::jthread> helpers;
        // There are never more threads than folders. Two folders give 2, one helper plus the
        // calling thread; an empty list gives 0, no helper starts and work() returns at once.
        const std::size_t wanted = std::min(PARALLEL_SCRIPT_CHECKS, task_folders.size());
        // Starts at 1 because the calling thread is the first worker.
        for (std::size_t k = 1; k < wanted; ++k) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // fewer threads only take longer: this one works through the rest
            }
        }
        work();
    }
    return out;
}

namespace {

// Rewrites task.toml with one switch changed; the others keep their loaded values.
template <typename Change>
Status change_task(const fs::path& data_dir, std::string_view name, Change change) {
    auto dir = task_dir(data_dir, name);
    if (!dir) return std::move(dir).error();
    auto task = tasks::load_task(*dir);
    // A task.toml that does not load is reported and left as it is, not replaced by one made of
    // defaults.
    if (!task) return Error(task.error().chain());
    // The values are matched by position, so they must follow the order of TaskConfig's fields;
    // enabled, notify and recursive could be swapped without a compile error. A setting added to
    // task.toml has to be carried over here as well, or flipping a switch would lose it.
    tasks::TaskConfig config{task->watch, task->output, task->enabled, task->notify, task->recursive};
    change(config);
    if (auto st = tasks::write_task_toml(*dir, config); !st) return Error(st.error().chain());
    return {};
}

}  // namespace

// "bad\r\nmore" gives "bad". Text without a line feed comes back whole, with a final carriage
// return if it has one.
std::string first_line(std::string_view text) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::string(text);
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
}

void allow_task_dirs(config::AssetScope* scope, std::string_view watch, std::string_view output) {
    // Callers pass asset_scope.get(), which is null when the shell has no scope; then there is
    // nothing to grant.
    if (!scope) return;
    for (std::string_view dir : {watch, output}) {
        if (!dir.empty()) scope->allow_directory(fs::path(std::string(dir)));
    }
}

ordered_json list_tasks(const fs::path& data_dir, config::AssetScope* scope) {
    const auto loaded = tasks::load_tasks(data_dir);
    // Filled in the order of loaded.tasks, and script_statuses keeps that order, so statuses[i]
    // below belongs to loaded.tasks[i].
    std::vector<fs::path> folders;
    for (const auto& task : loaded.tasks) folders.push_back(task.dir);
    const auto statuses = script_statuses(folders);
    ordered_json summaries = ordered_json::array();
    for (std::size_t i = 0; i < loaded.tasks.size(); ++i) {
        const auto& task = loaded.tasks[i];
        ordered_json s;
        s["name"] = task.name;
        s["watch"] = utf8::path_text(task.watch);
        s["output"] = utf8::path_text(task.output);
        s["enabled"] = task.enabled;
        s["recursive"] = task.recursive;
        s["script_status"] = statuses[i];
        summaries.push_back(std::move(s));
    }
    // The paths are taken from the summaries, so the grants match the text the page receives.
    // Disabled tasks are included.
    for (const auto& s : summaries) {
        allow_task_dirs(scope, s["watch"].get<std::string>(), s["output"].get<std::string>());
    }
    return summaries;
}

Result<std::string> create_task(const fs::path& data_dir, std::string_view name, std::string_view watch,
                                std::string_view output, config::AssetScope* scope) {
    const auto made = [&]() -> Result<std::string> {
        // Trimmed before the test, so a folder given as blanks only is refused like an empty one.
        const auto w = utf8::trim(watch);
        const auto o = utf8::trim(output);
        if (w.empty() || o.empty()) return Error("输入目录与输出目录不能为空");
        auto dir = tasks::create_task_dir(data_dir, utf8::trim(name), fs::path(std::string(w)),
                                          fs::path(std::string(o)));
        if (!dir) return Error(dir.error().chain());
        return utf8::path_text(*dir);
    }();
    allow_task_dirs(scope, watch, output);
    return made;
}

Status remove_task(const fs::path& data_dir, std::string_view name) {
    // Nothing is deleted for a name that task_dir refuses or a folder it does not find.
    auto dir = task_dir(data_dir, name);
    if (!dir) return std::move(dir).error();
    // remove_all does not follow links: a task folder that is a link loses only the link.
    std::error_code ec;
    fs::remove_all(*dir, ec);
    // Removal is not a single step: when it fails, part of the folder may already be gone, and
    // nothing is put back.
    if (ec) return Error("删除任务目录失败: " + ec.message());
    return {};
}

// The two failures carry different prefixes, so the user can tell a script that was refused from
// one that could not be written. After a refusal the stored script.lua is unchanged.
Status save_script(const fs::path& data_dir, std::string_view name, std::string_view source) {
    auto dir = task_dir(data_dir, name);
    if (!dir) return std::move(dir).error();
    if (auto checked = script::compile_script(source); !checked) {
        return Error("脚本校验失败: " + checked.error().chain());
    }
    if (auto st = tasks::write_text_file(*dir / "script.lua", source); !st) {
        return Error("写入 script.lua 失败: " + st.error().chain());
    }
    return {};
}

// The file is rewritten even when the switch already has the wanted value.
Status set_task_enabled(const fs::path& data_dir, std::string_view name, bool enabled) {
    return change_task(data_dir, name, [&](tasks::TaskConfig& c) { c.enabled = enabled; });
}

Status set_task_recursive(const fs::path& data_dir, std::string_view name, bool recursive) {
    return change_task(data_dir, name, [&](tasks::TaskConfig& c) { c.recursive = recursive; });
}

// In the handlers a bad argument rejects the call and returns at once, so no task folder is
// touched with half of the arguments read.
void register_task_commands(CommandTable& table) {
    // list_tasks and save_script run scripts (the check): never on the main thread, which must go
    // on answering the window while a script runs to its deadline.
    table.add("list_tasks", RunOn::blocking, [](IpcCall& call, ShellState& state) {
        call.reply.resolve_ordered(list_tasks(data_dir(), state.asset_scope.get()));
    });
    table.add("create_task", RunOn::in_place, [](IpcCall& call, ShellState& state) {
        auto name = arg_text(call, "name");
        if (!name) return call.reply.reject(name.error().chain());
        auto watch = arg_text(call, "watch");
        if (!watch) return call.reply.reject(watch.error().chain());
        auto output = arg_text(call, "output");
        if (!output) return call.reply.reject(output.error().chain());
        reply_text(call, create_task(data_dir(), *name, *watch, *output, state.asset_scope.get()));
    });
    table.add("create_task_from_template", RunOn::in_place, [](IpcCall& call, ShellState& state) {
        tasks::TemplateTaskArgs args;
        // Pairs each argument's key with the field it fills; the page's key is templateId, the
        // field template_id. The first missing or mistyped value ends the call before anything is
        // created.
        for (auto [key, field] : {std::pair{"name", &args.name}, std::pair{"watch", &args.watch},
                                  std::pair{"output", &args.output}, std::pair{"templateId", &args.template_id},
                                  std::pair{"lang", &args.lang}}) {
            auto value = arg_text(call, key);
            if (!value) return call.reply.reject(value.error().chain());
            *field = std::move(*value);
        }
        auto outcome = tasks::create_task_from_template(data_dir(), args);
        allow_task_dirs(state.asset_scope.get(), args.watch, args.output);
        if (outcome.task_dir) call.reply.resolve(utf8::path_text(*outcome.task_dir));
        else call.reply.reject(outcome.task_dir.error().chain());
    });
    table.add("list_templates", RunOn::in_place,
              [](IpcCall& call, ShellState&) { call.reply.resolve_ordered(tasks::list_templates()); });
    table.add("remove_task", RunOn::in_place, [](IpcCall& call, ShellState&) {
        auto name = arg_text(call, "name");
        if (!name) return call.reply.reject(name.error().chain());
        reply_status(call, remove_task(data_dir(), *name));
    });
    table.add("set_task_enabled", RunOn::in_place, [](IpcCall& call, ShellState&) {
        auto name = arg_text(call, "name");
        if (!name) return call.reply.reject(name.error().chain());
        auto enabled = arg_bool(call, "enabled");
        if (!enabled) return call.reply.reject(enabled.error().chain());
        reply_status(call, set_task_enabled(data_dir(), *name, *enabled));
    });
    table.add("set_task_recursive", RunOn::in_place, [](IpcCall& call, ShellState&) {
        auto name = arg_text(call, "name");
        if (!name) return call.reply.reject(name.error().chain());
        auto recursive = arg_bool(call, "recursive");
        if (!recursive) return call.reply.reject(recursive.error().chain());
        reply_status(call, set_task_recursive(data_dir(), *name, *recursive));
    });
    table.add("get_script", RunOn::in_place, [](IpcCall& call, ShellState&) {
        auto name = arg_text(call, "name");
        if (!name) return call.reply.reject(name.error().chain());
        reply_text(call, read_task_script(data_dir(), *name));
    });
    table.add("save_script", RunOn::blocking, [](IpcCall& call, ShellState&) {
        auto name = arg_text(call, "name");
        if (!name) return call.reply.reject(name.error().chain());
        auto source = arg_text(call, "source");
        if (!source) return call.reply.reject(source.error().chain());
        reply_status(call, save_script(data_dir(), *name, *source));
    });
    table.add("get_ai_prompt", RunOn::in_place, [](IpcCall& call, ShellState&) {
        auto name = arg_text(call, "name");
        if (!name) return call.reply.reject(name.error().chain());
        reply_text(call, read_ai_prompt(data_dir(), *name));
    });
}

}  // namespace quillmat::shell
