/*
 * Converts one legacy task into a task folder whose Lua script does the work of the task's first
 * rule. migrate_legacy_task checks the name and the target, has the script built and compiled in
 * memory, and only then creates the folder and writes its files. The script grows line by line in
 * generate: cheap extension tests, the probe, the size and EXIF filters, then the list of
 * operations. An `into` template is cut into segments, and into_to_lua folds runs of text and date
 * fields into single Lua expressions that are joined with `..`. Configuration text must pass
 * through the escaping helpers before it enters a Lua literal.
 */
#include "core/tasks/migration.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/script/script.h"
#include "core/tasks/tasks.h"
#include "core/base/utf8.h"

namespace quillmat::tasks {

namespace fs = std::filesystem;

namespace {

// Text from the configuration file lands inside Lua string literals. A raw line break would end
// the literal (and with it the script's meaning), so control bytes are written as escapes; the
// fixed-width decimal form cannot swallow a digit that follows.
bool append_control_escape(std::string& out, char c) {
    // char may be signed, and then the bytes of UTF-8 text are negative and would look smaller
    // than 0x20. As unsigned values they are 0x80 or more and are left to the caller.
    const auto byte = static_cast<unsigned char>(c);
    // False means nothing was appended and the caller still has to write the byte. Quotes and
    // backslashes take this way too, because the two callers treat them differently.
    if (byte >= 0x20 && byte != 0x7F) return false;
    switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += fmt::format("\\{:03d}", byte); break;
    }
    return true;
}

// A complete Lua string literal that reads back as exactly `text`.
std::string lua_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (append_control_escape(out, c)) continue;
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// The shortest decimal that reads back as the same float, never with an exponent. TOML allows
// inf and nan, which have no decimal form; they get the Lua expressions of the same value.
std::string float_text(float value) {
    // Any Lua comparison with nan is false, so the min_megapixels filter built from it rejects no
    // file.
    if (std::isnan(value)) return "(0/0)";
    if (std::isinf(value)) return value > 0 ? "math.huge" : "-math.huge";
    // A float in fixed notation needs at most about 50 characters, even for the smallest values,
    // so the conversion can't run out of room and its error code is not read. Converting the float
    // itself matters: 0.3f gives "0.3", while widened to double it would give 0.30000001192092896.
    char buf[128];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

// An empty list gives an empty string, which is no valid Lua expression, so callers have to deal
// with that case themselves.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// For a variable, `text` is the name without its braces; otherwise it is literal text, braces
// included if they belonged to no variable.
struct Segment {
    bool variable = false;
    std::string text;
};

// Accepts ASCII letters and digits only. `{}` and `{my_var}` therefore stay literal text, while
// `{foo}` counts as a variable and is later refused by save_dir_expression.
bool is_variable_name(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

// Cuts a template into literals and variables in their original order, without judging whether a
// variable is known. "a/{yyyy}-{x" gives the literal "a/", the variable yyyy, and the literals "-"
// and "{x".
std::vector<Segment> split_into(std::string_view into) {
    std::vector<Segment> out;
    auto literal = [&](std::string_view text) {
        if (!text.empty()) out.push_back({false, std::string(text)});
    };
    std::size_t i = 0;
    while (i < into.size()) {
        const auto open = into.find('{', i);
        if (open == std::string_view::npos) {
            literal(into.substr(i));
            break;
        }
        literal(into.substr(i, open - i));
        const auto close = into.find('}', open + 1);
        if (close == std::string_view::npos) {
            literal(into.substr(open));
            break;
        }
        const auto inner = into.substr(open + 1, close - open - 1);
        if (is_variable_name(inner)) {
            out.push_back({true, std::string(inner)});
        } else {
            // A brace pair runs from the first `{` to the next `}`, and if its content is no name
            // the whole stretch stays literal. In "{{yyyy}" the content is "{yyyy", so no date is
            // recognised there.
            literal(into.substr(open, close - open + 1));
        }
        i = close + 1;
    }
    return out;
}

// `expression` is Lua source, not a path. The flags tell generate which local definitions the
// script needs before that expression can be evaluated.
struct SaveDir {
    std::string expression;
    bool needs_camera = false;
    bool needs_dims = false;
};

// Text and date fields collect in `group`, with one entry in `args` per date field. Any other
// variable closes the group and adds its own expression. "{yyyy}/{w}x" becomes
// string.format("%04d/", m.date.y) .. tostring(dw) .. "x". Since generate passes only a non-empty
// template, there is at least one part and the joined expression is never empty.
Result<SaveDir> save_dir_expression(std::string_view into, const std::optional<LegacyConvert>& convert) {
    SaveDir dir;
    std::vector<IntoPiece> group;
    std::vector<std::string> args;
    std::vector<std::string> parts;
    auto date = [&](const char* format, const char* arg) {
        group.push_back({format, true});
        args.emplace_back(arg);
    };
    auto part = [&](std::string expression) {
        // The pending group is written out first; otherwise the text in front of this variable
        // would end up behind it.
        into_to_lua(group, args, parts);
        parts.push_back(std::move(expression));
    };
    for (const auto& seg : split_into(into)) {
        if (!seg.variable) {
            group.push_back({seg.text, false});
        } else if (seg.text == "yyyy") {
            date("%04d", "m.date.y");
        } else if (seg.text == "MM") {
            date("%02d", "m.date.m");
        } else if (seg.text == "dd") {
            date("%02d", "m.date.d");
        } else if (seg.text == "w") {
            part("tostring(dw)");
            dir.needs_dims = true;
        } else if (seg.text == "h") {
            part("tostring(dh)");
            dir.needs_dims = true;
        } else if (seg.text == "orientation") {
            // The outer parentheses are needed because `..` binds tighter than the comparisons and
            // `and`/`or` around it. Equal sides give "square".
            part(R"((dw > dh and "landscape" or (dw < dh and "portrait" or "square")))");
            dir.needs_dims = true;
        } else if (seg.text == "camera") {
            part(R"(sanitize_camera(m.camera or "unknown"))");
            dir.needs_camera = true;
        } else if (seg.text == "ext") {
            // With a conversion the folder is named after the format produced, otherwise after the
            // extension of the source file.
            part(convert ? lua_quoted(convert->format) : "file.ext");
        } else {
            return Error("模板变量 {" + seg.text + "} 无法映射到脚本，请手工改写 into 后重试");
        }
    }
    // Writes out what follows the last non-date variable, or the whole template if it has none.
    into_to_lua(group, args, parts);
    dir.expression = join(parts, " .. ");
    return dir;
}

constexpr std::string_view NO_ACTIONS_BODY =
    "-- 旧任务未配置任何动作，保持不处理（返回 nil = 跳过，与旧行为一致）。\n"
    "function on_file(file)\n"
    "  return nil\n"
    "end\n";

// Each run of these characters or white space turns into one hyphen, then hyphens at both ends are
// removed: "Canon EOS R5" becomes "Canon-EOS-R5". The outer parentheses drop the replacement count
// that gsub returns as a second value.
constexpr std::string_view SANITIZE_CAMERA = R"LUA(  local function sanitize_camera(s)
    return (s:gsub("[\\/:*?\"<>|'%s]+", "-"):gsub("^%-+", ""):gsub("%-+$", ""))
  end
)LUA";

// Only the folder name uses these upright sizes; the min_width and min_height filters compare the
// stored ones. A 4000 by 3000 image with orientation 6 gets dw = 3000 and dh = 4000, hence
// "portrait".
constexpr std::string_view UPRIGHT_DIMS =
    "  local dw, dh = m.width, m.height\n"
    "  if m.orientation >= 5 and m.orientation <= 8 then dw, dh = dh, dw end\n";

Result<std::string> generate(const LegacyTask& task) {
    // The name goes into line comments, where only a line break could end the comment early.
    if (task.name.find_first_of("\r\n") != std::string::npos) return Error("任务名含换行，无法写入脚本注释");

    std::string s;
    s += fmt::format("-- 由 `quillmat migrate` 从 quill_mat.toml 任务 \"{}\" 自动生成。\n", task.name);
    s += fmt::format("-- 可自由编辑；改完用 `quillmat task validate {}` 自查。\n", task.name);
    s += "-- 宿主 API 与操作说明见同目录 AI_PROMPT.md。\n";
    s += "\n";

    // Only the first rule is carried over. Without a rule or an action the script skips every
    // file, and the filters are not written at all.
    if (task.rules.empty() || task.rules.front().actions.empty()) {
        s += NO_ACTIONS_BODY;
        return s;
    }
    const auto& rule = task.rules.front();
    const auto& match = rule.match;

    // The last conversion wins, as does the last `into`; an organize action without `into` leaves
    // an earlier one in place. The order between the two kinds doesn't matter, because the script
    // lists the conversion before the save.
    std::optional<LegacyConvert> convert;
    std::optional<std::string> into;
    for (const auto& action : rule.actions) {
        if (const auto* c = std::get_if<LegacyConvert>(&action)) {
            convert = *c;
        } else if (const auto& o = std::get<LegacyOrganize>(action); o.into) {
            into = *o.into;
        }
    }

    std::optional<SaveDir> dir;
    if (into && !into->empty()) {
        // Runs after the loop so that `{ext}` sees the final conversion, even if the organize
        // action came first.
        auto built = save_dir_expression(*into, convert);
        if (!built) return std::move(built).error();
        dir = std::move(*built);
    }

    s += "function on_file(file)\n";
    if (match.ext) {
        std::vector<std::string> conditions;
        // file.ext is lower case, so the configured extensions are lowered as well. ["JPG", "png"]
        // gives file.ext ~= "jpg" and file.ext ~= "png", which is true only for files outside the
        // list.
        for (const auto& ext : *match.ext) conditions.push_back("file.ext ~= " + lua_quoted(utf8::ascii_lower(ext)));
        // An empty list admits no extension at all: the empty conjunction is true.
        const auto guard = conditions.empty() ? std::string("true") : join(conditions, " and ");
        s += fmt::format("  if {} then return nil end  -- 旧规则 ext 过滤\n", guard);
    }
    if (convert) {
        // The output folder is the watch folder: without this the task's own products would come
        // back as new files and be converted again, without end.
        s += fmt::format("  if file.ext == {} then return nil end  -- 已是目标格式：跳过，免得产物被再次转换\n",
                         lua_quoted(convert->format));
    }
    // The probe comes after the extension tests, so files they skip are not read. All lines below
    // depend on `m`.
    s += "  local m = quillmat.probe(file.path)\n";
    s += "  if m == nil then error(\"无法读取图片\") end  -- 与旧行为一致：不可读文件进失败通道\n";
    if (match.min_width) s += fmt::format("  if m.width < {} then return nil end  -- 旧规则 min_width\n", *match.min_width);
    if (match.min_height) {
        s += fmt::format("  if m.height < {} then return nil end  -- 旧规则 min_height\n", *match.min_height);
    }
    if (match.min_megapixels) {
        // The area is compared in millions of pixels: with a limit of 2, 1920 by 1080 (2.0736)
        // passes and 1600 by 1200 (1.92) is skipped.
        s += fmt::format("  if m.width * m.height / 1e6 < {} then return nil end  -- 旧规则 min_megapixels\n",
                         float_text(*match.min_megapixels));
    }
    if (match.has_exif) {
        s += fmt::format("  if m.has_exif ~= {} then return nil end  -- 旧规则 has_exif\n",
                         *match.has_exif ? "true" : "false");
    }
    // These locals must stand before the return statement, as the dir expression refers to them.
    if (dir && dir->needs_camera) s += SANITIZE_CAMERA;
    if (dir && dir->needs_dims) s += UPRIGHT_DIMS;
    s += "  return {\n";
    if (convert) {
        if (convert->max_kb) {
            // Doubled braces are fmt's way to write a single one. The plain append of the save
            // line further down doesn't go through fmt and so has single braces.
            s += fmt::format("    {{ op = \"convert\", format = {}, quality = {}, max_kb = {} }},\n",
                             lua_quoted(convert->format), convert->quality, *convert->max_kb);
        } else {
            s += fmt::format("    {{ op = \"convert\", format = {}, quality = {} }},\n", lua_quoted(convert->format),
                             convert->quality);
        }
    }
    if (dir) {
        s += fmt::format("    {{ op = \"save\", dir = {} }},\n", dir->expression);
    } else {
        s += "    { op = \"save\" },\n";
    }
    s += "  }\n";
    s += "end\n";
    return s;
}

}  // namespace

void into_to_lua(std::vector<IntoPiece>& group, std::vector<std::string>& args, std::vector<std::string>& parts) {
    if (group.empty()) return;
    bool has_date = false;
    // Has to be known before any text is written, because a percent sign is escaped differently
    // depending on whether the group becomes a string.format call.
    for (const auto& piece : group) has_date = has_date || piece.date;

    std::string text;
    for (const auto& piece : group) {
        if (piece.date) {
            // Date formats are copied as they are; escaping their percent sign would print the
            // format instead of the number.
            text += piece.text;
            continue;
        }
        for (char c : piece.text) {
            if (append_control_escape(text, c)) continue;
            switch (c) {
                // Backslashes of the template become forward slashes, so "a\b" gives "a/b". Those
                // of control escapes are already in `text` at this point and are not affected.
                case '\\': text += '/'; break;
                // Inside string.format a literal percent must be doubled: "a%" followed by a year
                // gives "a%%%04d". In a plain string literal, doubling would change the folder
                // name.
                case '%': text += has_date ? "%%" : "%"; break;
                case '"': text += "\\\""; break;
                default: text += c; break;
            }
        }
    }
    if (has_date) {
        parts.push_back(fmt::format("string.format(\"{}\", {})", text, join(args, ", ")));
    } else {
        parts.push_back("\"" + text + "\"");
    }
    group.clear();
    args.clear();
}

Result<std::string> legacy_script_text(const LegacyTask& task) {
    // Errors from generate are passed on as they are, so a reason such as an unknown template
    // variable reaches the user unwrapped.
    auto text = generate(task);
    if (!text) return text;
    // Whatever the configuration held, a script that would not load never reaches a task folder.
    if (auto checked = script::compile_script(*text); !checked) {
        return Error(fmt::format("生成的脚本未通过检查: {}", checked.error().chain()));
    }
    return text;
}

Error script_write_error(const Error& system_error) {
    return Error(fmt::format("写入 script.lua 失败: {}", system_error.chain()));
}

Error prompt_write_error(const Error& system_error) {
    return Error(fmt::format("写入 AI_PROMPT.md 失败: {}", system_error.chain()));
}

Status migrate_legacy_task(const LegacyTask& task, const fs::path& data_dir) {
    // The name becomes a path component below, so it is checked before any path is built from it.
    if (auto ok = validate_task_name(task.name); !ok) return Error(ok.error().message());

    const auto dir = data_dir / "tasks" / fs::path(task.name);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link with this name also counts as
    // taken.
    if (fs::exists(fs::symlink_status(dir, ec))) return Error("同名任务目录已存在，不覆盖");

    // Built before the folder is created, so a task that can't be converted leaves nothing on
    // disk.
    auto script = legacy_script_text(task);
    if (!script) return Error(script.error().chain());

    fs::create_directories(dir, ec);
    if (ec) return Error(fmt::format("创建任务目录失败: {}", ec.message()));

    // A legacy task knows a single folder, so its watch path fills both of the first two places.
    // This is why generate adds a guard against the task's own products.
    const TaskConfig config{task.watch, task.watch, task.enabled, task.notify, false};
    // The first failing write ends the migration with the folder in place, so a second attempt
    // stops at the existence check above until that folder is gone.
    if (auto ok = write_task_toml(dir, config); !ok) return Error(ok.error().chain());
    if (auto ok = write_text_file(dir / "script.lua", *script); !ok) return script_write_error(ok.error());
    if (auto ok = write_ai_prompt(dir / "AI_PROMPT.md"); !ok) return prompt_write_error(ok.error());
    return {};
}

}  // namespace quillmat::tasks
