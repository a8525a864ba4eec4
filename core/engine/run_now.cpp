#include "core/engine/run_now.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/data_dir.h"
#include "core/engine/engine_paths.h"
#include "core/process/history.h"
#include "core/base/logging.h"
#include "core/process/notifier.h"
#include "core/engine/processor.h"
#include "core/script/script.h"
#include "core/base/text_file.h"

namespace quillmat::engine {

namespace fs = std::filesystem;

Error script_read_error(const tasks::Task& task, const Error& read_error) {
    return Error(fmt::format("Task [{}] failed to read script.lua: {}", task.name, read_error.chain()));
}

Error script_compile_error(std::string_view task_name, const Error& check_error) {
    return Error(fmt::format("Task [{}] script compilation failed, disabled: {}", task_name, check_error.chain()));
}

namespace {

// Component by component, each compared bytewise: "a/c" sorts before "a.jpg".
bool path_less(const fs::path& a, const fs::path& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

}  // namespace

Result<std::uint64_t> run_task_now_blocking(std::string_view name, std::stop_token stop) {
    notifier::ThrottledNotifier notifier(notifier::notify_shared(std::make_shared<notifier::SilentNotifier>()));
    const auto data = data_dir();
    logging::init(data);

    auto loaded = tasks::load_tasks(data);
    const auto it = std::find_if(loaded.tasks.begin(), loaded.tasks.end(),
                                 [&](const tasks::Task& t) { return t.name == name; });
    if (it == loaded.tasks.end()) return Error(fmt::format("Task not found: {}", name));
    const tasks::Task& task = *it;
    if (!task.enabled) return Error(fmt::format("Task is disabled: {}", name));

    auto source = read_text_file(task.dir / "script.lua");
    if (!source) return script_read_error(task, source.error());
    auto script = script::compile_script(*source);
    if (!script) return script_compile_error(task.name, script.error());

    auto db = history::open(data / "history.db");
    if (!db) return std::move(db).error();

    std::vector<fs::path> files;
    if (task.recursive) {
        collect_files(task.watch, files);
        std::sort(files.begin(), files.end(), path_less);
    } else {
        std::error_code ec;
        fs::directory_iterator dir(task.watch, ec);
        if (!ec) {
            while (auto p = tasks::next_entry_path(dir)) files.push_back(std::move(*p));
        }
    }

    std::uint64_t count = 0;
    for (const auto& path : files) {
        if (stop.stop_requested()) break;
        if (processor::process_file(task, *script, path, *db, notifier, true)) ++count;
    }
    return count;
}

}  // namespace quillmat::engine
