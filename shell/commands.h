// The command dispatcher: the table of the program's own commands, argument decoding by key with
// the fixed error texts, and where each body runs. In-place bodies run on the calling (main)
// thread and reply before dispatch returns; runtime bodies run on a thread pool and reply later,
// the shell carrying the reply back to the main thread.
#pragma once

#include <asio/thread_pool.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/asset_scope.h"
#include "core/engine.h"
#include "core/error.h"
#include "platform/ipc_call.h"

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
    // The dispatcher's pool for blocking work, while a dispatcher serves this state.
    asio::thread_pool* blocking_pool = nullptr;
};

enum class RunOn { in_place, runtime };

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
               std::size_t blocking_threads = 8);
    ~Dispatcher();  // waits for running bodies

    // False for a name not in the table (the call is left untouched for the shell's own error).
    bool dispatch_command(IpcCall& call);

    // For runtime bodies that must wait on blocking work.
    asio::thread_pool& blocking_pool() { return blocking_; }

private:
    CommandTable table_;
    ShellState& state_;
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

// The commands whose bodies exist, registered into `table`.
void register_commands(CommandTable& table);

}  // namespace quillmat::shell
