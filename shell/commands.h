// The command dispatcher: the table of the program's own commands, argument decoding by key with
// the fixed error texts, and where each body runs. In-place bodies run on the calling (main)
// thread and reply before dispatch returns; runtime bodies run on a thread pool and reply later,
// the shell carrying the reply back to the main thread.
#pragma once

#include <asio/thread_pool.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "platform/ipc_call.h"

namespace quillmat::platform {
class Desktop;
}

namespace quillmat::shell {

using platform::IpcCall;

// Managed state of the shell. The engine's part comes with engine control.
struct EngineState {};
struct ConfigPath {
    std::filesystem::path path;
};

struct ShellState {
    EngineState engine;
    ConfigPath config_path;
    platform::Desktop* desktop = nullptr;  // the application, once its shell exists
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
