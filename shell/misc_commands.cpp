/*
 * Serves the main window's requests for history, the log folder, the language, the legacy
 * migration and run now. The command handlers at the end read the arguments, call one of the plain
 * functions above them and turn a failed Result into a reject with the whole error chain. Those
 * functions take their paths as parameters, so they can run without a command table. Exceptions
 * from the TOML parser and from a task run are turned into Errors here and do not reach the
 * handlers.
 */
#include "shell/misc_commands.h"

#include <glib.h>
#include <malloc.h>

#include <exception>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/base/data_dir.h"
#include "core/process/history.h"
#include "core/tasks/legacy_config.h"
#include "core/base/logging.h"
#include "core/tasks/migration.h"
#include "core/engine/run_now.h"
#include "core/base/text_file.h"
#include "core/base/utf8.h"
#include "platform/desktop/opener.h"
#include "shell/json_text.h"
#include "shell/main.h"

namespace quillmat::shell {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Used in the log lines only; reveal_item_in_dir does the launching, so a change here does not
// change what is started.
constexpr std::string_view REVEAL_PROGRAM = "xdg-open";

// After a reply this large, the memory it passed through is handed back to the system: the C
// library would otherwise keep it for the process's next large allocation, which may never come.
constexpr std::size_t GIVE_BACK_AFTER_BYTES = 8 * 1024 * 1024;

// One HistoryEntry as a JSON object, its keys in their fixed order.
void append_entry(JsonText& out, const history::HistoryEntry& e) {
    // The comma between two fields is part of the next key's literal, so a new field has to bring
    // its own.
    out.raw("{\"ts\":");
    out.string(e.ts);
    out.raw(",\"task\":");
    out.string(e.task);
    out.raw(",\"src\":");
    out.string(e.src);
    out.raw(",\"result\":");
    out.string(e.result);
    out.raw(",\"orig_bytes\":");
    out.number(e.orig_bytes);
    out.raw(",\"result_bytes\":");
    out.number(e.result_bytes);
    out.raw(",\"status\":");
    out.string(e.status);
    out.raw(",\"error\":");
    out.string(e.error);
    out.raw("}");
}

Result<toml::table> parse_toml(const std::string& text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        return Error(fmt::format("{} at line {}, column {}", e.description(), e.source().begin.line,
                                 e.source().begin.column));
    }
}

// A body that throws is a "join error", as the runtime would call it.
Result<std::uint64_t> run_now_guarded(const std::string& name, std::stop_token stop) {
    try {
        return engine::run_task_now_blocking(name, std::move(stop));
    } catch (const std::exception& e) {
        return Error(std::string("Join error: ") + e.what());
    } catch (...) {
        // What is thrown here is no std::exception and so has no text to pass on.
        return Error("Join error: task panicked");
    }
}

}  // namespace

// Rows are appended to one growing text, with no JSON tree in between. When the query fails
// midway, the partial text is dropped and only the error is returned.
Result<std::string> list_history(const fs::path& data_dir, std::uint32_t limit, const std::optional<std::string>& task) {
    auto db = history::open(data_dir / "history.db");
    if (!db) return Error(db.error().chain());
    JsonText out;
    out.raw("[");
    bool first = true;
    auto listed = history::for_each_entry(*db, task ? std::optional<std::string_view>(*task) : std::nullopt, limit,
                                          [&](const history::HistoryEntry& e) {
                                              // The comma goes before each entry except the first:
                                              // three rows give [a,b,c], no rows give [].
                                              if (!first) out.raw(",");
                                              first = false;
                                              append_entry(out, e);
                                          });
    if (!listed) return Error(listed.error().chain());
    out.raw("]");
    return out.take();
}

bool open_log_dir() {
    const auto recorded = logging::log_dir();
    if (!recorded) {
        logging::log(logging::Level::error, "open_log_dir: logging not initialized, nothing to open");
        return false;
    }
    // With ec passed in, absolute and create_directories do not throw on a file system error.
    std::error_code ec;
    // The opener only takes absolute paths, which also keeps the path from reading as an option.
    const fs::path folder = fs::absolute(*recorded, ec);
    // The folder may have been deleted since logging began; for one that exists this does nothing.
    fs::create_directories(folder, ec);
    const std::string shown = utf8::path_text(folder);
    if (auto st = platform::reveal_item_in_dir(folder); !st) {
        // The log line gets a single reason: the last cause in the list, or the error's own
        // message when the list is empty.
        const auto& causes = st.error().causes();
        const std::string reason = causes.empty() ? st.error().message() : causes.back();
        logging::log(logging::Level::error, fmt::format("open_log_dir: spawn {} for {} failed: {}", REVEAL_PROGRAM, shown, reason));
        return false;
    }
    logging::log(logging::Level::info, fmt::format("open_log_dir: revealed {} via {}", shown, REVEAL_PROGRAM));
    return true;
}

// Only the first two bytes count: "zh_CN.UTF-8" and "ZH-Hant" both give "zh", while "fr_FR", "C"
// and an empty tag give "en".
std::string lang_code(std::string_view tag) {
    if (tag.size() < 2) return "en";
    std::string two;
    // Lowered by hand rather than with tolower, whose result depends on the process locale.
    for (char c : tag.substr(0, 2)) two += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    for (const char* known : {"zh", "de", "ja", "es"}) {
        if (two == known) return two;
    }
    return "en";
}

// GLib owns the array and its strings, so nothing is freed here. Without a first entry the empty
// tag is passed on, which lang_code answers with "en".
std::string get_system_lang() {
    const gchar* const* names = g_get_language_names();
    return lang_code(names && names[0] ? names[0] : "");
}

// Only the last extension is replaced: quill_mat.toml becomes quill_mat.toml.bak, and a bare conf
// becomes conf.toml.bak.
fs::path backup_path(const fs::path& config_path) {
    fs::path backup = config_path;
    backup.replace_extension("toml.bak");
    return backup;
}

// Works in three stages: read and parse the configuration, write the task folders, then back up
// and rewrite the configuration. A file that cannot be read or parsed ends it before anything is
// written. An error in the last stage comes when the task folders already exist.
Result<ordered_json> migrate_legacy_tasks(const fs::path& data_dir, const fs::path& config_path) {
    const std::string config_text = utf8::path_text(config_path);
    auto text = read_text_file(config_path);
    if (!text) return Error("读取配置失败: " + config_text, text.error());
    auto document = parse_toml(*text);
    if (!document) return Error("配置解析失败: " + config_text, document.error());
    auto config = tasks::parse_legacy_config(*document);
    if (!config) return Error("配置解析失败: " + config_text, config.error());

    ordered_json report;
    // Both lists are set up front so that the reply has both keys even when nothing lands in one
    // of them.
    report["migrated"] = json::array();
    report["skipped"] = json::array();
    // With no legacy tasks the file is neither copied nor rewritten, so a backup from an earlier
    // migration is not overwritten.
    if (config->tasks.empty()) return report;

    const auto tasks_folder = data_dir / "tasks";
    std::error_code ec;
    fs::create_directories(tasks_folder, ec);
    if (ec) return Error("创建任务目录失败: " + utf8::path_text(tasks_folder), Error(ec.message()));

    for (const auto& task : config->tasks) {
        // One failing task does not stop the rest; its name and reason go into the skipped list.
        if (auto st = tasks::migrate_legacy_task(task, data_dir); st) {
            report["migrated"].push_back(task.name);
        } else {
            report["skipped"].push_back(task.name + "（" + st.error().message() + "）");
        }
    }
    // Anything left behind keeps the rules in the file, and with them the pending-migration banner.
    if (!report["skipped"].empty()) return report;

    // The copy must succeed before the rewrite starts, or the old rules could be lost. A backup
    // left by an earlier run is replaced.
    const auto backup = backup_path(config_path);
    fs::copy_file(config_path, backup, fs::copy_options::overwrite_existing, ec);
    if (ec) return Error("备份配置失败: " + utf8::path_text(backup), Error(ec.message()));
    if (auto st = tasks::rewrite_error(
            tasks::rewrite_legacy_config(config_path, config->general.workers, config->general.notify_default),
            config_path);
        !st) {
        return Error(st.error().chain());
    }
    return report;
}

void register_misc_commands(CommandTable& table) {
    // A year of history runs to hundreds of megabytes of reply: it is written off the main thread,
    // which goes on serving the window meanwhile.
    table.add("list_history", RunOn::blocking, [](IpcCall& call, ShellState&) {
        // Two layers: the outer result fails on a bad argument, the inner optional is empty when
        // no task was given, and then no filter is passed to the query.
        auto task = opt_text(call, "task");
        if (!task) return call.reply.reject(task.error().chain());
        auto limit = opt_integer32(call, "limit");
        if (!limit) return call.reply.reject(limit.error().chain());
        auto text = list_history(data_dir(), limit->value_or(HISTORY_DEFAULT_LIMIT), *task);
        if (!text) return call.reply.reject(text.error().chain());
        // Measured now because the next line moves the text away.
        const bool large = text->size() >= GIVE_BACK_AFTER_BYTES;
        call.reply.resolve_json_text(std::move(*text));
        // Comes after the reply has been handed over; trimming earlier could not release memory
        // still held by the text.
        if (large) malloc_trim(0);
    });
    table.add("open_log_dir", RunOn::in_place, [](IpcCall& call, ShellState&) { call.reply.resolve(open_log_dir()); });
    table.add("get_system_lang", RunOn::in_place,
              [](IpcCall& call, ShellState&) { call.reply.resolve(get_system_lang()); });
    // Checks every script it writes, so it runs off the main thread like the other script commands.
    table.add("migrate_legacy_tasks", RunOn::blocking, [](IpcCall& call, ShellState&) {
        auto report = migrate_legacy_tasks(data_dir(), choose_config_path());
        if (report) call.reply.resolve_ordered(*report);
        else call.reply.reject(report.error().chain());
    });
    table.add("run_task_now", RunOn::blocking, [](IpcCall& call, ShellState& state) {
        auto name = arg_text(call, "name");
        if (!name) return call.reply.reject(name.error().chain());
        // The token belongs to the shell's shutdown source, so a stop requested there is visible
        // to a run in progress.
        auto count = run_now_guarded(*name, state.shutdown.get_token());
        if (count) call.reply.resolve(*count);
        else call.reply.reject(count.error().chain());
    });
}

}  // namespace quillmat::shell
