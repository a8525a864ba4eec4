/*
 * Takes messages from many threads and writes them, one line each, to a log file per day through a
 * single writer thread. A message is cleaned in the caller's thread, passed to the logger of its
 * origin, filtered by level and copied into a bounded queue; the writer then formats it and
 * appends it to the file, or to standard error when no file could be opened. The set-up runs once
 * and publishes the finished pipeline through an atomic pointer. Messages logged before
 * initialisation go straight to standard error. Reading the log goes to the file, so lines still
 * in the queue do not show.
 */
#include "core/base/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/base/disk_reserve.h"
#include "core/base/log_file.h"
#include "core/base/log_queue.h"
#include "core/base/utf8.h"
#include "core/base/version.h"

namespace quillmat::logging {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PREFIX = "app";
constexpr std::size_t QUEUE_LINES = 128'000;

// A parsed filter text such as "quillmat_core=info,warn": the longest matching target wins,
// the bare level is the default for every other origin.
class Filter {
public:
    // For "quillmat_core=info,warn" the first item has a "=" and becomes a target at info, and the
    // second becomes the default, warn. Empty items are skipped, and a later bare level replaces
    // an earlier one.
    static Filter parse(std::string_view text) {
        Filter f;
        std::size_t start = 0;
        // The last item sets `end` to text.size(), so `start` becomes one past it and the loop
        // ends: a text of 6 characters stops at start 7.
        while (start <= text.size()) {
            auto end = text.find(',', start);
            if (end == std::string_view::npos) end = text.size();
            auto item = text.substr(start, end - start);
            if (auto eq = item.find('='); eq != std::string_view::npos) {
                f.targets_.emplace_back(std::string(item.substr(0, eq)), level_of(item.substr(eq + 1)));
            } else if (!item.empty()) {
                f.default_ = level_of(item);
            }
            start = end + 1;
        }
        return f;
    }

    // Targets match as plain prefixes. With targets "quillmat" (8 characters) and "quillmat_core"
    // (13), the origin "quillmat_core" takes the level of the second, whatever their order in the
    // text.
    spdlog::level::level_enum level_for(std::string_view origin) const {
        std::size_t best = 0;
        auto level = default_;
        for (const auto& [target, lvl] : targets_) {
            // With ">=", the later of two equal targets wins, and an empty target (size 0) still
            // overrides the default.
            if (origin.starts_with(target) && target.size() >= best) {
                best = target.size();
                level = lvl;
            }
        }
        return level;
    }

private:
    // A level name that is not recognised gives off, which silences the target or default it was
    // written for.
    static spdlog::level::level_enum level_of(std::string_view s) {
        const std::string lower = utf8::ascii_lower(s);
        if (lower == "trace") return spdlog::level::trace;
        if (lower == "debug") return spdlog::level::debug;
        if (lower == "info") return spdlog::level::info;
        if (lower == "warn") return spdlog::level::warn;
        if (lower == "error") return spdlog::level::err;
        return spdlog::level::off;
    }

    std::vector<std::pair<std::string, spdlog::level::level_enum>> targets_;
    // A filter text without a bare level leaves origins that match no target silent.
    spdlog::level::level_enum default_ = spdlog::level::off;
};

// Set by the first initialisation and neither changed nor freed afterwards, so readers may use the
// pointer without a lock.
struct Recorded {
    fs::path dir;
    std::string prefix;
};

using Queue = LineQueue<spdlog::details::log_msg_buffer>;

// What every logger writes to: the line is copied into the queue and the caller goes on; the
// writer thread hands it to the file.
class QueueSink final : public spdlog::sinks::sink {
public:
    explicit QueueSink(Queue& queue) : queue_(queue) {}
    // A log_msg only views the caller's name and text, which may be gone when the writer gets to
    // the line; the buffer owns a copy.
    void log(const spdlog::details::log_msg& msg) override { queue_.push(spdlog::details::log_msg_buffer(msg)); }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    // Lines cross the queue unformatted. The formatter belongs to the sink behind the queue, so a
    // pattern set on a logger changes nothing.
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    Queue& queue_;
};

class DailyFileSink;

// The pipeline once it exists. Never destroyed, so the writer thread outlives every caller,
// including code that logs while the process is shutting down.
struct Pipeline {
    // Must stay declared before `to_queue`, which keeps a reference to it.
    Queue queue{QUEUE_LINES};
    std::shared_ptr<QueueSink> to_queue = std::make_shared<QueueSink>(queue);
    spdlog::sink_ptr sink;
    // The same sink when it is the daily file.
    std::shared_ptr<DailyFileSink> file_sink;
    std::jthread writer;
    Filter filter;
    long offset_seconds = 0;
    // Made before the pipeline is published and not replaced later, so it is read without the
    // mutex that guards `loggers`.
    std::shared_ptr<spdlog::logger> core;
    std::mutex loggers_mutex;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

std::once_flag g_record_once;
std::atomic<const Recorded*> g_recorded{nullptr};
// Set before the pipeline exists; from then on messages no longer fall back to standard error in
// log_from.
std::atomic<bool> g_initialised{false};
std::once_flag g_setup_once;
std::atomic<Pipeline*> g_pipeline{nullptr};
std::terminate_handler g_previous_terminate = nullptr;

std::string stamp(const std::tm& tm, long millis) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

// Splits a time into whole seconds and 0 to 999 milliseconds. Before 1970 the division rounds
// towards zero, so a second is borrowed: -1 ms gives 0 and -1, then -1 s and 999 ms.
std::pair<std::time_t, long> split_time(std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(tp.time_since_epoch()).count();
    auto secs = ms / 1000;
    auto rem = ms % 1000;
    if (rem < 0) rem += 1000, secs -= 1;
    return {static_cast<std::time_t>(secs), static_cast<long>(rem)};
}

// The file's time stamp: UTC shifted by the offset fixed at set-up, so a daylight-saving change
// mid-run does not make the column jump.
class StampFlag final : public spdlog::custom_flag_formatter {
public:
    explicit StampFlag(long offset) : offset_(offset) {}
    // The shift makes gmtime_r yield local time: with an offset of 3600, 12:00:00 UTC is written
    // as 13:00:00. The time spdlog passes in is ignored.
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        auto [secs, millis] = split_time(msg.time);
        const std::time_t shifted = secs + offset_;
        std::tm tm{};
        gmtime_r(&shifted, &tm);
        const auto text = stamp(tm, millis);
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<StampFlag>(offset_); }

private:
    long offset_;
};

// Pads each name to five characters so the columns line up. Critical shares ERROR, and levels
// without a case keep " INFO".
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view text = " INFO";
        switch (msg.level) {
            case spdlog::level::trace: text = "TRACE"; break;
            case spdlog::level::debug: text = "DEBUG"; break;
            case spdlog::level::warn: text = " WARN"; break;
            case spdlog::level::err:
            case spdlog::level::critical: text = "ERROR"; break;
            default: break;
        }
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter(long offset) {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
    // The flags are added before set_pattern, because the pattern is compiled there and has to
    // know them. A line reads: stamp, level, origin, colon, message.
    f->add_flag<StampFlag>('*', offset).add_flag<LevelFlag>('~').set_pattern("%* %~ %n: %v");
    return f;
}

// Hands every line to the day's file at once and whole. Only the writer thread logs through it,
// so callers never wait, and the log view (which reads the file) sees a line as soon as it has
// been written, and never half of one.
class DailyFileSink final : public spdlog::sinks::sink {
public:
    explicit DailyFileSink(DailyFile file) : file_(std::move(file)) {}
    // The day is chosen by the time the message was logged, not written: a line logged just before
    // midnight and taken from the queue just after still goes to the old day's file.
    void log(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        // The temporary shared_ptr lives until the whole call ends, so replacing the reserve from
        // another thread cannot free it during the write.
        const auto written = write_with_reserve(
            reserve().get(), [&] { return file_.append(std::string_view(line.data(), line.size()), msg.time); },
            [&](const Status&) { return file_.out_of_space(); });
        // The exception ends in write_lines, which reports the loss on standard error and goes on
        // with the next line.
        if (!written) throw spdlog::spdlog_ex(written.error().chain());
    }
    // May run on another thread while the writer logs, hence the mutex. The file and the formatter
    // need none: once the writer has started, it alone uses them.
    void use_reserve(std::shared_ptr<DiskReserve> reserve) {
        std::lock_guard lock(reserve_mutex_);
        reserve_ = std::move(reserve);
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override { formatter_ = std::move(formatter); }

private:
    // Returns a copy, so the lock is not held during the disk write.
    std::shared_ptr<DiskReserve> reserve() {
        std::lock_guard lock(reserve_mutex_);
        return reserve_;
    }

    DailyFile file_;
    std::unique_ptr<spdlog::formatter> formatter_;
    std::mutex reserve_mutex_;
    std::shared_ptr<DiskReserve> reserve_;
};

spdlog::level::level_enum spdlog_level(Level level) {
    switch (level) {
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
        case Level::info: break;
    }
    return spdlog::level::info;
}

// The level is set on the logger, so a filtered line is discarded in the caller's thread and takes
// no room in the queue.
std::shared_ptr<spdlog::logger> make_logger(Pipeline& p, std::string_view origin) {
    auto logger = std::make_shared<spdlog::logger>(std::string(origin), p.to_queue);
    logger->set_level(p.filter.level_for(origin));
    return logger;
}

// The writer thread's loop, which does not return. Exceptions are caught here because one leaving
// the thread would end the process through std::terminate.
void write_lines(Pipeline& p) {
    for (;;) {
        auto line = p.queue.take();
        try {
            p.sink->log(line);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "log line lost: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "log line lost\n");
        }
        // Reached after a failed write too; otherwise the queue would stay busy and flush would
        // wait out its full limit.
        p.queue.done();
    }
}

// Loggers are made on first use and kept under their origin. The caller gets its own shared_ptr,
// so it can log after the lock is released.
std::shared_ptr<spdlog::logger> logger_for(Pipeline& p, std::string_view origin) {
    if (origin == CORE_ORIGIN) return p.core;
    std::lock_guard lock(p.loggers_mutex);
    if (auto it = p.loggers.find(origin); it != p.loggers.end()) return it->second;
    auto logger = make_logger(p, origin);
    p.loggers.emplace(std::string(origin), logger);
    return logger;
}

// Seconds east of UTC, for example 3600 for one hour ahead; 0, meaning UTC stamps, when local time
// cannot be found.
long local_offset_seconds() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (!localtime_r(&now, &tm)) return 0;
    return tm.tm_gmtoff;
}

// Creates the file when missing and leaves existing content alone. A failure is ignored here; the
// set-up opens the file itself and handles the error.
void touch(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
}

// One decimal field of a log file's date: digits only, an optional "+" allowed where `plus`.
std::optional<long> date_field(std::string_view s, bool plus) {
    if (plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
    // Nine digits give at most 999999999, which fits even a 32-bit long, so the sum below cannot
    // overflow.
    if (s.empty() || s.size() > 9) return std::nullopt;
    long value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Reads the part after the last dot, so "app.log.2025-03-01" gives 2025-03-01. The prefix is not
// checked: another file name ending in such a date counts as well.
std::optional<std::chrono::sys_days> date_of_log_name(std::string_view name) {
    const auto dot = name.rfind('.');
    const auto tail = dot == std::string_view::npos ? name : name.substr(dot + 1);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dash = tail.find('-', start);
        parts.push_back(tail.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (parts.size() != 3) return std::nullopt;
    const auto y = date_field(parts[0], true);
    const auto m = date_field(parts[1], false);
    const auto d = date_field(parts[2], false);
    if (!y || !m || !d || *y < 1 || *y > 9999 || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
    using namespace std::chrono;
    // Counting from the first of the month lets a day beyond its end roll over: 2025-02-31 becomes
    // 3 March.
    return sys_days(year(static_cast<int>(*y)) / month(static_cast<unsigned>(*m)) / day(1)) + days(*d - 1);
}

// Runs when the process terminates abnormally. The cause must be logged and flushed before the
// earlier handler is called, since that one usually does not return.
void panic_hook() {
    std::string info = "std::terminate called without an active exception";
    if (auto ex = std::current_exception()) {
        try {
            std::rethrow_exception(ex);
        } catch (const std::exception& e) {
            info = fmt::format("uncaught exception: {}", e.what());
        } catch (...) {
            info = "uncaught exception of unknown type";
        }
    }
    log(Level::error, fmt::format("panic: {}", info));
    // The limit keeps a stuck writer from holding up the end of the process.
    flush(std::chrono::milliseconds(1000));
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

void set_up_pipeline(const fs::path& dir, std::string_view filter) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    auto today = floor<days>(now);
    // A clock set before 1970 counts as the first day of 1970.
    if (today < sys_days{}) today = sys_days{};
    prune_old_logs(dir, today);

    auto* p = new Pipeline();
    p->offset_seconds = local_offset_seconds();
    p->filter = Filter::parse(filter);
    DailyFile file(dir, std::string(PREFIX));
    if (auto opened = file.open(now); opened) {
        p->file_sink = std::make_shared<DailyFileSink>(std::move(file));
        p->sink = p->file_sink;
    } else {
        // No file to write to: keep the log alive on standard error rather than losing it.
        p->sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        std::fprintf(stderr, "log file unavailable, logging to standard error: %s\n", opened.error().chain().c_str());
    }
    p->sink->set_formatter(make_formatter(p->offset_seconds));
    p->core = make_logger(*p, CORE_ORIGIN);
    // Started after the sink and its formatter are in place, because the thread reads them without
    // a lock.
    p->writer = std::jthread([p] { write_lines(*p); });
    // Release pairs with the acquire loads elsewhere: a thread that sees the pointer also sees the
    // finished pipeline.
    g_pipeline.store(p, std::memory_order_release);

    // Installed after the pipeline is published, since the hook logs through it and its message
    // would otherwise be dropped. The same holds for the start line below.
    g_previous_terminate = std::set_terminate(panic_hook);
    log(Level::info, fmt::format("app start version={}", APP_VERSION));
}

}  // namespace

// Removes files whose name carries a date 15 or more days back. On 2025-03-16, the file of 03-01
// goes (15 days) and that of 03-02 stays (14). Future dates give a negative age and stay.
void prune_old_logs(const fs::path& dir, std::chrono::sys_days today) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (const auto& entry : it) {
        const auto name = entry.path().filename().string();
        if (!utf8::is_valid(name)) continue;
        const auto date = date_of_log_name(name);
        if (!date) continue;
        if ((today - *date).count() >= 15) {
            std::error_code ignored;
            // A file that cannot be removed is left for the next start to try again.
            fs::remove(entry.path(), ignored);
        }
    }
}

std::string today_file_name() { return daily_file_name(PREFIX, std::time(nullptr)); }

void init(const fs::path& data_dir) {
    init_subscriber(data_dir / "logs", fmt::format("quillmat_core={},warn", "info"));
}

// The first call decides the directory and the filter for the whole process; later calls change
// neither.
void init_subscriber(const fs::path& dir, std::string_view filter) {
    std::call_once(g_record_once, [&] { g_recorded.store(new Recorded{dir, std::string(PREFIX)}); });
    std::error_code ec;
    // An error is not reported here: if the directory is missing, opening the file fails and the
    // set-up turns to standard error.
    fs::create_directories(dir, ec);
    g_initialised.store(true);
    touch(dir / today_file_name());
    std::call_once(g_setup_once, [&] { set_up_pipeline(dir, filter); });
}

// The names are string literals and so end in a zero byte, which log_and_tell relies on when it
// passes data() to "%s".
std::string_view name(Level level) {
    switch (level) {
        case Level::warn: return "WARN";
        case Level::error: return "ERROR";
        case Level::info: break;
    }
    return "INFO";
}

void log_from(std::string_view origin, Level level, std::string_view raw_message) {
    // Messages carry file names, script output and library texts: whatever their bytes, each
    // becomes one line of valid UTF-8, so nothing can forge a line or make the file unreadable.
    const std::string message = utf8::one_line(raw_message);
    if (!g_initialised.load(std::memory_order_acquire)) {
        auto [secs, millis] = split_time(std::chrono::system_clock::now());
        // Built whole and written with one call, so that lines from several threads do not mix.
        const auto line = fmt::format("{} [{}] {}\n", stamp(local_tm(secs), millis), name(level), message);
        std::fwrite(line.data(), 1, line.size(), stderr);
        return;
    }
    // Between the mark and the pipeline's start nobody receives the message, as documented.
    auto* p = g_pipeline.load(std::memory_order_acquire);
    if (!p) return;
    // Passed as a string view, the message is taken as finished text: braces in it are not read as
    // format fields.
    logger_for(*p, origin)->log(spdlog_level(level), spdlog::string_view_t(message.data(), message.size()));
}

void log(Level level, std::string_view message) { log_from(CORE_ORIGIN, level, message); }

// Has no effect before the set-up or when logging goes to standard error.
void use_reserve(std::shared_ptr<DiskReserve> reserve) {
    auto* p = g_pipeline.load(std::memory_order_acquire);
    const auto* r = g_recorded.load();
    if (!p || !p->file_sink || !r || !reserve) return;
    // The reserve must lie in the directory that holds the log directory: for logs in
    // "/data/logs", a file directly in "/data". Paths are compared as text, without resolving
    // links.
    if (reserve->file().parent_path().lexically_normal() != r->dir.parent_path().lexically_normal()) return;
    p->file_sink->use_reserve(std::move(reserve));
}

void log_and_tell(Level level, std::string_view message) {
    log(level, message);
    // Before initialisation log() has already written to standard error, so printing again would
    // show the message twice.
    if (!g_initialised.load(std::memory_order_acquire)) return;
    std::fprintf(stderr, "[%s] %s\n", name(level).data(), utf8::one_line(message).c_str());
}

std::optional<fs::path> log_dir() {
    if (const auto* r = g_recorded.load()) return r->dir;
    return std::nullopt;
}

void flush(std::chrono::milliseconds limit) {
    auto* p = g_pipeline.load(std::memory_order_acquire);
    if (!p) return;
    // Idle means empty and not busy, so a line already taken but not yet written is waited for
    // too. When the limit passes first, lines may remain unwritten.
    p->queue.wait_idle(std::chrono::steady_clock::now() + limit);
    p->sink->flush();
}

std::vector<std::string> get_logs(std::optional<std::size_t> lines) {
    const auto* r = g_recorded.load();
    if (!r) return {};
    // The name is worked out on each call, so the view moves to the new file at midnight. A
    // missing or unreadable file gives an empty list.
    return last_lines(r->dir / today_file_name(), lines.value_or(200)).value_or(std::vector<std::string>{});
}

}  // namespace quillmat::logging
