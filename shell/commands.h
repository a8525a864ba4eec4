// The command dispatcher: the table of the program's own commands, argument decoding by key with
// the fixed error texts, and where each body runs. In-place bodies run on the calling (main)
// thread and reply before dispatch returns; runtime and blocking bodies run on thread pools and
// reply later, the shell carrying the reply back to the main thread. A body that throws answers
// its call with the exception's text wherever it runs.
#pragma once

#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/asset_scope.h"
#include "core/engine/engine.h"
#include "core/base/error.h"
#include "platform/desktop/ipc_call.h"

namespace quillmat::platform {
class Desktop;
}

namespace quillmat::shell {

using platform::IpcCall;

// Where the engine thread leaves the error that ended its run.
struct LastError {
    std::mutex mutex;
    std::optional<std::string> text;
};

// The one engine this application runs. Dropping a handle closes the exit channel and lets the
// thread finish on its own; only stop_engine waits for it.
struct EngineHandle {
    engine::ExitSender exit_sender;
    std::shared_ptr<std::atomic<bool>> paused;
    std::shared_ptr<std::atomic<bool>> finished;
    std::shared_ptr<LastError> last_error;
    std::jthread thread;

    EngineHandle(engine::ExitSender exit, std::shared_ptr<std::atomic<bool>> paused_flag,
                 std::shared_ptr<std::atomic<bool>> finished_flag, std::shared_ptr<LastError> error_slot,
                 std::jthread engine_thread)
        : exit_sender(std::move(exit)),
          paused(std::move(paused_flag)),
          finished(std::move(finished_flag)),
          last_error(std::move(error_slot)),
          thread(std::move(engine_thread)) {}
    EngineHandle(EngineHandle&&) noexcept = default;
    EngineHandle& operator=(EngineHandle&&) = delete;
    ~EngineHandle() {
        exit_sender.close();
        if (thread.joinable()) thread.detach();
    }
};

// Managed state of the shell. Lock order: `EngineState::mutex` before an engine's last-error
// mutex; the engine thread takes only the latter.
struct EngineState {
    std::mutex mutex;
    std::optional<EngineHandle> handle;
};
struct ConfigPath {
    std::filesystem::path path;
};

struct ShellState {
    EngineState engine;
    ConfigPath config_path;
    platform::Desktop* desktop = nullptr;  // the application, once its shell exists
    // The pages' asset scope; task commands add the task folders. None: nothing is granted.
    std::shared_ptr<config::AssetScope> asset_scope;
    // Requested when the application quits: AI requests give up, run now stops between files.
    std::stop_source shutdown;
};

// runtime: a task on the asynchronous runtime; blocking: the same, but the body waits on files
// or the network, so it runs on the pool for blocking work and never holds a runtime thread.
enum class RunOn { in_place, runtime, blocking };

// A body decodes its own arguments (with the decoders below) and replies through the call.
using CommandBody = std::function<void(IpcCall& call, ShellState& state)>;

struct CommandEntry {
    RunOn run_on = RunOn::in_place;
    CommandBody body;
};

class CommandTable {
public:
    void add(std::string name, RunOn run_on, CommandBody body);
    const CommandEntry* find(std::string_view name) const;  // exact, case-sensitive

private:
    std::map<std::string, CommandEntry, std::less<>> entries_;
};

class Dispatcher {
public:
    Dispatcher(CommandTable table, ShellState& state, std::size_t runtime_threads = 4,
               std::size_t blocking_threads = 16);
    ~Dispatcher();  // stops and waits for running bodies

    // False for a name not in the table (the call is left untouched for the shell's own error).
    bool dispatch_command(IpcCall& call);

    // Asks running bodies to end early (see ShellState::shutdown).
    void request_stop();
    // True once no runtime or blocking body runs; false when the deadline came first.
    bool wait_idle(std::chrono::steady_clock::time_point deadline);

private:
    void post_counted(asio::thread_pool& pool, CommandBody body, IpcCall call);

    CommandTable table_;
    ShellState& state_;
    std::mutex running_mutex_;
    std::condition_variable running_cv_;
    int running_ = 0;
    asio::thread_pool runtime_;
    asio::thread_pool blocking_;
};

// Argument decoders. Errors read "invalid args `{key}` for command `{command}`: {reason}".
Result<std::string> arg_text(const IpcCall& call, std::string_view key);
Result<bool> arg_bool(const IpcCall& call, std::string_view key);
Result<double> arg_number(const IpcCall& call, std::string_view key);
Result<std::uint64_t> arg_integer(const IpcCall& call, std::string_view key);
// `expected` names the record in the wrong-type text.
Result<nlohmann::json> arg_object(const IpcCall& call, std::string_view key,
                                  std::string_view expected = "a map");
// The wrong-type error for `value` found under `key` (also for a member of an object argument).
Error wrong_type(const IpcCall& call, std::string_view key, const nlohmann::json& value,
                 std::string_view expected);
// Absent or null gives nullopt.
Result<std::optional<std::string>> opt_text(const IpcCall& call, std::string_view key);
Result<std::optional<std::uint64_t>> opt_integer(const IpcCall& call, std::string_view key);
Result<std::optional<std::uint32_t>> opt_integer32(const IpcCall& call, std::string_view key);

// Sends a body's result: its JSON value, or its error text unchanged.
void reply_with(const IpcCall& call, const Result<nlohmann::json>& result);
// The same for a body that yields text, and for one that yields nothing (null on success).
void reply_text(const IpcCall& call, const Result<std::string>& result);
void reply_status(const IpcCall& call, const Status& status);

// The commands whose bodies exist, registered into `table`.
void register_commands(CommandTable& table);

}  // namespace quillmat::shell
