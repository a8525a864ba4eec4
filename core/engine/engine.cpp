/*
 * Runs the engine: it watches the task folders, collects the files that appear and passes them to
 * worker threads once they are stable. Watcher callbacks touch only two shared objects, the
 * pending files and the mailbox. One loop sleeps on the mailbox and wakes for a tick, a reload or
 * the exit. A tick moves stable files to the job queue, and a reload rebuilds the whole task table
 * after a short delay. Start must take the lock first, then open log and history, start the
 * workers, finish interrupted files and only then build the table.
 */
#include "core/engine/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/base/data_dir.h"
#include "core/base/disk_reserve.h"
#include "core/engine/engine_paths.h"
#include "core/base/fileops.h"
#include "core/process/file_steps.h"
#include "core/process/history.h"
#include "core/engine/job_queue.h"
#include "core/tasks/legacy_config.h"
#include "core/base/logging.h"
#include "core/engine/pending_files.h"
#include "core/engine/processor.h"
#include "core/base/text_file.h"
#include "core/base/utf8.h"

namespace quillmat::engine {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Closing is final, as nothing sets the flag back. It also ends a wait in progress, and
// build_table() checks it between scripts.
void Mailbox::close() {
    {
        std::lock_guard lock(m_);
        closed_ = true;
    }
    cv_.notify_all();
}

bool Mailbox::closed() {
    std::lock_guard lock(m_);
    return closed_;
}

// Requests are only counted, since a reload carries no data. Beyond the limit they are refused,
// which loses nothing for the watcher callbacks: the requests already waiting lead to the same
// rebuild.
bool Mailbox::try_reload() {
    {
        std::lock_guard lock(m_);
        if (reloads_ >= MAX_QUEUED_RELOADS) return false;
        ++reloads_;
    }
    cv_.notify_all();
    return true;
}

// The condition is checked before sleeping, so a request made earlier is not missed. Exit goes
// before waiting reloads, and each call takes one reload: with two waiting, two calls return at
// once and the third sleeps until the deadline.
Mailbox::Wake Mailbox::wait_until(Clock::time_point deadline) {
    std::unique_lock lock(m_);
    cv_.wait_until(lock, deadline, [&] { return closed_ || reloads_ > 0; });
    if (closed_) return Wake::exit;
    if (reloads_ > 0) {
        --reloads_;
        return Wake::reload;
    }
    return Wake::tick;
}

ExitChannel exit_channel() {
    auto mailbox = std::make_shared<Mailbox>();
    return {ExitSender(mailbox), mailbox};
}

namespace {

using TaskPtr = std::shared_ptr<const tasks::Task>;
using ScriptPtr = std::shared_ptr<const script::CompiledScript>;

// One generation of tasks with their watchers; a reload builds a new one and swaps it in whole. An
// entry with a null script is a task that is disabled or failed its checks, and it gets no
// watcher.
struct TaskTable {
    std::vector<std::pair<TaskPtr, ScriptPtr>> entries;
    // Watchers go before the entries they point to.
    std::unique_ptr<Watcher> tasks_watcher;
    std::vector<std::unique_ptr<Watcher>> task_watchers;
    // Usable tasks whose watch folder was missing when the table was built.
    std::vector<std::pair<TaskPtr, ScriptPtr>> awaited;
};

// stat() follows symbolic links, so a link to a regular file counts as one.
std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// The text after the last '.'; none when the name has no '.' or only a leading one.
std::string extension_of(const fs::path& path) {
    const std::string name = path.filename().native();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// True only for paths strictly inside `dir`. Whole components are compared, so "/a/bc" is not
// below "/a/b".
bool below(const fs::path& path, const fs::path& dir) {
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
        if (d->empty()) continue;
        if (p == path.end() || *p != *d) return false;
    }
    return p != path.end();
}

// Events may also name folders or files already gone, and these are passed over. So are temporary
// files and the reserved folders, which would otherwise send the engine's own files round again.
void handle_watch_event(const Result<WatchEvent>& ev, PendingFiles& pending, const TaskPtr& task,
                        const ScriptPtr& script) {
    if (!ev) return;
    for (const auto& path : ev->paths) {
        if (!regular_file_size(path)) continue;
        if (is_temp_file(path) || in_reserved_dir(path)) continue;
        // The file may vanish after the check above; it is then recorded with size 0.
        const auto size = regular_file_size(path).value_or(0);
        pending.record(path, size, task, script, Clock::now());
    }
}

// The folder itself counts as well as the files in it, because its parent is watched while it does
// not exist. One request covers the whole event, hence the early return.
void handle_tasks_dir_event(const Result<WatchEvent>& ev, const fs::path& tasks_dir, Mailbox& mailbox) {
    if (!ev) return;
    for (const auto& path : ev->paths) {
        const auto ext = utf8::ascii_lower(extension_of(path));
        if (path == tasks_dir || (below(path, tasks_dir) && (ext == "lua" || ext == "toml"))) {
            mailbox.try_reload();
            return;
        }
    }
}

// The watch covers the whole folder, so other files in it are sorted out here. A change rebuilds
// the task table, but the worker count and `notify_default` are read at start only.
void handle_config_event(const Result<WatchEvent>& ev, const fs::path& config_path, Mailbox& mailbox) {
    if (!ev) return;
    for (const auto& path : ev->paths) {
        if (path == config_path) {
            mailbox.try_reload();
            return;
        }
    }
}

// A file that stat() cannot find, or one without a "general" entry, gives the defaults. One that
// is there but cannot be read or parsed is an error, and start() gives up on it.
Result<tasks::General> read_general(const fs::path& config_path) {
    struct stat st {};
    if (::stat(config_path.c_str(), &st) != 0) return tasks::General{};
    auto read = read_text_file(config_path);
    if (!read) {
        return Error(fmt::format("Failed to read config: {}", utf8::path_text(config_path)),
                     std::move(read).error());
    }
    const std::string text = std::move(*read);
    const auto parse_error = [&](Error cause) {
        return Error(fmt::format("Failed to parse config: {}", utf8::path_text(config_path)), std::move(cause));
    };
    toml::table doc;
    try {
        // toml++ reports bad input by throwing; it is turned into a Result here, with the position
        // for the user.
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return parse_error(Error(fmt::format("{} at line {}, column {}", e.description(), e.source().begin.line,
                                             e.source().begin.column)));
    }
    const auto* general = doc.get("general");
    if (!general) return tasks::General{};
    const auto* table = general->as_table();
    if (!table) return parse_error(Error("invalid type: expected struct General"));
    auto g = tasks::deserialize_general(*table);
    if (!g) return parse_error(std::move(g).error());
    return *g;
}

}  // namespace

struct Engine::Impl {
    Impl(fs::path data, fs::path config_path, std::shared_ptr<Mailbox> mailbox,
           std::shared_ptr<std::atomic<bool>> paused, WatcherFactory watch)
        : data_(std::move(data)), config_path_(std::move(config_path)), mailbox_(std::move(mailbox)),
          paused_(std::move(paused)), watch_(std::move(watch)),
          tasks_dir_(absolute_path(data_ / "tasks")), pending_(std::make_shared<PendingFiles>()),
          jobs_(std::make_shared<JobQueue>()) {}

    // Also covers a start() that fails halfway: the lock is given up and the queue closed for
    // workers already running.
    ~Impl() { shut_down(); }

    Status start(std::shared_ptr<notifier::Notifier> notifier, LockFile lock);
    bool step(Mailbox::Wake wake, Clock::time_point now);
    void shut_down();

    TaskTable build_table();
    void hand_back(const std::vector<file_steps::Again>& again);
    Result<std::unique_ptr<Watcher>> watch_task(const TaskPtr& task, const ScriptPtr& script);
    void keep_watching();
    void tick(Clock::time_point now);
    void reload_check(Clock::time_point now);

    fs::path data_;
    fs::path config_path_;
    std::shared_ptr<Mailbox> mailbox_;
    std::shared_ptr<std::atomic<bool>> paused_;
    WatcherFactory watch_;
    fs::path tasks_dir_;
    // Shared with the watcher callbacks, which hold it themselves instead of pointing to this
    // object.
    std::shared_ptr<PendingFiles> pending_;
    // Shared with the detached workers, which may outlive the engine.
    std::shared_ptr<JobQueue> jobs_;
    std::optional<LockFile> lock_;
    std::unique_ptr<Watcher> config_watcher_;
    TaskTable table_;
    // When the first reload request not yet served came in; empty when none is waiting.
    std::optional<Clock::time_point> reload_stamp_;
    std::shared_ptr<DiskReserve> reserve_;
};

// Each early return leaves the cleaning up to the destructor, so the lock is stored before
// anything can fail.
Status Engine::Impl::start(std::shared_ptr<notifier::Notifier> notifier, LockFile lock) {
    lock_.emplace(std::move(lock));
    logging::init(data_);
    // Room on the data folder's disk for the history and the log, for when it fills.
    reserve_ = DiskReserve::of(data_);
    // Has to follow logging::init(), since the log accepts a reserve only from the folder that
    // holds its recorded log folder.
    logging::use_reserve(reserve_);

    auto db = history::open(data_ / "history.db", reserve_);
    if (!db) return std::move(db).error();
    auto history = std::make_shared<history::HistoryDb>(std::move(*db));

    auto general = read_general(config_path_);
    if (!general) return std::move(general).error();
    const auto workers = std::clamp<std::uint32_t>(general->workers, MIN_WORKERS, MAX_WORKERS);
    const bool notify_default = general->notify_default;
    // A notification service that hangs must hold up nobody but the notification thread.
    const auto posted = notifier::post_in_background(std::move(notifier));

    for (std::uint32_t i = 0; i < workers; ++i) {
        try {
            auto own = std::make_unique<notifier::ThrottledNotifier>(notifier::notify_shared(posted));
            // Nothing joins these threads, so the lambda owns or shares all it uses and never
            // touches the Impl. Each worker has a throttled notifier of its own, while the posting
            // behind it is shared.
            std::thread([jobs = jobs_, history, own = std::move(own), notify_default]() mutable {
                processor::worker_loop(std::move(jobs), std::move(history), std::move(own), notify_default);
            }).detach();
        } catch (const std::system_error& e) {
            // Without its workers the engine would accept files and never process them.
            jobs_->close();
            return Error("Failed to start engine workers", e.what());
        }
    }

    // Files a killed process left half done are finished before any file goes through again,
    // once nothing can stop this start before they are handed back: their records go now.
    const auto recovered = file_steps::finish_interrupted(*history);
    if (recovered.finished > 0) {
        logging::log(logging::Level::info,
                     fmt::format("Finished {} files that an earlier run left half done", recovered.finished));
    }

    // Made absolute because handle_config_event() compares whole paths with those of the events.
    config_path_ = absolute_path(config_path_);
    const auto config_dir = config_path_.has_parent_path() ? config_path_.parent_path() : fs::path(".");
    auto cw = watch_(config_dir, false, [mailbox = mailbox_, path = config_path_](const Result<WatchEvent>& ev) {
        handle_config_event(ev, path, *mailbox);
    });
    if (cw) {
        config_watcher_ = std::move(*cw);
    } else {
        // The engine is still useful without this watcher, so failing to get it is only a warning.
        logging::log(logging::Level::warn, fmt::format("Failed to watch config directory (config hot-reload unavailable): {}",
                                         cw.error().chain()));
    }
    table_ = build_table();
    // A process killed between writing an intermediate and saving it leaves a temporary file that
    // nothing else would ever remove; intermediates made after a save lie in the output folder.
    // Only the folders this engine works in, and below a watch folder only as deep as it watches.
    for (const auto& [task, script] : table_.entries) {
        if (!script) continue;
        std::error_code ec;
        // When both are the same folder, a second pass would search it to the bottom even for a
        // task that is not recursive. If the comparison fails, the answer is false and both are
        // cleaned.
        const bool output_is_watch = fs::equivalent(task->output, task->watch, ec);
        const auto removed = fileops::remove_stale_temps(task->watch, task->recursive) +
                             (output_is_watch ? 0 : fileops::remove_stale_temps(task->output, true));
        if (removed > 0) {
            logging::log(logging::Level::info, fmt::format("Removed {} leftover temporary files of task [{}]", removed, task->name));
        }
    }
    // Needs the finished table, in which it looks up the tasks.
    hand_back(recovered.again);
    return {};
}

// A file whose half-done run the recovery undid lies in its watch folder as it did before any
// event, and no event will come for it: it goes to its task's workers as a file just seen would.
// One written since the run began may still be being written, and waits until it is stable, as
// the event of its change would have made it wait.
void Engine::Impl::hand_back(const std::vector<file_steps::Again>& again) {
    for (const auto& file : again) {
        const auto entry = std::find_if(table_.entries.begin(), table_.entries.end(),
                                        [&](const auto& e) { return e.first->name == file.task; });
        // The name alone is not enough: the task may have lost its script or been pointed at
        // another watch folder since the interrupted run.
        if (entry == table_.entries.end() || !entry->second || entry->first->watch != file.watch) {
            logging::log(logging::Level::info,
                         fmt::format("Interrupted file left for Process Now, its task [{}] is disabled or gone: {}",
                                     file.task, file.source.string()));
            continue;
        }
        if (!file.changed) {
            jobs_->send(Job{file.source, entry->first, entry->second});
        } else if (const auto size = regular_file_size(file.source)) {
            // A file that is gone by now has no size and is dropped.
            pending_->record(file.source, *size, entry->first, entry->second, Clock::now());
        }
    }
}

// Loads, checks and compiles all tasks, then sets up their watchers. A faulty task is logged and
// disabled without stopping the others. The caller puts the result into `table_`, so the old table
// stays in force meanwhile.
TaskTable Engine::Impl::build_table() {
    TaskTable table;
    auto loaded = tasks::load_tasks(data_);
    for (const auto& e : loaded.errors) logging::log(logging::Level::error, fmt::format("Failed to load task (skipped): {}", e));

    std::vector<std::string> disabled;
    for (const auto& finding : check_task_paths(loaded.tasks)) {
        logging::log(logging::Level::error, fmt::format("Path validation violation (task disabled): {}", finding.message));
        disabled.insert(disabled.end(), finding.disabled.begin(), finding.disabled.end());
    }

    for (auto& t : loaded.tasks) {
        // Every check may run to the script deadline; once asked to exit, check no further
        // script, so a stop waits for one check at most.
        if (mailbox_->closed()) break;
        // Moves the task out of `loaded`, so the path check over all tasks has to come before this
        // loop.
        auto task = std::make_shared<const tasks::Task>(std::move(t));
        ScriptPtr script;
        const bool excluded = std::find(disabled.begin(), disabled.end(), task->name) != disabled.end();
        if (task->enabled && !excluded) {
            auto source = read_text_file(task->dir / "script.lua");
            if (!source) {
                logging::log(logging::Level::error, fmt::format("Task [{}] failed to read script.lua, disabled: {}", task->name,
                                                  source.error().chain()));
            } else if (auto compiled = script::compile_script(*source); !compiled) {
                logging::log(logging::Level::error, fmt::format("Task [{}] script compilation failed, disabled: {}", task->name,
                                                  compiled.error().chain()));
            } else {
                script = std::make_shared<const script::CompiledScript>(std::move(*compiled));
            }
        }
        // Tasks without a script are kept as well, with a null pointer that the later loops skip.
        table.entries.emplace_back(std::move(task), std::move(script));
    }

    std::error_code ec;
    const bool tasks_is_dir = fs::is_directory(tasks_dir_, ec);
    const auto reload_cb = [mailbox = mailbox_, dir = tasks_dir_](const Result<WatchEvent>& ev) {
        handle_tasks_dir_event(ev, dir, *mailbox);
    };
    const auto keep_tasks_watcher = [&](Result<std::unique_ptr<Watcher>> w) {
        if (w) {
            table.tasks_watcher = std::move(*w);
        } else {
            logging::log(logging::Level::warn, fmt::format("Failed to watch tasks directory (hot-reload unavailable): {}",
                                             w.error().chain()));
        }
    };
    if (tasks_is_dir) {
        keep_tasks_watcher(watch_(tasks_dir_, true, reload_cb));
    } else if (tasks_dir_.has_parent_path()) {
        // Without a tasks folder its parent is watched, not recursively. Once the folder is
        // created, the event names it, a reload follows, and the next table watches the folder
        // itself.
        keep_tasks_watcher(watch_(tasks_dir_.parent_path(), false, reload_cb));
    } else {
        logging::log(logging::Level::warn, "Failed to watch tasks directory (hot-reload unavailable)");
    }

    for (const auto& [task, script] : table.entries) {
        if (!script) continue;
        auto w = watch_task(task, script);
        if (w) {
            table.task_watchers.push_back(std::move(*w));
        } else if (!fs::is_directory(task->watch, ec)) {
            logging::log(logging::Level::warn, fmt::format("Failed to watch (directory missing?): {}", task->watch.string()));
            // Only a missing folder is put on the list that keep_watching() tries again.
            table.awaited.emplace_back(task, script);
        } else {
            // The folder is there, so the system's reason is the news (often a limit to raise).
            logging::log(logging::Level::warn, w.error().chain());
        }
    }
    // This build serves the requests seen so far. Those that arrived while it ran still wait in
    // the mailbox and start a new delay.
    reload_stamp_.reset();
    return table;
}

// The callback shares the task and its script, so a file recorded before a reload is still
// processed with the pair it was seen under.
Result<std::unique_ptr<Watcher>> Engine::Impl::watch_task(const TaskPtr& task, const ScriptPtr& script) {
    return watch_(task->watch, task->recursive, [pending = pending_, task, script](const Result<WatchEvent>& ev) {
        handle_watch_event(ev, *pending, task, script);
    });
}

// Folders that vanish (deleted, moved away, drive unmounted) are watched again once they exist,
// whether they went while watched or before the table was built.
void Engine::Impl::keep_watching() {
    if (config_watcher_) config_watcher_->rearm();
    if (table_.tasks_watcher) table_.tasks_watcher->rearm();
    for (const auto& w : table_.task_watchers) w->rearm();
    // An entry leaves the list only once its watcher exists; a failed try is repeated on the next
    // tick.
    std::erase_if(table_.awaited, [&](const std::pair<TaskPtr, ScriptPtr>& entry) {
        std::error_code ec;
        if (!fs::is_directory(entry.first->watch, ec)) return false;
        auto w = watch_task(entry.first, entry.second);
        if (!w) return false;
        table_.task_watchers.push_back(std::move(*w));
        logging::log(logging::Level::info, fmt::format("Watch folder appeared and is watched now: {}", entry.first->watch.string()));
        return true;
    });
}

void Engine::Impl::tick(Clock::time_point now) {
    // Events are recorded while paused, so folders are kept watched while paused too.
    keep_watching();
    if (reserve_) reserve_->look_for_room();
    // While paused, recorded files stay in `pending_` and go out on the first tick after the pause
    // on which they are stable.
    if (paused_->load()) return;
    auto ready = pending_->take_stable(now);
    for (auto& job : ready) jobs_->send(std::move(job));
    reload_check(now);
}

// The delay gathers a burst of changes, such as several files being saved, into one rebuild. It
// counts from the first request and is not extended by later ones, so steady writing cannot put
// the rebuild off for ever.
void Engine::Impl::reload_check(Clock::time_point now) {
    if (!reload_stamp_ || now - *reload_stamp_ < RELOAD_DEBOUNCE) return;
    logging::log(logging::Level::info, "Task table hot-reloaded");
    // The new watchers exist before the old ones go, so no event falls into the gap.
    auto fresh = build_table();
    // `fresh` now holds the old table and destroys it on return. Jobs already queued keep their
    // task and script alive through their own pointers.
    std::swap(table_, fresh);
}

bool Engine::Impl::step(Mailbox::Wake wake, Clock::time_point now) {
    switch (wake) {
        case Mailbox::Wake::tick:
            tick(now);
            return true;
        case Mailbox::Wake::reload:
            // Later requests leave the stamp alone. With a stamp just set, the check below
            // normally does nothing, and a later tick does the rebuild.
            if (!reload_stamp_) reload_stamp_ = now;
            reload_check(now);
            return true;
        case Mailbox::Wake::exit:
            logging::log(logging::Level::info, "Exit signal received, engine stopping");
            shut_down();
            return false;
    }
    return true;
}

// Runs on the exit signal and again from the destructor, so every step must bear being repeated.
// The watchers go before `pending_` is cleared, since their callbacks add to it.
void Engine::Impl::shut_down() {
    table_ = TaskTable{};
    config_watcher_.reset();
    lock_.reset();
    jobs_->close();
    pending_->clear();
}

// The special members are defined here because unique_ptr needs the complete Impl to destroy it.
Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;
Engine::~Engine() = default;

// The lock is taken before anything in the data folder is opened, so a start that cannot get it
// leaves log and history alone.
Result<Engine> Engine::start(const fs::path& config_path, std::shared_ptr<notifier::Notifier> notifier,
                             std::shared_ptr<Mailbox> exit, std::shared_ptr<std::atomic<bool>> paused,
                             WatcherFactory watch) {
    const auto data = data_dir();
    auto lock = acquire_lock(data);
    if (!lock) return std::move(lock).error();
    auto impl = std::make_unique<Impl>(data, config_path, std::move(exit), std::move(paused), std::move(watch));
    if (auto st = impl->start(std::move(notifier), std::move(*lock)); !st) return std::move(st).error();
    return Engine(std::move(impl));
}

bool Engine::step(Mailbox::Wake wake, Clock::time_point now) { return impl_->step(wake, now); }

void Engine::loop() {
    auto next_tick = Clock::now() + TICK_INTERVAL;
    for (;;) {
        const auto wake = impl_->mailbox_->wait_until(next_tick);
        const auto now = Clock::now();
        // Only a tick moves the deadline. A reload wake keeps it, so frequent reloads do not push
        // the ticks back.
        if (wake == Mailbox::Wake::tick) {
            next_tick += TICK_INTERVAL;
            // After a long step the missed ticks are dropped, not made up for in a burst.
            if (next_tick < now) next_tick = now + TICK_INTERVAL;
        }
        if (!step(wake, now)) return;
    }
}

// Blocks the calling thread until the mailbox is closed. An error can come only from the start.
Status run(const fs::path& config_path, std::shared_ptr<notifier::Notifier> notifier, std::shared_ptr<Mailbox> exit,
           std::shared_ptr<std::atomic<bool>> paused, WatcherFactory watch) {
    auto engine = Engine::start(config_path, std::move(notifier), std::move(exit), std::move(paused), std::move(watch));
    if (!engine) return std::move(engine).error();
    engine->loop();
    return {};
}

}  // namespace quillmat::engine
