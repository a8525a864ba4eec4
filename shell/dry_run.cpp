/*
 * Previews what a script would do to one real file from a task's watch folder. The script text,
 * given or saved, is compiled first; then the task is loaded to find its folder, a sample is
 * picked, and the script's outcome is turned into display lines. Each stage returns its own error
 * and ends the run, so later stages can rely on the earlier ones.
 */
#include "shell/dry_run.h"

#include <algorithm>
#include <system_error>
#include <variant>

#include "core/base/data_dir.h"
#include "core/base/reserved.h"
#include "core/tasks/tasks.h"
#include "shell/task_lookup.h"

namespace quillmat::shell {

namespace fs = std::filesystem;

namespace {

bool reserved_name(const std::string& name) {
    // The two folder names must match exactly, while the temporary suffix matches any name that
    // ends with it.
    return name == ORIGINALS_DIR || name == FAILED_DIR || name.ends_with(TEMP_SUFFIX);
}

// Visitor with one overload per operation type; a new alternative in the variant won't compile
// until it has an overload here.
struct Describe {
    std::string operator()(const script::ConvertOp& c) const {
        const std::string format = c.format == script::OutputFormat::avif ? "avif" : "webp";
        const std::string limit = c.max_kb ? std::to_string(*c.max_kb) + "KB" : "不限";
        return "convert: 转码为 " + format + "，质量 " + std::to_string(c.quality) + "，体积上限 " + limit;
    }
    std::string operator()(const script::ScaleOp& s) const {
        std::string limits;
        const auto add = [&](const char* label, const std::optional<std::uint32_t>& v) {
            if (!v) return;
            // The separator goes in only after an earlier limit, so unset ones leave no gap: edge
            // 1600 and height 900 without a width give "最长边≤1600，高≤900".
            if (!limits.empty()) limits += "，";
            limits += label + std::to_string(*v);
        };
        add("最长边≤", s.max_edge);
        add("宽≤", s.max_width);
        add("高≤", s.max_height);
        return "scale: 等比缩放（" + limits + "），只缩不放";
    }
    std::string operator()(const script::SaveOp& s) const {
        std::string line = "save: 写入输出目录";
        // An empty folder or prefix reads the same as an absent one.
        if (s.dir && !s.dir->empty()) line += "/" + *s.dir;
        if (s.name && !s.name->empty()) line += "，文件名前缀 " + *s.name;
        return line;
    }
};

}  // namespace

std::string describe_op(const script::Op& op) { return std::visit(Describe{}, op); }

std::optional<fs::path> pick_sample(const fs::path& watch) {
    std::error_code ec;
    fs::directory_iterator listing(watch, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> entries;
    while (auto p = tasks::next_entry_path(listing)) entries.push_back(std::move(*p));
    // Directory order is unspecified, so sorting makes repeated runs use the same sample. The
    // order is by bytes: "10.png" comes before "9.png", and "B.png" before "a.png".
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    for (const auto& p : entries) {
        if (reserved_name(p.filename().native())) continue;
        // The error_code overload makes a dangling link or unreadable entry fail the test and be
        // passed over instead of throwing.
        if (fs::is_regular_file(fs::status(p, ec))) return p;
    }
    return std::nullopt;
}

Result<std::vector<std::string>> dry_run_script(const fs::path& data_dir, std::string_view name,
                                                const std::optional<std::string>& source) {
    std::string text;
    // Given text replaces the saved script, which is then not read; `name` is still needed below
    // to find the task.
    if (source) {
        text = *source;
    } else {
        auto saved = read_task_script(data_dir, name);
        if (!saved) return std::move(saved).error();
        text = std::move(*saved);
    }
    auto checked = script::compile_script(text);
    if (!checked) return Error("脚本校验失败: " + checked.error().chain());
    auto dir = task_dir(data_dir, name);
    if (!dir) return std::move(dir).error();
    auto task = tasks::load_task(*dir);
    if (!task) return Error(task.error().chain());

    const auto sample = pick_sample(task->watch);
    if (!sample) return Error("监控目录暂无样例文件，先放一个图片再试跑");
    std::error_code ec;
    const auto size = fs::file_size(*sample, ec);
    // A failed size query, for instance when the file has just vanished, is passed on as 0 because
    // file_size's own error value is the largest integer.
    const auto info = script::make_file_info(*sample, ec ? 0 : size);

    auto outcome = script::call_on_file(*checked, info);
    if (auto* error = std::get_if<Error>(&outcome)) return Error("试跑失败: " + error->chain());
    // A skip is a normal result and gets a line of its own; an empty operation list would yield no
    // lines.
    if (std::holds_alternative<script::Skip>(outcome)) return std::vector<std::string>{"跳过（脚本返回空）"};
    std::vector<std::string> lines;
    for (const auto& op : std::get<std::vector<script::Op>>(outcome)) lines.push_back(describe_op(op));
    return lines;
}

void register_dry_run_command(CommandTable& table) {
    // Runs the script twice: off the main thread, like every command that runs a script.
    table.add("dry_run_script", RunOn::blocking, [](IpcCall& call, ShellState&) {
        auto name = arg_text(call, "name");
        if (!name) return call.reply.reject(name.error().chain());
        auto source = opt_text(call, "source");
        if (!source) return call.reply.reject(source.error().chain());
        auto lines = dry_run_script(data_dir(), *name, *source);
        if (lines) call.reply.resolve(*lines);
        else call.reply.reject(lines.error().chain());
    });
}

}  // namespace quillmat::shell
