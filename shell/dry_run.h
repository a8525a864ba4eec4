// The editor's dry run: checks a script, runs its on_file once on a sample from the task's watch
// folder exactly as the engine would, and describes each returned operation in one Chinese line
// without performing any of them. Nothing is written, moved, recorded or notified.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/script/script.h"
#include "shell/commands.h"

namespace quillmat::shell {

// `source` none: the task's saved script.
Result<std::vector<std::string>> dry_run_script(const std::filesystem::path& data_dir, std::string_view name,
                                                const std::optional<std::string>& source);

// The first entry of the watch folder (one level, byte order of names) that is a regular file,
// links followed, and bears no reserved name; none when there is no such entry.
std::optional<std::filesystem::path> pick_sample(const std::filesystem::path& watch);

std::string describe_op(const script::Op& op);

void register_dry_run_command(CommandTable& table);

}  // namespace quillmat::shell
