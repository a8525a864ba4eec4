// The main window's commands outside the task editor: the history list, revealing the log folder,
// the interface language to start with, the migration of legacy task rules from the
// configuration file, and run now (on the dispatcher's blocking pool, never on the main thread).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/error.h"
#include "shell/commands.h"

namespace quillmat::shell {

inline constexpr std::uint32_t HISTORY_DEFAULT_LIMIT = 50;

// HistoryEntry records, newest first, through a connection of the command's own: the reply's JSON
// text, written straight from the rows as the query hands them over.
Result<std::string> list_history(const std::filesystem::path& data_dir, std::uint32_t limit,
                                 const std::optional<std::string>& task);

// Opens the log folder in the file manager; false (and an ERROR line in the log) when it could not.
bool open_log_dir();

// "zh", "de", "ja" or "es" by the first two letters of the language tag (ASCII case ignored),
// else "en".
std::string lang_code(std::string_view language_tag);
// lang_code of the user's first preferred language.
std::string get_system_lang();

// MigrationReport {migrated, skipped}. The configuration file is backed up and rewritten only
// when every legacy task was migrated.
Result<nlohmann::ordered_json> migrate_legacy_tasks(const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& config_path);

// The backup beside the configuration file: its extension replaced by "toml.bak".
std::filesystem::path backup_path(const std::filesystem::path& config_path);

// list_history, open_log_dir, get_system_lang, migrate_legacy_tasks and run_task_now.
void register_misc_commands(CommandTable& table);

}  // namespace quillmat::shell
