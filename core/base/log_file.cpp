#include "core/base/log_file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "core/base/utf8.h"

namespace quillmat::logging {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// How much of a file is read at a time while looking back for line feeds: the default 200 lines
// of the log view usually lie in the first block.
constexpr std::size_t TAIL_BLOCK_BYTES = 64 * 1024;

// Reads `size` bytes at `offset`; the count actually read (short at the end of the file), or
// nullopt on an error.
std::optional<std::size_t> read_at(int fd, char* into, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const auto n = ::pread(fd, into + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Where the `count`-th line feed before `end` stands, counting back from `end`; -1 when the file
// holds fewer; nullopt when it cannot be read.
std::optional<off_t> line_feed_back(int fd, off_t end, std::size_t count) {
    std::string block(TAIL_BLOCK_BYTES, '\0');
    for (off_t pos = end; pos > 0;) {
        const auto size = static_cast<std::size_t>(std::min<off_t>(pos, static_cast<off_t>(TAIL_BLOCK_BYTES)));
        const off_t from = pos - static_cast<off_t>(size);
        const auto got = read_at(fd, block.data(), size, from);
        if (!got || *got != size) return std::nullopt;
        for (std::size_t left = size; left > 0;) {
            const auto* feed = static_cast<const char*>(::memrchr(block.data(), '\n', left));
            if (!feed) break;
            left = static_cast<std::size_t>(feed - block.data());
            if (--count == 0) return from + static_cast<off_t>(left);
        }
        pos = from;
    }
    return -1;
}

// Whether the file's last line lacks its line feed: a write cut short, or one still going on in
// another process (whose own line feed then follows the end this process writes, as a line of
// its own that readers skip).
Result<bool> ends_unfinished(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_error("cannot read the log file's size");
    if (st.st_size == 0) return false;
    char last = 0;
    if (read_at(fd, &last, 1, st.st_size - 1) != std::optional<std::size_t>(1)) {
        return os_error("cannot read the log file");
    }
    return last != '\n';
}

// Overwrites the last bytes this process wrote, which end at the file offset of `fd` (opened for
// appending), with `mark`. Writes in place need no more room on a full disk.
bool overwrite_end(int fd, std::string_view mark) {
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end < static_cast<off_t>(mark.size())) return false;
    // Appending mode would send the bytes to the end of the file, after another process's lines.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0) return false;
    const auto n = ::pwrite(fd, mark.data(), mark.size(), end - static_cast<off_t>(mark.size()));
    const bool restored = ::fcntl(fd, F_SETFL, flags) == 0;
    return restored && n == static_cast<ssize_t>(mark.size());
}

Clock::time_point next_local_midnight(std::time_t t) {
    std::tm tm = local_tm(t);
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_mday += 1;
    tm.tm_isdst = -1;
    const std::time_t next = std::mktime(&tm);
    if (next == static_cast<std::time_t>(-1) || next <= t) return Clock::from_time_t(t + 24 * 60 * 60);
    return Clock::from_time_t(next);
}

}  // namespace

std::tm local_tm(std::time_t t) {
    std::tm tm{};
    if (!localtime_r(&t, &tm)) gmtime_r(&t, &tm);
    return tm;
}

std::string daily_file_name(std::string_view prefix, std::time_t t) {
    const std::tm tm = local_tm(t);
    return fmt::format("{}.log.{:04}-{:02}-{:02}", prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

DailyFile::DailyFile(fs::path dir, std::string prefix) : dir_(std::move(dir)), prefix_(std::move(prefix)) {}

Status DailyFile::open(Clock::time_point now) {
    const std::time_t t = Clock::to_time_t(now);
    const fs::path file = dir_ / daily_file_name(prefix_, t);
    // Close-on-exec: the file must not leak into programs the application starts. Readable, so
    // that the end of an existing file can be checked for an unfinished line.
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return os_error("cannot open the log file " + utf8::path_text(file));
    auto unfinished = ends_unfinished(fd.get());
    if (!unfinished) return unfinished.error();
    fd_ = std::move(fd);
    end_first_ = *unfinished;
    next_day_ = next_local_midnight(t);
    return {};
}

Status DailyFile::append(std::string_view line, Clock::time_point when) {
    out_of_space_ = false;
    if (!fd_ || when >= next_day_) {
        if (auto opened = open(when); !opened) return opened;
    }
    std::string ended;
    std::string_view bytes = line;
    if (end_first_) {
        ended.reserve(TORN_END.size() + line.size());
        ended.append(TORN_END).append(line);
        bytes = ended;
    }
    // One write, never continued: with appending, a second write could land after lines other
    // processes appended in between, splitting this one around theirs.
    ssize_t n = 0;
    do {
        n = ::write(fd_.get(), bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(bytes.size())) {
        end_first_ = false;
        return {};
    }
    const int err = n < 0 ? errno : EIO;
    // A regular file takes a write short only when it has no room for the rest.
    out_of_space_ = n > 0 || err == ENOSPC || err == EDQUOT;
    if (n <= 0) return Error("log line not written", os_error(err));
    const auto written = static_cast<std::size_t>(n);
    // When only the CAN went in, the unfinished line it follows is still ended by the next write.
    // A single byte of the line itself can take only the line feed: it leaves an empty line.
    const bool only_the_mark = written == 1 && end_first_;
    if (!only_the_mark) end_first_ = !overwrite_end(fd_.get(), written == 1 ? TORN_END.substr(1) : TORN_END);
    return Error("log line not written", Error("cut short"));
}

std::optional<std::vector<std::string>> last_lines(const fs::path& file, std::size_t n) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    std::vector<std::string> lines;
    const off_t end = st.st_size;
    if (n == 0 || end == 0) return lines;

    char last = 0;
    if (read_at(fd.get(), &last, 1, end - 1) != std::optional<std::size_t>(1)) return std::nullopt;
    // A final line feed ends the last line; it starts none.
    const off_t text_end = last == '\n' ? end - 1 : end;
    constexpr auto MAX = std::numeric_limits<std::size_t>::max();
    // Lines that are not records are counted back over too: when they leave fewer than `n`
    // records, twice as many lines are taken from the end, until the file's start.
    for (std::size_t wanted = n;; wanted = wanted > MAX / 2 ? MAX : wanted * 2) {
        const auto feed = line_feed_back(fd.get(), text_end, wanted);
        if (!feed) return std::nullopt;
        const off_t start = *feed + 1;
        std::string bytes(static_cast<std::size_t>(end - start), '\0');
        const auto got = read_at(fd.get(), bytes.data(), bytes.size(), start);
        if (!got) return std::nullopt;
        bytes.resize(*got);
        // A file written before every line was made valid may still hold bad bytes: they show as
        // U+FFFD rather than blanking the whole day. Line feeds are never part of a bad sequence,
        // so the lines are the same whether the whole file or only its end is converted.
        const std::string text = utf8::lossy(bytes);
        std::string().swap(bytes);

        lines.clear();
        for (std::size_t pos = 0; pos < text.size();) {
            auto nl = text.find('\n', pos);
            const bool has_nl = nl != std::string::npos;
            if (!has_nl) nl = text.size();
            std::string_view line(text.data() + pos, nl - pos);
            if (has_nl && line.ends_with('\r')) line.remove_suffix(1);
            if (line.find(TORN_END.front()) == std::string_view::npos) lines.emplace_back(line);
            pos = nl + 1;
        }
        if (lines.size() >= n || start == 0) break;
    }
    if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
    return lines;
}

}  // namespace quillmat::logging
