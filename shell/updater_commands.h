// The updater's and the process restart's commands as the pages call them
// ("plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart", ...).
// The update found by the last check and the package downloaded for it are kept here between
// calls, under a mutex; downloads report progress as "updater-download" events to the caller.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/update/package_install.h"
#include "platform/update/updater.h"
#include "shell/commands.h"

namespace quillmat::shell {

inline constexpr std::string_view UPDATER_EVENT = "updater-download";

// Replaces this process by `executable` run with `arguments`; returns only when that failed.
using ExecFn = std::function<Error(const std::filesystem::path& executable, const std::vector<std::string>& arguments)>;

struct UpdaterSetup {
    platform::UpdaterOptions options;
    // Where this program runs from; decides what may be updated and what a relaunch starts.
    std::filesystem::path executable;
    std::vector<std::string> arguments;
    // Receives the progress events instead of the calling window (tests); called on a worker thread.
    using EmitFn = std::function<void(const std::string& window_label, const nlohmann::json& payload)>;
    EmitFn emit;
    // Stands in for replacing the process (tests); by default the real exec.
    ExecFn exec;
};

// Registers the plugin commands of the updater and of the process restart.
void register_updater_commands(CommandTable& table, UpdaterSetup setup);

// Finishes or undoes an update install of the tree `executable` belongs to that was cut short, and
// logs what it did. Called first thing at start, before anything reads the installed files. Should
// the repair put another program in place of this one, this process no longer runs the installed
// version: it becomes the restored program, run with the same `arguments`, through `exec`.
void repair_interrupted_update(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                               const ExecFn& exec);

// The setup of the running program: the context's settings and version, the program's own path.
UpdaterSetup program_updater_setup(const config::AppContext& context);

}  // namespace quillmat::shell
