/*
 * Checks how an old task configuration is turned into a task folder with a Lua script. Tasks built
 * by small helpers go through legacy_script_text; the result is compared as text, whole or by
 * single lines, and in many tests also run against made-up image data, so that both the wording
 * and the decisions are fixed. The last tests hand one group of template pieces to into_to_lua and
 * run migrate_legacy_task in temporary folders, checking the files it writes and the refusals that
 * must leave existing files alone.
 */
#include "core/tasks/migration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/script/script.h"
#include "core/tasks/task_texts.h"
#include "tests/support/lua_run.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace tasks = quillmat::tasks;
using testsupport::FakeMeta;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Without max_kb the generated convert line has no max_kb key.
tasks::LegacyConvert convert(std::string format, std::uint8_t quality, std::optional<std::uint64_t> max_kb = {}) {
    return {std::move(format), quality, max_kb};
}

// nullopt and an empty string are different inputs: the first leaves the directory of an earlier
// organize in force, the second clears it.
tasks::LegacyOrganize organize(std::optional<std::string> into) { return {std::move(into)}; }

// Sets the name, the watch folder and a single rule. The other fields keep their defaults, which
// the expected task.toml further down shows as enabled and not recursive.
tasks::LegacyTask legacy(std::vector<tasks::LegacyAction> actions, tasks::LegacyMatch match = {},
                         std::string name = "旧任务") {
    tasks::LegacyTask t;
    t.name = std::move(name);
    t.watch = "/home/u/图片";
    t.rules.push_back({std::move(match), std::move(actions)});
    return t;
}

// The name is placed in two comment lines, so a line break in it would end the comment early. That
// is why such names are refused.
std::string header(const std::string& name = "旧任务") {
    return "-- 由 `quillmat migrate` 从 quill_mat.toml 任务 \"" + name + "\" 自动生成。\n"
           "-- 可自由编辑；改完用 `quillmat task validate " + name + "` 自查。\n"
           "-- 宿主 API 与操作说明见同目录 AI_PROMPT.md。\n"
           "\n";
}

const std::string NO_ACTIONS =
    "-- 旧任务未配置任何动作，保持不处理（返回 nil = 跳过，与旧行为一致）。\n"
    "function on_file(file)\n"
    "  return nil\n"
    "end\n";

const std::string PROBE =
    "  local m = quillmat.probe(file.path)\n"
    "  if m == nil then error(\"无法读取图片\") end  -- 与旧行为一致：不可读文件进失败通道\n";

const std::string WEBP_SKIP = "  if file.ext == \"webp\" then return nil end  -- 已是目标格式：跳过，免得产物被再次转换\n";

// A refusal comes back as text, so a failed comparison shows its reason. Tests that run the script
// can recognise it by the "refused" prefix.
std::string script_of(const tasks::LegacyTask& task) {
    auto text = tasks::legacy_script_text(task);
    if (!text) return "refused: " + text.error().chain();
    return *text;
}

// The line of the generated script that starts with `prefix` (after its indentation), or "".
std::string line_starting(const std::string& script, std::string_view prefix) {
    std::size_t pos = 0;
    while (pos < script.size()) {
        auto end = script.find('\n', pos);
        // A last line without a newline ends at the end of the text.
        if (end == std::string::npos) end = script.size();
        std::string_view line(script.data() + pos, end - pos);
        const auto first = line.find_first_not_of(' ');
        // The returned line keeps its indentation, so callers compare against the indented form.
        // The first match wins.
        if (first != std::string_view::npos && line.substr(first).starts_with(prefix)) return std::string(line);
        pos = end + 1;
    }
    return "";
}

// Giving a camera also sets the has_exif flag. A braced list is evaluated from left to right, so
// has_value() is read before the camera is moved out. The date is fixed at 2024-05-07, which is
// where 2024 in the expected directories comes from.
FakeMeta meta(int w, int h, int orientation = 1, std::optional<std::string> camera = {}) {
    return FakeMeta{w, h, orientation, camera.has_value(), 2024, 5, 7, std::move(camera)};
}

}  // namespace

TEST(MigrationScript, WithoutActionsSkipsEverything) {
    tasks::LegacyTask no_rules;
    no_rules.name = "空";
    EXPECT_EQ(script_of(no_rules), header("空") + NO_ACTIONS);

    // Only the first rule counts, even when a later one holds all the actions.
    auto two_rules = legacy({});
    two_rules.rules.push_back({tasks::LegacyMatch{}, {convert("webp", 80), organize("{yyyy}")}});
    EXPECT_EQ(script_of(two_rules), header() + NO_ACTIONS);
}

TEST(MigrationScript, FullRuleGivesTheWholeScript) {
    tasks::LegacyMatch match;
    // The script holds the extensions in lower case, so JPG must come out as "jpg".
    match.ext = std::vector<std::string>{"JPG", "png"};
    match.min_width = 800;
    match.min_height = 600;
    match.min_megapixels = 1.5f;
    match.has_exif = false;
    const auto task = legacy({convert("webp", 80, 300), organize("{camera}/{yyyy}/{MM}/{w}x{h}")}, match);

    // The order of the lines matters. The two extension guards need only the file name and return
    // before the probe, while the size, pixel and metadata guards read m and must follow the nil
    // check. The helper function and the dw, dh pair have to be defined before the returned table
    // uses them.
    const std::string expected = header() +
        "function on_file(file)\n"
        "  if file.ext ~= \"jpg\" and file.ext ~= \"png\" then return nil end  -- 旧规则 ext 过滤\n" +
        WEBP_SKIP + PROBE +
        "  if m.width < 800 then return nil end  -- 旧规则 min_width\n"
        "  if m.height < 600 then return nil end  -- 旧规则 min_height\n"
        "  if m.width * m.height / 1e6 < 1.5 then return nil end  -- 旧规则 min_megapixels\n"
        "  if m.has_exif ~= false then return nil end  -- 旧规则 has_exif\n"
        "  local function sanitize_camera(s)\n"
        "    return (s:gsub(\"[\\\\/:*?\\\"<>|'%s]+\", \"-\"):gsub(\"^%-+\", \"\"):gsub(\"%-+$\", \"\"))\n"
        "  end\n"
        "  local dw, dh = m.width, m.height\n"
        "  if m.orientation >= 5 and m.orientation <= 8 then dw, dh = dh, dw end\n"
        "  return {\n"
        "    { op = \"convert\", format = \"webp\", quality = 80, max_kb = 300 },\n"
        "    { op = \"save\", dir = sanitize_camera(m.camera or \"unknown\") .. "
        "string.format(\"/%04d/%02d/\", m.date.y, m.date.m) .. tostring(dw) .. \"x\" .. tostring(dh) },\n"
        "  }\n"
        "end\n";
    const auto script = script_of(task);
    EXPECT_EQ(script, expected);

    // And it decides as the rule did.
    FakeMeta rotated{4000, 3000, 6, false, 2024, 5, 7, " Canon: EOS/R5 "};
    // Orientation 6 swaps the sides for the directory, so 4000 by 3000 becomes 3000x4000, while
    // the width and height guards compare the unswapped values. In the camera text a run of
    // blanks, colons or slashes becomes one dash and the outer dashes are cut, which leaves
    // Canon-EOS-R5.
    EXPECT_EQ(testsupport::run_on_file(script, {"a.JPG"}, rotated),
              "convert webp q=80 max_kb=300 | save dir=Canon-EOS-R5/2024/05/3000x4000");
    EXPECT_EQ(testsupport::run_on_file(script, {"a.gif"}, rotated), "skip");
    FakeMeta narrow{700, 3000, 1, false, 2024, 5, 7, std::nullopt};
    // A width of 700 is under 800, and one failed minimum is enough although the height passes.
    EXPECT_EQ(testsupport::run_on_file(script, {"a.png"}, narrow), "skip");
    FakeMeta with_exif{4000, 3000, 1, true, 2024, 5, 7, std::nullopt};
    // has_exif = false asks for files without metadata and is not the same as an unset filter, so
    // this file is turned away.
    EXPECT_EQ(testsupport::run_on_file(script, {"a.png"}, with_exif), "skip");
    // rfind from position 0 can match at the very start only. This checks the prefix and leaves
    // the line number and the message open.
    EXPECT_EQ(testsupport::run_on_file(script, {"a.png"}, std::nullopt).rfind("error: script.lua:", 0), 0u);
}

TEST(MigrationScript, SaveDirectoryFromInto) {
    struct Case {
        std::string into;
        bool with_convert;
        std::string save_line;
    };
    // Neighbouring text and date fields share one string.format, while the other variables become
    // pieces of their own joined with "..". A percent sign is doubled only inside a format:
    // 100%/{yyyy} gives 100%%/%04d, but 100% alone stays a plain string. Backslashes turn into
    // slashes, and {}, {a-b} and an unclosed brace stay as text. An empty into gives a save
    // without dir.
    const std::vector<Case> cases = {
        {"{yyyy}/{MM}", true, R"({ op = "save", dir = string.format("%04d/%02d", m.date.y, m.date.m) },)"},
        {"{camera}/{yyyy}", true,
         R"({ op = "save", dir = sanitize_camera(m.camera or "unknown") .. string.format("/%04d", m.date.y) },)"},
        {"big/{w}x{h}", true, R"({ op = "save", dir = "big/" .. tostring(dw) .. "x" .. tostring(dh) },)"},
        {"{ext}", true, R"({ op = "save", dir = "webp" },)"},
        {"{ext}", false, R"({ op = "save", dir = file.ext },)"},
        {"{orientation}/{dd}", false,
         R"({ op = "save", dir = (dw > dh and "landscape" or (dw < dh and "portrait" or "square")) .. string.format("/%02d", m.date.d) },)"},
        {"100%/{yyyy}", true, R"({ op = "save", dir = string.format("100%%/%04d", m.date.y) },)"},
        {"100%", true, R"({ op = "save", dir = "100%" },)"},
        {"a\\b", true, R"({ op = "save", dir = "a/b" },)"},
        {"{}/x", true, R"({ op = "save", dir = "{}/x" },)"},
        {"{a-b}", true, R"({ op = "save", dir = "{a-b}" },)"},
        {"{dd}/{open", true, R"({ op = "save", dir = string.format("%02d/{open", m.date.d) },)"},
        {"{MM}{", true, R"({ op = "save", dir = string.format("%02d{", m.date.m) },)"},
        {"", true, R"({ op = "save" },)"},
    };
    for (const auto& c : cases) {
        std::vector<tasks::LegacyAction> actions;
        // The convert decides what {ext} stands for: the target format when there is one,
        // otherwise the extension of the file itself.
        if (c.with_convert) actions.emplace_back(convert("webp", 80));
        actions.emplace_back(organize(c.into));
        const auto script = script_of(legacy(actions));
        // The prefix stops before dir, so it finds the save line with or without a directory.
        EXPECT_EQ(line_starting(script, "{ op = \"save\""), "    " + c.save_line) << c.into << "\n" << script;
    }
}

// The two helpers are written independently: {camera} brings in sanitize_camera, {orientation} the
// dw, dh pair, and {yyyy} neither. line_starting returns "" for a missing line, so equality with
// "" tests for absence.
TEST(MigrationScript, HelperLinesOnlyWhenTheIntoNeedsThem) {
    const auto plain = script_of(legacy({organize("{yyyy}")}));
    EXPECT_EQ(line_starting(plain, "local function sanitize_camera"), "");
    EXPECT_EQ(line_starting(plain, "local dw, dh"), "");
    const auto camera = script_of(legacy({organize("{camera}")}));
    EXPECT_NE(line_starting(camera, "local function sanitize_camera"), "");
    EXPECT_EQ(line_starting(camera, "local dw, dh"), "");
    const auto orient = script_of(legacy({organize("{orientation}")}));
    EXPECT_EQ(line_starting(orient, "local function sanitize_camera"), "");
    EXPECT_NE(line_starting(orient, "local dw, dh"), "");
}

TEST(MigrationScript, TheLastActionOfEachKindWins) {
    struct Case {
        std::vector<tasks::LegacyAction> actions;
        std::string body;  // the lines between `return {` and `}`
    };
    // A later action replaces an earlier one of its kind, but an organize without a directory
    // leaves the earlier directory standing, while an empty one clears it. The script puts convert
    // before save even when the organize came first, and a convert alone still gets a save.
    const std::vector<Case> cases = {
        {{convert("webp", 80), convert("avif", 60)},
         "    { op = \"convert\", format = \"avif\", quality = 60 },\n    { op = \"save\" },\n"},
        {{organize("a"), organize("b")}, "    { op = \"save\", dir = \"b\" },\n"},
        {{organize("a"), organize(std::nullopt)}, "    { op = \"save\", dir = \"a\" },\n"},
        {{organize("a"), organize("")}, "    { op = \"save\" },\n"},
        {{organize(std::nullopt)}, "    { op = \"save\" },\n"},
        {{organize("x"), convert("avif", 50, 800)},
         "    { op = \"convert\", format = \"avif\", quality = 50, max_kb = 800 },\n    { op = \"save\", dir = \"x\" },\n"},
    };
    for (const auto& c : cases) {
        const auto script = script_of(legacy(c.actions));
        const auto begin = script.find("  return {\n");
        const auto end = script.rfind("  }\nend\n");
        ASSERT_NE(begin, std::string::npos) << script;
        // 11 is the length of "  return {" with its newline. What remains up to the closing brace
        // is the action lines, each with its line end.
        EXPECT_EQ(script.substr(begin + 11, end - begin - 11), c.body) << script;
    }
}

TEST(MigrationScript, MatchLines) {
    struct Case {
        tasks::LegacyMatch match;
        std::string prefix;
        std::string line;
    };
    // Sets one field through the lambda and leaves the others unset, so a row deals with a single
    // guard.
    auto with = [](auto setter) {
        tasks::LegacyMatch m;
        setter(m);
        return m;
    };
    // The float has to appear in its shortest form: 0.3f as 0.3 and not with the extra digits it
    // has as a double, 12 without a decimal point, 1e10 without an exponent. Infinity has no
    // numeral in Lua, so math.huge is written, and a finite pixel count is then below the minimum.
    // The width 4294967295 is the largest unsigned 32-bit value and must not turn negative.
    const std::vector<Case> cases = {
        {with([](auto& m) { m.min_megapixels = 12.0f; }), "if m.width * m.height",
         "  if m.width * m.height / 1e6 < 12 then return nil end  -- 旧规则 min_megapixels"},
        {with([](auto& m) { m.min_megapixels = 0.3f; }), "if m.width * m.height",
         "  if m.width * m.height / 1e6 < 0.3 then return nil end  -- 旧规则 min_megapixels"},
        {with([](auto& m) { m.min_megapixels = 1e10f; }), "if m.width * m.height",
         "  if m.width * m.height / 1e6 < 10000000000 then return nil end  -- 旧规则 min_megapixels"},
        {with([](auto& m) { m.min_megapixels = std::numeric_limits<float>::infinity(); }), "if m.width * m.height",
         "  if m.width * m.height / 1e6 < math.huge then return nil end  -- 旧规则 min_megapixels"},
        {with([](auto& m) { m.has_exif = true; }), "if m.has_exif",
         "  if m.has_exif ~= true then return nil end  -- 旧规则 has_exif"},
        {with([](auto& m) { m.min_width = 4294967295u; }), "if m.width <",
         "  if m.width < 4294967295 then return nil end  -- 旧规则 min_width"},
        {with([](auto& m) { m.ext = std::vector<std::string>{"WebP"}; }), "if file.ext ~=",
         "  if file.ext ~= \"webp\" then return nil end  -- 旧规则 ext 过滤"},
        // An empty list admits nothing, and the script still loads.
        {with([](auto& m) { m.ext = std::vector<std::string>{}; }), "if true",
         "  if true then return nil end  -- 旧规则 ext 过滤"},
    };
    for (const auto& c : cases) {
        const auto script = script_of(legacy({convert("avif", 70)}, c.match));
        EXPECT_EQ(line_starting(script, c.prefix), c.line) << script;
    }
}

TEST(MigrationScript, MegapixelsFilterDecides) {
    tasks::LegacyMatch match;
    match.min_megapixels = 12.0f;
    const auto script = script_of(legacy({convert("avif", 70)}, match));
    // 4000 by 2999 is 11.996 megapixels and falls short of 12. The next size is exactly 12 and
    // passes, because the guard compares with less than.
    EXPECT_EQ(testsupport::run_on_file(script, {"a.jpg"}, meta(4000, 2999)), "skip");
    EXPECT_EQ(testsupport::run_on_file(script, {"a.jpg"}, meta(4000, 3000)), "convert avif q=70 | save");

    match.ext = std::vector<std::string>{};
    const auto none = script_of(legacy({convert("avif", 70)}, match));
    // The same image passed a moment ago, so the empty extension list alone turns it away.
    EXPECT_EQ(testsupport::run_on_file(none, {"a.jpg"}, meta(4000, 3000)), "skip");
}

TEST(MigrationScript, UnmappableVariableIsRefused) {
    // Names are matched with their case, so {yyyy} works and {YYYY} does not. An unknown name is
    // an error, unlike {a-b} or {}, which stay in the directory as text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{YYYY}/{MM}", "YYYY"},
        {"{yyyy}/{size}", "size"},
        {"{Camera}", "Camera"},
    };
    for (const auto& [into, name] : cases) {
        auto text = tasks::legacy_script_text(legacy({organize(into)}));
        ASSERT_FALSE(text.ok()) << into;
        EXPECT_EQ(text.error().chain(), "模板变量 {" + name + "} 无法映射到脚本，请手工改写 into 后重试");
    }
}

TEST(MigrationScript, ConfigurationValuesCannotBreakOutOfTheirStrings) {
    // Each value holds what would end its string or comment early; the script must still load
    // and must carry the value exactly, never run it as code.
    struct Case {
        std::string into;
        std::string dir;  // the directory the script asks for
    };
    // The expected directory equals the configured text except in two rows: a backslash becomes a
    // slash, and {yyyy} is filled in. The explicit length 3 keeps the byte after the embedded
    // null. In the last row the percent sign passes through string.format and must come out
    // single.
    const std::vector<Case> cases = {
        {"a\" .. os.exit() .. \"b", "a\" .. os.exit() .. \"b"},
        {"x\\\" .. error('boom') .. \"", "x/\" .. error('boom') .. \""},
        {"a\nb", "a\nb"},
        {"a\r\n\tb", "a\r\n\tb"},
        {"a]]b]=]", "a]]b]=]"},
        {std::string("a\0b", 3) + "7", std::string("a\0b", 3) + "7"},
        {"{yyyy}\n\"%", "2024\n\"%"},
    };
    for (const auto& c : cases) {
        const auto script = script_of(legacy({organize(c.into)}));
        // Rules out a refusal first; its text is no Lua script, and running it would hide the real
        // reason behind a load error.
        ASSERT_FALSE(script.starts_with("refused")) << script;
        EXPECT_EQ(testsupport::run_on_file(script, {"a.jpg"}, meta(10, 10)), "save dir=" + c.dir) << script;
    }

    tasks::LegacyMatch match;
    match.ext = std::vector<std::string>{"jpg\" or true or \"", "a\\", "x\ny"};
    const auto script = script_of(legacy({organize("d")}, match));
    EXPECT_EQ(line_starting(script, "if file.ext ~="),
              R"(  if file.ext ~= "jpg\" or true or \"" and file.ext ~= "a\\" and file.ext ~= "x\ny" then return nil end  -- 旧规则 ext 过滤)");
    // The guard still only compares text: a file with one of the odd extensions passes it,
    // and a plain .jpg is not among them.
    EXPECT_EQ(testsupport::run_on_file(script, {"x.a\\"}, meta(10, 10)), "save dir=d");
    EXPECT_EQ(testsupport::run_on_file(script, {"a.jpg"}, meta(10, 10)), "skip");
}

TEST(MigrationScript, NameWithALineBreakIsRefused) {
    // The header puts the name after "--". Behind a line break, os.exit() would stand on a line of
    // its own and run as code.
    auto text = tasks::legacy_script_text(legacy({organize("d")}, {}, "a\nos.exit()"));
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().chain(), "任务名含换行，无法写入脚本注释");
}

TEST(MigrationScript, ConvertingRulesSkipTheirOwnProducts) {
    struct Case {
        std::vector<tasks::LegacyAction> actions;
        std::string file;
        std::string expected;
    };
    // The guard compares the lower-case extension with the target format, so a.WEBP is skipped
    // like a.webp. An avif file is no product of a webp rule and is converted.
    const std::vector<Case> cases = {
        {{convert("webp", 80)}, "a.webp", "skip"},
        {{convert("webp", 80)}, "a.WEBP", "skip"},
        {{convert("webp", 80)}, "a.avif", "convert webp q=80 | save"},
        {{convert("avif", 60), organize("out")}, "a.avif", "skip"},
        {{convert("avif", 60), organize("out")}, "a.jpg", "convert avif q=60 | save dir=out"},
        // Without a convert nothing new lands beside the source, so nothing is skipped.
        {{organize("{yyyy}")}, "a.webp", "save dir=2024"},
    };
    for (const auto& c : cases) {
        const auto script = script_of(legacy(c.actions));
        EXPECT_EQ(testsupport::run_on_file(script, {c.file}, meta(10, 10)), c.expected) << c.file << "\n" << script;
    }
    EXPECT_EQ(line_starting(script_of(legacy({organize("x")})), "if file.ext =="), "");
}

TEST(MigrationScript, GeneratedScriptsRunInTheRealSandbox) {
    namespace script = quillmat::script;
    tasks::LegacyMatch match;
    match.ext = std::vector<std::string>{"jpg"};
    const auto text = script_of(legacy({convert("webp", 80), organize("{camera}/{w}")}, match));
    // This goes through the program's own compile and call functions with files on disk, where the
    // tests above use made-up metadata.
    auto compiled = script::compile_script(text);
    ASSERT_TRUE(compiled.ok()) << compiled.error().chain();

    TempDir dir;
    write_file(dir / "notes.txt", "hello");
    write_file(dir / "broken.jpg", "not an image");
    // The extension guard returns before the probe, so it does not matter that this file is no
    // image. broken.jpg passes the guard, cannot be probed and ends in the script's own error. The
    // numbers 5 and 12 are the lengths of the texts written.
    auto skipped = script::call_on_file(*compiled, script::make_file_info(dir / "notes.txt", 5));
    EXPECT_TRUE(std::holds_alternative<script::Skip>(skipped));
    auto failed = script::call_on_file(*compiled, script::make_file_info(dir / "broken.jpg", 12));
    ASSERT_TRUE(std::holds_alternative<quillmat::Error>(failed));
    EXPECT_NE(std::get<quillmat::Error>(failed).chain().find("无法读取图片"), std::string::npos);
}

TEST(IntoToLua, FlushesOneGroup) {
    std::vector<tasks::IntoPiece> group;
    std::vector<std::string> args;
    std::vector<std::string> parts = {"first"};
    // An empty group adds nothing, so no empty string ends up among the joined parts.
    tasks::into_to_lua(group, args, parts);
    EXPECT_EQ(parts, std::vector<std::string>{"first"});

    // The flag marks a piece as a format field. Such fields take the entries of args in order:
    // %04d gets m.date.y and %02d gets m.date.m.
    group = {{"photos/", false}, {"%04d", true}, {"-", false}, {"%02d", true}};
    args = {"m.date.y", "m.date.m"};
    tasks::into_to_lua(group, args, parts);
    EXPECT_EQ(parts, (std::vector<std::string>{"first", R"(string.format("photos/%04d-%02d", m.date.y, m.date.m))"}));
    // Both inputs are emptied once their text has moved into parts, so the same vectors can
    // collect the next group without repeating this one.
    EXPECT_TRUE(group.empty());
    EXPECT_TRUE(args.empty());
}

TEST(MigrationErrors, ReasonTexts) {
    const quillmat::Error system("Permission denied");
    EXPECT_EQ(tasks::script_write_error(system).message(), "写入 script.lua 失败: Permission denied");
    EXPECT_EQ(tasks::prompt_write_error(system).message(), "写入 AI_PROMPT.md 失败: Permission denied");
}

TEST(MigrateLegacyTask, WritesTheTaskFolder) {
    TempDir data;
    auto task = legacy({convert("webp", 75, 200), organize("{yyyy}")});
    task.enabled = false;
    ASSERT_TRUE(tasks::migrate_legacy_task(task, data.path()).ok());
    const auto dir = data / "tasks" / "旧任务";
    // The output repeats the watch folder. This task leaves notify at its default and gets no
    // notify line; the second one turns it off and gets one.
    EXPECT_EQ(read_file(dir / "task.toml"),
              "watch = \"/home/u/图片\"\noutput = \"/home/u/图片\"\nenabled = false\nrecursive = false\n");
    EXPECT_EQ(read_file(dir / "script.lua"), script_of(task));
    EXPECT_EQ(read_file(dir / "AI_PROMPT.md"), tasks::AI_PROMPT_ZH);

    auto notified = legacy({convert("webp", 75)}, {}, "通知");
    notified.notify = false;
    ASSERT_TRUE(tasks::migrate_legacy_task(notified, data.path()).ok());
    EXPECT_EQ(read_file(data / "tasks" / "通知" / "task.toml"),
              "watch = \"/home/u/图片\"\noutput = \"/home/u/图片\"\nenabled = true\nnotify = false\nrecursive = false\n");
}

TEST(MigrateLegacyTask, RefusesWithoutTouchingAnything) {
    TempDir data;
    write_file(data / "tasks" / "有了" / "script.lua", "-- mine\n");
    write_file(data / "tasks" / "文件", "x");
    // A link whose target does not exist. A check that follows links would find nothing there and
    // take the name as free.
    fs::create_symlink(data / "nowhere", data / "tasks" / "悬空");

    struct Case {
        std::string name;
        std::vector<tasks::LegacyAction> actions;
        std::string reason;
    };
    // The first three rows cover the ways a name can be taken: by a folder, by a plain file and by
    // a dangling link. The others fail on the name itself or on the template.
    const std::vector<Case> cases = {
        {"有了", {convert("webp", 80)}, "同名任务目录已存在，不覆盖"},
        {"文件", {convert("webp", 80)}, "同名任务目录已存在，不覆盖"},
        {"悬空", {convert("webp", 80)}, "同名任务目录已存在，不覆盖"},
        {"  ", {convert("webp", 80)}, "任务名不能为空"},
        {"a:b", {convert("webp", 80)}, "任务名含非法字符 \":\": a:b"},
        {"新", {organize("{YYYY}")}, "模板变量 {YYYY} 无法映射到脚本，请手工改写 into 后重试"},
    };
    for (const auto& c : cases) {
        auto result = tasks::migrate_legacy_task(legacy(c.actions, {}, c.name), data.path());
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().message(), c.reason);
    }
    EXPECT_EQ(read_file(data / "tasks" / "有了" / "script.lua"), "-- mine\n");
    // The existing folder gains no files either, so a refusal does not leave it half migrated.
    EXPECT_FALSE(fs::exists(data / "tasks" / "有了" / "task.toml"));
    // symlink_status does not follow links, so this excludes a leftover folder, file or link. The
    // template error must therefore come up before the folder is created.
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "tasks" / "新")));
    // Creating or writing through the dangling link would have made its target appear.
    EXPECT_FALSE(fs::exists(data / "nowhere"));
}

TEST(MigrateLegacyTask, UncreatableFolderGivesTheSystemReason) {
    TempDir data;
    // A plain file in the place of the parent folder makes the system refuse to create anything
    // below it. The reason must reach the message behind the prefix.
    write_file(data / "tasks", "a file where the tasks folder belongs");
    auto result = tasks::migrate_legacy_task(legacy({convert("webp", 80)}), data.path());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "创建任务目录失败: Not a directory");
}
