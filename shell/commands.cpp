/*
 * Routes a call by its command name to a registered body and carries the result or error back
 * through the call's reply. The registration functions fill a table that the dispatcher then owns;
 * dispatch either runs the body at once or moves the call into one of two pools. Bodies read
 * arguments through decoders built on one shared lookup and one error format, and finish through
 * the reply helpers. A counter under a mutex tracks the pool work, so a caller can wait for it to
 * drain.
 */
#include "shell/commands.h"

#include <asio/post.hpp>

#include <limits>

#include "core/base/logging.h"
#include "shell/ai_commands.h"
#include "shell/dry_run.h"
#include "shell/engine_control.h"
#include "shell/misc_commands.h"
#include "shell/task_commands.h"
#include "shell/tray/tray_menu.h"

namespace quillmat::shell {

using nlohmann::json;

void CommandTable::add(std::string name, RunOn run_on, CommandBody body) {
    // Assignment replaces an entry of the same name, so the later registration wins without an
    // error.
    entries_[std::move(name)] = CommandEntry{run_on, std::move(body)};
}

const CommandEntry* CommandTable::find(std::string_view name) const {
    // The map's transparent comparator lets a string_view be looked up without building a string.
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

namespace {

// A body that throws answers its call with the exception's text; nothing it does may take the
// process down (in-place bodies run inside a GLib callback).
void run_guarded(const CommandBody& body, IpcCall& call, ShellState& state) {
    // The catch-all is separate because a thrown value outside std::exception carries no text; the
    // reply then names only the command.
    try {
        body(call, state);
    } catch (const std::exception& e) {
        logging::log(logging::Level::error, "command " + call.command + " failed: " + e.what());
        call.reply.reject(e.what());
    } catch (...) {
        logging::log(logging::Level::error, "command " + call.command + " failed");
        call.reply.reject("command " + call.command + " failed");
    }
}

}  // namespace

// The pools are declared last in the class, so the table, mutex and counter exist before a worker
// thread starts and outlive both pools on destruction. Moving those members below the pools would
// break that.
Dispatcher::Dispatcher(CommandTable table, ShellState& state, std::size_t runtime_threads,
                       std::size_t blocking_threads)
    : table_(std::move(table)), state_(state), runtime_(runtime_threads), blocking_(blocking_threads) {}

Dispatcher::~Dispatcher() {
    // The stop request must precede the joins: join waits for queued as well as running bodies,
    // and the request is what lets long ones give up early.
    request_stop();
    runtime_.join();
    blocking_.join();
}

// A stop_source can't be rearmed, so bodies that start after this see the request as well.
void Dispatcher::request_stop() { state_.shutdown.request_stop(); }

bool Dispatcher::wait_idle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(running_mutex_);
    // Queued bodies count too, while in-place ones never do. Nothing here blocks new dispatches,
    // so true describes only the moment of the check.
    return running_cv_.wait_until(lock, deadline, [&] { return running_ == 0; });
}

void Dispatcher::post_counted(asio::thread_pool& pool, CommandBody body, IpcCall call) {
    {
        // Counted before posting; if the worker did it, wait_idle could see zero while a body
        // still sat in the queue.
        std::lock_guard lock(running_mutex_);
        ++running_;
    }
    asio::post(pool, [this, body = std::move(body), call = std::move(call)]() mutable {
        run_guarded(body, call, state_);
        // The reply goes out with the call, before the body counts as finished.
        call = IpcCall{};
        // Decrementing and notifying under the mutex keeps a waiter from missing the change
        // between testing its predicate and going to sleep.
        std::lock_guard lock(running_mutex_);
        --running_;
        running_cv_.notify_all();
    });
}

bool Dispatcher::dispatch_command(IpcCall& call) {
    const CommandEntry* entry = table_.find(call.command);
    if (!entry) return false;
    if (entry->run_on == RunOn::in_place) {
        run_guarded(entry->body, call, state_);
        return true;
    }
    // The body is copied, since the table keeps its entry for later calls, but the call is moved:
    // after this the caller's object no longer holds the request.
    post_counted(entry->run_on == RunOn::blocking ? blocking_ : runtime_, entry->body, std::move(call));
    return true;
}

namespace {

Error invalid(const IpcCall& call, std::string_view key, const std::string& reason) {
    return Error("invalid args `" + std::string(key) + "` for command `" + call.command + "`: " +
                 reason);
}

// How the decoder names a value it did not expect.
std::string unexpected(const json& v) {
    // Values are dumped as JSON, so a string shows its quotes and escapes, while maps and
    // sequences are named without their contents.
    switch (v.type()) {
        case json::value_t::string: return "string " + v.dump();
        case json::value_t::boolean: return "boolean `" + v.dump() + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case json::value_t::object: return "map";
        case json::value_t::array: return "sequence";
        case json::value_t::null: return "null";
        default: return "unit value";
    }
}

}  // namespace

Error wrong_type(const IpcCall& call, std::string_view key, const json& v, std::string_view expected) {
    // For example, the text "yes" under `paused` gives: invalid args `paused` for command
    // `set_paused`: invalid type: string "yes", expected a boolean.
    return invalid(call, key, "invalid type: " + unexpected(v) + ", expected " + std::string(expected));
}

namespace {

// The value under `key`, or the missing-key / bytes-payload error.
Result<const json*> value_of(const IpcCall& call, std::string_view key, bool optional) {
    // Checked before `optional`, so a bytes payload is an error even for a key that may be absent.
    if (call.bytes_payload) {
        return invalid(call, key,
                       "command " + call.command + " expected a value for key " + std::string(key) +
                           " but the IPC call used a bytes payload");
    }
    if (call.args.is_object()) {
        auto it = call.args.find(key);
        // The pointer refers into call.args and holds only while the call is neither moved nor
        // changed. A key holding null is returned as found; each decoder decides what null means.
        if (it != call.args.end()) return &*it;
    }
    if (optional) return static_cast<const json*>(nullptr);
    return invalid(call, key,
                   "command " + call.command + " missing required key " + std::string(key));
}

Result<std::uint64_t> to_integer(const IpcCall& call, std::string_view key, const json& v,
                                 std::uint64_t max, std::string_view expected) {
    // is_number_integer is true for both signed and unsigned storage, so the sign is tested only
    // on signed values. With max 4294967295, 4294967296 fails the range check, -3 falls through to
    // the next branch, and 2.0 is a wrong type even though it is whole.
    if (v.is_number_integer() && (v.is_number_unsigned() || v.get<std::int64_t>() >= 0)) {
        const auto n = v.get<std::uint64_t>();
        if (n > max) {
            return invalid(call, key, "invalid value: integer `" + v.dump() + "`, expected " +
                                          std::string(expected));
        }
        return n;
    }
    if (v.is_number_integer()) {
        return invalid(call, key, "invalid value: integer `" + v.dump() + "`, expected " +
                                      std::string(expected));
    }
    return wrong_type(call, key, v, expected);
}

}  // namespace

Result<std::string> arg_text(const IpcCall& call, std::string_view key) {
    auto v = value_of(call, key, false);
    if (!v) return std::move(v).error();
    if (!(*v)->is_string()) return wrong_type(call, key, **v, "a string");
    return (*v)->get<std::string>();
}

Result<bool> arg_bool(const IpcCall& call, std::string_view key) {
    auto v = value_of(call, key, false);
    if (!v) return std::move(v).error();
    if (!(*v)->is_boolean()) return wrong_type(call, key, **v, "a boolean");
    return (*v)->get<bool>();
}

Result<double> arg_number(const IpcCall& call, std::string_view key) {
    auto v = value_of(call, key, false);
    if (!v) return std::move(v).error();
    // Integers are accepted too and converted, so magnitudes above 2^53 may be rounded.
    if (!(*v)->is_number()) return wrong_type(call, key, **v, "f64");
    return (*v)->get<double>();
}

Result<std::uint64_t> arg_integer(const IpcCall& call, std::string_view key) {
    auto v = value_of(call, key, false);
    if (!v) return std::move(v).error();
    // With the maximum at the full 64-bit range, only negative numbers can fail as an invalid
    // value.
    return to_integer(call, key, **v, std::numeric_limits<std::uint64_t>::max(), "usize");
}

Result<json> arg_object(const IpcCall& call, std::string_view key, std::string_view expected) {
    auto v = value_of(call, key, false);
    if (!v) return std::move(v).error();
    if (!(*v)->is_object()) return wrong_type(call, key, **v, expected);
    return **v;
}

Result<std::optional<std::string>> opt_text(const IpcCall& call, std::string_view key) {
    auto v = value_of(call, key, true);
    if (!v) return std::move(v).error();
    // The pointer test must come first: absent is a null pointer, whereas an explicit null is a
    // JSON value to look at.
    if (!*v || (*v)->is_null()) return std::optional<std::string>();
    if (!(*v)->is_string()) return wrong_type(call, key, **v, "a string");
    return std::optional((*v)->get<std::string>());
}

namespace {

// An optional unsigned argument of type T; `type_name` is how the error names T.
template <typename T>
Result<std::optional<T>> opt_unsigned(const IpcCall& call, std::string_view key, std::string_view type_name) {
    auto v = value_of(call, key, true);
    if (!v) return std::move(v).error();
    if (!*v || (*v)->is_null()) return std::optional<T>();
    auto n = to_integer(call, key, **v, std::numeric_limits<T>::max(), type_name);
    if (!n) return std::move(n).error();
    // The cast can't drop bits, because to_integer has already refused anything above T's maximum.
    return std::optional(static_cast<T>(*n));
}

}  // namespace

Result<std::optional<std::uint64_t>> opt_integer(const IpcCall& call, std::string_view key) {
    return opt_unsigned<std::uint64_t>(call, key, "usize");
}

Result<std::optional<std::uint32_t>> opt_integer32(const IpcCall& call, std::string_view key) {
    return opt_unsigned<std::uint32_t>(call, key, "u32");
}

void reply_with(const IpcCall& call, const Result<json>& result) {
    if (result) call.reply.resolve(*result);
    else call.reply.reject(result.error().chain());
}

void reply_text(const IpcCall& call, const Result<std::string>& result) {
    if (result) call.reply.resolve(*result);
    else call.reply.reject(result.error().chain());
}

void reply_status(const IpcCall& call, const Status& status) {
    if (status) call.reply.resolve(nullptr);
    else call.reply.reject(status.error().chain());
}

namespace {

void get_logs(IpcCall& call, ShellState&) {
    auto lines = opt_integer(call, "lines");
    if (!lines) return call.reply.reject(lines.error().chain());
    std::optional<std::size_t> count;
    // Two layers: the Result tells whether decoding worked, the optional inside whether a count
    // was given. No count is passed on as nullopt, not as zero.
    if (*lines) count = static_cast<std::size_t>(**lines);
    call.reply.resolve(logging::get_logs(count));
}

}  // namespace

void register_commands(CommandTable& table) {
    // Reads the log file, which can be hundreds of megabytes by the end of a busy day: never on
    // the main thread.
    table.add("get_logs", RunOn::blocking, get_logs);
    register_engine_commands(table);
    register_task_commands(table);
    register_dry_run_command(table);
    register_misc_commands(table);
    register_ai_commands(table);
    tray_menu::register_tray_commands(table);
}

}  // namespace quillmat::shell
