// The application log: one file a day in <data>/logs, written by a background thread.
//
// Before init() every message goes to standard error; afterwards to the daily file, filtered by
// origin ("quillmat_core" from INFO, everything else from WARN). Any thread may log at any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmat {
class DiskReserve;
}

namespace quillmat::logging {

inline constexpr std::string_view CORE_ORIGIN = "quillmat_core::logging";

// Sets up logging into <data_dir>/logs. Later calls only re-create the folder and today's file.
void init(const std::filesystem::path& data_dir);

// The set-up itself, with an explicit log folder and filter text ("target=level,default").
void init_subscriber(const std::filesystem::path& log_dir, std::string_view filter);

enum class Level { info, warn, error };

// The level as a line before init() shows it: "INFO", "WARN", "ERROR".
std::string_view name(Level level);

void log(Level level, std::string_view message);

// The same for modules that log under an origin of their own (filtered by origin).
void log_from(std::string_view origin, Level level, std::string_view message);

// The last `lines` lines (default 200) of today's file, oldest first; empty on any problem.
std::vector<std::string> get_logs(std::optional<std::size_t> lines);

// The log folder recorded by the first init, if any.
std::optional<std::filesystem::path> log_dir();

// Room on the log's disk to use when it is full (core/base/disk_reserve): a line the disk refuses
// gives it back and is written again. Only a reserve in the folder that holds the log folder is
// taken; the log keeps it until another one is given.
void use_reserve(std::shared_ptr<DiskReserve> reserve);

// Logs `message` and, when the log goes to its file, says it on standard error as well: for what
// the person who stops the program must see even without the log.
void log_and_tell(Level level, std::string_view message);

// Waits (up to `limit`) until queued lines have reached the file.
void flush(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

// Deletes files in `dir` whose name ends in a date 15 or more days before `today`.
void prune_old_logs(const std::filesystem::path& dir, std::chrono::sys_days today);

// Today's file name by the local date, e.g. "app.log.2025-03-01".
std::string today_file_name();

}  // namespace quillmat::logging
