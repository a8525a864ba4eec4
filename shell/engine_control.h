// Engine control: starting the application's one engine on a thread of its own (after a probe of
// engine.lock and a 2 s wait that catches early failures), stopping and pausing it, and the
// status the main window shows. Everything here is called on the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/engine/engine.h"
#include "core/base/error.h"
#include "core/process/notifier.h"
#include "shell/commands.h"

namespace quillmat::shell {

inline constexpr std::string_view ENGINE_EXTERNAL_TEXT = "引擎已由 quillmat watch 运行";

inline constexpr std::chrono::milliseconds ENGINE_START_HANDSHAKE{2000};

// "running" once the engine survived its first `handshake` (or ended cleanly within it); the lock
// probe's and the engine's early failures as the user's texts. Only tests pass another handshake:
// a loaded machine may need longer than 2 s to reach an early failure they want to see.
Result<std::string> start_engine(const std::filesystem::path& config_path, EngineState& state,
                                 std::chrono::milliseconds handshake = ENGINE_START_HANDSHAKE);
// Closes the exit channel and returns once the engine thread has ended; nothing without an engine.
void stop_engine(EngineState& state);
void set_paused(EngineState& state, bool paused);
void toggle_paused(EngineState& state);
bool is_paused(EngineState& state);

// The reply of get_status: engine, data_dir, config_path, tasks_total, tasks_enabled,
// legacy_pending, legacy_count. Forgets an engine that has ended or failed.
nlohmann::ordered_json get_status(EngineState& state);

// Lines of the configuration text that begin with "[[tasks]]" after leading white space.
std::size_t count_legacy_tables(std::string_view config_text);

// The engine thread: runs the engine and leaves either `finished` or the error's whole chain.
void engine_thread_main(const std::filesystem::path& config_path, std::shared_ptr<notifier::Notifier> notifier,
                        std::shared_ptr<engine::Mailbox> exit, std::shared_ptr<std::atomic<bool>> paused,
                        const std::shared_ptr<std::atomic<bool>>& finished,
                        const std::shared_ptr<LastError>& last_error);

// start_engine, stop_engine, set_paused and get_status.
void register_engine_commands(CommandTable& table);

}  // namespace quillmat::shell
