/*
 * Runs the engine on a thread of its own and controls it through a single handle kept in the
 * shared state. The thread reports its end through either a flag or an error text, which starting
 * and status reporting read back. Starting stores the handle and then watches briefly for an early
 * failure; stopping takes the handle out, closes its exit channel and joins. The state mutex
 * guards the handle, and is released for the long waits.
 */
#include "shell/engine_control.h"

#include <chrono>
#include <iostream>
#include <system_error>
#include <thread>
#include <utility>

#include "core/base/data_dir.h"
#include "core/engine/engine_paths.h"
#include "core/tasks/tasks.h"
#include "core/base/text_file.h"
#include "core/base/utf8.h"
#include "platform/system/desktop_notifier.h"
#include "platform/system/inotify_watcher.h"
#include "shell/main.h"

namespace quillmat::shell {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The pause between two looks at the engine's signals, and so roughly the longest delay before an
// early failure is noticed.
constexpr auto HANDSHAKE_STEP = std::chrono::milliseconds(25);

// The probe is a full acquisition (it also writes our process id); the lock goes again at once.
bool lock_is_free(const fs::path& data) {
    auto lock = engine::acquire_lock(data);
    return lock.ok();
}

bool has_ended(const EngineHandle& handle) {
    // A clean end sets the flag, a failed one leaves a text; either means the thread is done with
    // its work. Callers hold the state mutex, in keeping with the lock order.
    if (handle.finished->load()) return true;
    std::lock_guard lock(handle.last_error->mutex);
    return handle.last_error->text.has_value();
}


}  // namespace

void engine_thread_main(const fs::path& config_path, std::shared_ptr<notifier::Notifier> notifier,
                        std::shared_ptr<engine::Mailbox> exit, std::shared_ptr<std::atomic<bool>> paused,
                        const std::shared_ptr<std::atomic<bool>>& finished,
                        const std::shared_ptr<LastError>& last_error) {
    std::optional<std::string> failure;
    // An exception leaving a thread's top function would terminate the process, so all of them
    // become failure text here.
    try {
        auto result = engine::run(config_path, std::move(notifier), std::move(exit), std::move(paused),
                                  platform::inotify_watcher_factory());
        if (!result) failure = result.error().chain();
    } catch (const std::exception& e) {
        failure = std::string(e.what());
    } catch (...) {
        failure = std::string("engine thread ended abnormally");
    }
    // Exactly one signal is set, as the last step, so whoever sees it can drop the handle without
    // cutting off engine work.
    if (failure) {
        std::lock_guard lock(last_error->mutex);
        last_error->text = std::move(failure);
    } else {
        finished->store(true);
    }
}

Result<std::string> start_engine(const fs::path& config_path, EngineState& state,
                                 std::chrono::milliseconds handshake) {
    // A unique_lock, because the handshake loop has to release and retake it.
    std::unique_lock lock(state.mutex);
    if (state.handle) return std::string("running");
    if (!lock_is_free(data_dir())) return Error(std::string(ENGINE_EXTERNAL_TEXT));

    auto channel = engine::exit_channel();
    auto paused = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto last_error = std::make_shared<LastError>();
    std::shared_ptr<notifier::Notifier> notifier = std::make_shared<platform::DesktopNotifier>();

    std::jthread thread;
    try {
        // The configuration path is copied and the flags are shared, since the thread can outlive
        // this call and even the handle.
        thread = std::jthread([config = config_path, notifier, exit = channel.receiver, paused, finished,
                               last_error]() mutable {
            engine_thread_main(config, std::move(notifier), std::move(exit), std::move(paused), finished,
                               last_error);
        });
    } catch (const std::system_error& e) {
        // Nothing has been stored in the state yet, so a later start begins afresh.
        return Error("引擎启动失败: " + std::string(e.what()));
    }
    // Stored before the wait, so that pausing and stopping can reach the engine while the loop
    // sleeps unlocked.
    state.handle.emplace(std::move(channel.sender), paused, finished, last_error, std::move(thread));

    // A healthy engine never reports back, so the wait always runs to its end; it exists to
    // catch the failures of the first moments (lock, history, configuration file).
    const auto deadline = std::chrono::steady_clock::now() + handshake;
    // Signals are checked before the deadline, so even a zero handshake looks once. With 100 ms
    // the looks fall at about 0, 25, 50, 75 and 100 ms, and the last returns "running".
    for (;;) {
        if (finished->load()) return std::string("running");
        std::optional<std::string> failure;
        {
            std::lock_guard error_lock(last_error->mutex);
            failure = std::exchange(last_error->text, std::nullopt);
        }
        if (failure) {
            // Only our own handle: another caller may have replaced it while we slept.
            if (state.handle && state.handle->last_error == last_error) state.handle.reset();
            return Error("引擎启动失败: " + *failure);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            std::cerr << "[birch-run] WARN: engine start handshake timeout ("
                      << std::chrono::duration<double>(handshake).count() << "s)\n" << std::flush;
            return std::string("running");
        }
        // Sleeping with the mutex held would block other threads' pause, stop and status calls for
        // the whole handshake.
        lock.unlock();
        std::this_thread::sleep_for(HANDSHAKE_STEP);
        lock.lock();
    }
}

void stop_engine(EngineState& state) {
    std::optional<EngineHandle> handle;
    {
        std::lock_guard lock(state.mutex);
        if (!state.handle) return;
        // Handles can be move-constructed but not assigned, hence the emplace followed by a reset.
        // Taking the handle out lets the join below run without the mutex.
        handle.emplace(std::move(*state.handle));
        state.handle.reset();
    }
    // Closing comes before the join, as it is the signal to exit. Once joined, the thread is no
    // longer joinable and the handle's destructor has nothing to detach.
    handle->exit_sender.close();
    if (handle->thread.joinable()) handle->thread.join();
}

void set_paused(EngineState& state, bool paused) {
    std::lock_guard lock(state.mutex);
    // Without an engine the request is dropped; the flag belongs to the handle, and each new
    // engine starts unpaused.
    if (state.handle) state.handle->paused->store(paused);
}

void toggle_paused(EngineState& state) {
    std::lock_guard lock(state.mutex);
    // The load and store are two steps; the mutex keeps another toggle or set_paused from slipping
    // in between.
    if (state.handle) state.handle->paused->store(!state.handle->paused->load());
}

bool is_paused(EngineState& state) {
    std::lock_guard lock(state.mutex);
    return state.handle && state.handle->paused->load();
}

std::size_t count_legacy_tables(std::string_view text) {
    std::size_t count = 0;
    // "a\n[[tasks]]\r\n[[tasks]] # b" counts 2: the carriage return is cut, text after the header
    // is allowed, and the last line needs no newline. A line that begins with "#" isn't counted.
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (utf8::trim(line).starts_with("[[tasks]]")) ++count;
    }
    return count;
}

ordered_json get_status(EngineState& state) {
    const auto data = data_dir();
    {
        std::lock_guard lock(state.mutex);
        // Clearing an ended engine here keeps it from being reported as running and lets the next
        // start_engine get past its handle check.
        if (state.handle && has_ended(*state.handle)) state.handle.reset();
    }
    std::string engine_text;
    {
        std::lock_guard lock(state.mutex);
        // The lock is probed only without a handle of our own; a lock that can't be taken then
        // counts as an engine outside this application.
        if (state.handle) engine_text = "running";
        else engine_text = lock_is_free(data) ? "stopped" : "external";
    }
    const auto config_path = choose_config_path();
    const auto loaded = tasks::load_tasks(data);
    std::size_t enabled = 0;
    for (const auto& t : loaded.tasks) enabled += t.enabled ? 1 : 0;
    auto config_text = read_text_file(config_path);
    // An unreadable configuration file counts as having no legacy tables, so status still
    // succeeds.
    const std::size_t legacy = config_text ? count_legacy_tables(*config_text) : 0;

    // The ordered type keeps the keys in insertion order; resolve_ordered below takes it as it is.
    ordered_json report;
    report["engine"] = engine_text;
    report["data_dir"] = utf8::path_text(data);
    report["config_path"] = utf8::path_text(config_path);
    report["tasks_total"] = loaded.tasks.size();
    report["tasks_enabled"] = enabled;
    report["legacy_pending"] = legacy != 0;
    report["legacy_count"] = legacy;
    return report;
}

void register_engine_commands(CommandTable& table) {
    table.add("start_engine", RunOn::in_place, [](IpcCall& call, ShellState& state) {
        auto result = start_engine(state.config_path.path, state.engine);
        if (result) call.reply.resolve(*result);
        else call.reply.reject(result.error().chain());
    });
    table.add("stop_engine", RunOn::in_place, [](IpcCall& call, ShellState& state) {
        // Runs in place, so the calling thread waits here until the engine thread has ended, and
        // the reply means it is gone.
        stop_engine(state.engine);
        call.reply.resolve(nullptr);
    });
    table.add("set_paused", RunOn::in_place, [](IpcCall& call, ShellState& state) {
        auto paused = arg_bool(call, "paused");
        // A missing or non-boolean argument is rejected before the engine's flag is touched.
        if (!paused) return call.reply.reject(paused.error().chain());
        set_paused(state.engine, *paused);
        call.reply.resolve(nullptr);
    });
    table.add("get_status", RunOn::in_place,
              [](IpcCall& call, ShellState& state) { call.reply.resolve_ordered(get_status(state.engine)); });
}

}  // namespace quillmat::shell
