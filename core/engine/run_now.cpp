#include "core/engine/run_now.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/base/data_dir.h"
#include "core/base/disk_reserve.h"
#include "core/engine/engine_paths.h"
#include "core/process/file_steps.h"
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

    // The data folder's own reserve, which the engine shares when it runs in this process.
    auto db = history::open(data / "history.db", DiskReserve::of(data));
    if (!db) return std::move(db).error();
    // Files a killed process left half done are finished before the listing, so none goes through
    // a second time. Only this task's: the listing below is what hands its files back, and another
    // task's wait for the engine's next start or their own run.
    const auto recovered = file_steps::finish_interrupted(*db, task.name);
    for (const auto& file : recovered.again) {
        if (file.watch != task.watch) {
            logging::log(logging::Level::info,
                         fmt::format("Interrupted file left where it is, its task [{}] watches another folder now: {}",
                                     file.task, file.source.string()));
        }
    }

    std::vector<ListedFile> files;
    if (task.recursive) {
        collect_files(task.watch, files);
        std::sort(files.begin(), files.end(),
                  [](const ListedFile& a, const ListedFile& b) { return path_less(a.path, b.path); });
    } else {
        struct stat st {};
        std::error_code ec;
        fs::directory_iterator dir(task.watch, ec);
        if (!ec && ::stat(task.watch.c_str(), &st) == 0) {
            while (auto p = tasks::next_entry_path(dir)) files.push_back({std::move(*p), {st.st_dev, st.st_ino}});
        }
    }

    std::uint64_t count = 0;
    for (const auto& file : files) {
        if (stop.stop_requested()) break;
        // Another process (an engine, or a run now of its own) is in the middle of this file.
        if (file_steps::in_hand(*db, file.path)) {
            logging::log(logging::Level::info,
                         fmt::format("Skipped, another process is working on it: {}", file.path.string()));
            continue;
        }
        if (processor::process_file(task, *script, file.path, *db, notifier, true, file.folder)) ++count;
    }
    return count;
}

}  // namespace quillmat::engine
