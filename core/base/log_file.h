// The daily log files themselves: lines appended whole to "<prefix>.log.<local date>", and the
// last lines of a file read from its end, so the log view costs the same on a day of a million
// lines as on a quiet one.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/unique_fd.h"

namespace quillmat::logging {

// The calendar time of `t` in the local zone; in UTC when the local offset cannot be determined.
std::tm local_tm(std::time_t t);

// "app.log.2025-03-01" for the prefix "app" and the local date of `t`.
std::string daily_file_name(std::string_view prefix, std::time_t t);

// Appends lines to the file of the local day each line is written on, moving to a new file at
// local midnight. Only one thread may use an object at a time.
class DailyFile {
public:
    DailyFile(std::filesystem::path dir, std::string prefix);

    // Opens (creating when missing) the file of `now`'s date. A line left unfinished at the end
    // of it (a write cut short before this process) is taken off first.
    Status open(std::chrono::system_clock::time_point now);

    // Writes `line`, which ends in a line feed, whole or not at all: when the disk takes only part
    // of it, the file is cut back to where it stood, so the next line never lands on a fragment.
    Status append(std::string_view line, std::chrono::system_clock::time_point when);

private:
    std::filesystem::path dir_;
    std::string prefix_;
    UniqueFd fd_;
    std::chrono::system_clock::time_point next_day_{};
};

// The last `n` lines of `file`, oldest first: lines end at line feeds (a carriage return before
// one is not part of the line, and a final line feed starts no further line), bytes that are not
// UTF-8 read as U+FFFD. Only the end of the file that holds them is read. nullopt when the file
// cannot be opened or read.
std::optional<std::vector<std::string>> last_lines(const std::filesystem::path& file, std::size_t n);

}  // namespace quillmat::logging
