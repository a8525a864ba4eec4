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
// local midnight. Other processes (a second instance, a command-line engine) may append to the
// same file at the same time: each line goes in with one write, and nothing is ever taken out of
// the file, so no line of theirs can be lost. A write the disk cuts short is ended where it
// stands with TORN_END, which readers know to skip. Only one thread may use an object at a time.
class DailyFile {
public:
    DailyFile(std::filesystem::path dir, std::string prefix);

    // Opens (creating when missing) the file of `now`'s date. A line left unfinished at the end
    // of it (a write cut short in a process that then died) is ended by this object's next line.
    Status open(std::chrono::system_clock::time_point now);

    // Writes `line`, which ends in a line feed and holds no other, in one write. When the disk
    // takes only part of it, the part written is ended in place with TORN_END (its own last bytes
    // overwritten, which needs no more room), so whatever another process appends after it and
    // the next line of this one start on lines of their own.
    Status append(std::string_view line, std::chrono::system_clock::time_point when);
    // Whether the last append failed for lack of space: cut short, or refused as the disk (or the
    // writer's quota) was full.
    bool out_of_space() const { return out_of_space_; }

private:
    std::filesystem::path dir_;
    std::string prefix_;
    UniqueFd fd_;
    std::chrono::system_clock::time_point next_day_{};
    // The file ends in a line that is not finished: the next write ends it first.
    bool end_first_ = false;
    bool out_of_space_ = false;
};

// How a line that a write left unfinished is ended: the byte CAN, which a record never holds
// (messages are escaped), and a line feed.
inline constexpr std::string_view TORN_END = "\x18\n";

// The last `n` records of `file`, oldest first: lines end at line feeds (a carriage return before
// one is not part of the line, and a final line feed starts no further line), bytes that are not
// UTF-8 read as U+FFFD, and a line that is not a whole record (one holding CAN) is skipped.
// Only the end of the file that holds them is read. nullopt when the file cannot be opened or read.
std::optional<std::vector<std::string>> last_lines(const std::filesystem::path& file, std::size_t n);

}  // namespace quillmat::logging
