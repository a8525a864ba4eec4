// list_history and get_logs over a year of data, through the real dispatcher: a history of a
// million rows and a busy day's log of a few hundred megabytes. For each command it prints the
// reply's size, the process's peak memory while the command ran (above what the process held
// before it) as a multiple of the reply, the memory still held once the reply is gone, and how
// long get_status took when idle and while the command ran.
//
//   history_log_bench [rows] [log_mb] [data_dir] [--tree]
//
// rows: history rows (default 1,000,000); log_mb: size of today's log (default 344). With a
// data_dir the generated history and log are kept there and reused by later runs (a fresh
// temporary folder otherwise). --tree also measures the reply built as a JSON tree first, the way
// list_history once built it, for comparison.
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/logging.h"
#include "core/process/history.h"
#include "shell/commands.h"
#include "tests/support/history_tree.h"

namespace fs = std::filesystem;
using namespace quillmat;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.starts_with(key)) return std::stol(line.substr(key.size()));
    }
    return -1;
}

// Starts a new peak: from here on VmHWM is the highest resident size since this call.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double mib(double kib) { return kib / 1024.0; }

void print_peak(long before_kib, long peak_kib, double reply_kib) {
    std::printf("  resident before %.1f MiB, peak %.1f MiB: %.1f MiB above before = %.2fx the reply\n", mib(before_kib),
                mib(peak_kib), mib(peak_kib - before_kib), (peak_kib - before_kib) / std::max(reply_kib, 1.0));
}

struct Recorder {
    std::mutex mutex;
    std::condition_variable cv;
    bool replied = false;
    bool ok = false;
    std::string payload;

    platform::IpcCall call(std::string command, json args) {
        platform::IpcCall c;
        c.command = std::move(command);
        c.args = std::move(args);
        c.window_label = "main";
        c.reply = platform::Reply([this](bool success, std::string text) {
            std::lock_guard lock(mutex);
            ok = success;
            payload = std::move(text);
            replied = true;
            cv.notify_all();
        });
        return c;
    }
    bool done() {
        std::lock_guard lock(mutex);
        return replied;
    }
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return replied; });
    }
};

struct Latencies {
    std::vector<double> ms;
    std::string summary() {
        if (ms.empty()) return "none";
        std::sort(ms.begin(), ms.end());
        return fmt::format("{} calls, median {:.2f} ms, p95 {:.2f} ms, max {:.2f} ms", ms.size(), ms[ms.size() / 2],
                           ms[ms.size() * 95 / 100], ms.back());
    }
};

double status_once(shell::Dispatcher& dispatcher) {
    Recorder r;
    auto call = r.call("get_status", json::object());
    const auto t0 = Clock::now();
    dispatcher.dispatch_command(call);
    r.wait();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

Latencies idle_status(shell::Dispatcher& dispatcher) {
    Latencies l;
    for (int i = 0; i < 100; ++i) {
        l.ms.push_back(status_once(dispatcher));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return l;
}

// Runs one command through the dispatcher, asking get_status every 10 ms until it replies.
void measure(shell::Dispatcher& dispatcher, const std::string& command, json args) {
    malloc_trim(0);
    const long before = status_kib("VmRSS");
    reset_peak();
    Recorder r;
    auto call = r.call(command, args);
    const auto t0 = Clock::now();
    dispatcher.dispatch_command(call);
    const double dispatch_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    Latencies meanwhile;
    while (!r.done()) {
        meanwhile.ms.push_back(status_once(dispatcher));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double total_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const long peak = status_kib("VmHWM");
    const double reply_kib = static_cast<double>(r.payload.size()) / 1024.0;
    std::printf("%s %s: %s, reply %.1f MiB in %.2f s (dispatch returned after %.2f ms)\n", command.c_str(),
                args.dump().c_str(), r.ok ? "ok" : r.payload.c_str(), mib(reply_kib), total_s, dispatch_ms);
    print_peak(before, peak, reply_kib);
    std::printf("  get_status meanwhile: %s\n", meanwhile.summary().c_str());
    { std::string().swap(r.payload); }
    std::printf("  resident once the reply is gone: %.1f MiB\n", mib(status_kib("VmRSS")));
}

// The reply as list_history built it before: the rows, an ordered tree of them, then the text.
void measure_tree(const fs::path& data, std::uint32_t limit) {
    malloc_trim(0);
    const long before = status_kib("VmRSS");
    reset_peak();
    const auto t0 = Clock::now();
    std::size_t size = 0;
    {
        auto db = history::open(data / "history.db");
        auto rows = history::list_all(*db, limit);
        size = testsupport::history_tree_text(*rows).size();
    }
    const double total_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const long peak = status_kib("VmHWM");
    const double reply_kib = static_cast<double>(size) / 1024.0;
    std::printf("list_history as a tree (comparison, on the calling thread): reply %.1f MiB in %.2f s\n",
                mib(reply_kib), total_s);
    print_peak(before, peak, reply_kib);
    std::printf("  resident afterwards: %.1f MiB (after malloc_trim: ", mib(status_kib("VmRSS")));
    malloc_trim(0);
    std::printf("%.1f MiB)\n", mib(status_kib("VmRSS")));
}

// Rows shaped like a year of use: six tasks, camera file names in dated folders, one in twenty failed.
void make_history(const fs::path& db_path, long rows) {
    auto db = history::open(db_path);
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().chain().c_str());
        std::exit(1);
    }
    const std::string fill = fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
        "INSERT INTO history (ts, task, src, result, orig_bytes, result_bytes, status, error) "
        "SELECT printf('2026-%02d-%02d %02d:%02d:%02d+08:00', 1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 59), "
        "CASE i % 6 WHEN 0 THEN '照片整理' WHEN 1 THEN 'screenshots' WHEN 2 THEN 'camera-uploads' "
        "WHEN 3 THEN '扫描件' WHEN 4 THEN 'web-assets' ELSE 'phone' END, "
        "printf('/home/user/Pictures/inbox/2026/%02d/IMG_%08d.jpg', 1 + i % 12, i), "
        "CASE WHEN i % 20 = 0 THEN '' ELSE printf('/home/user/Pictures/out/2026/%02d/IMG_%08d.webp', 1 + i % 12, i) END, "
        "4000000 + i % 900000, CASE WHEN i % 20 = 0 THEN 0 ELSE 250000 + i % 90000 END, "
        "CASE WHEN i % 20 = 0 THEN 'fail' ELSE 'ok' END, "
        "CASE WHEN i % 20 = 0 THEN 'Failed to decode: not a supported image' ELSE '' END FROM n",
        rows);
    if (sqlite3_exec(db->lock().conn, fill.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot fill the history\n");
        std::exit(1);
    }
}

void make_log(const fs::path& file, long megabytes) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    const auto target = static_cast<std::uintmax_t>(megabytes) * 1024 * 1024;
    std::uintmax_t written = 0;
    for (long i = 0; written < target; ++i) {
        const auto line = fmt::format(
            "2026-12-17 {:02}:{:02}:{:02}.{:03}  INFO quillmat_core::logging: processed "
            "/home/user/Pictures/inbox/IMG_{:08}.jpg -> /home/user/Pictures/out/2026/12/IMG_{:08}.webp (4.2 MB -> 297 KB)\n",
            i / 3600000 % 24, i / 60000 % 60, i / 1000 % 60, i % 1000, i, i);
        out << line;
        written += line.size();
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool tree = std::erase(args, "--tree") > 0;
    const long rows = args.size() > 0 ? std::stol(args[0]) : 1'000'000;
    const long log_mb = args.size() > 1 ? std::stol(args[1]) : 344;
    fs::path data;
    if (args.size() > 2) {
        data = args[2];
        fs::create_directories(data);
    } else {
        std::string tmpl = (fs::temp_directory_path() / "birch-history-log-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return 1;
        data = tmpl;
    }
    setenv("QUILL_MAT_DATA_DIR", data.c_str(), 1);

    const auto t0 = Clock::now();
    if (!fs::exists(data / "history.db")) make_history(data / "history.db", rows);
    fs::create_directories(data / "logs");
    const auto log_file = data / "logs" / logging::today_file_name();
    if (!fs::exists(log_file) || fs::file_size(log_file) < static_cast<std::uintmax_t>(log_mb) * 1024 * 1024)
        make_log(log_file, log_mb);
    logging::init(data);
    logging::flush();
    std::printf("data in %s (ready after %.1f s): history.db %.1f MiB, log %.1f MiB\n", data.c_str(),
                std::chrono::duration<double>(Clock::now() - t0).count(),
                static_cast<double>(fs::file_size(data / "history.db")) / 1048576.0,
                static_cast<double>(fs::file_size(log_file)) / 1048576.0);

    shell::ShellState state;
    shell::CommandTable table;
    shell::register_commands(table);
    shell::Dispatcher dispatcher(std::move(table), state);

    std::printf("get_status when idle: %s\n", idle_status(dispatcher).summary().c_str());
    measure(dispatcher, "list_history", {{"limit", rows}});
    measure(dispatcher, "list_history", {{"limit", rows}});
    measure(dispatcher, "get_logs", json::object());
    measure(dispatcher, "get_logs", {{"lines", 100'000}});
    if (tree) measure_tree(data, static_cast<std::uint32_t>(rows));
    std::printf("get_status when idle again: %s\n", idle_status(dispatcher).summary().c_str());
    if (args.size() <= 2) fs::remove_all(data);
    return 0;
}
