/*
 * Checks the built-in task templates from three sides: the JSON listing offered to callers, the
 * Lua script each template carries, and the creation of a task folder from one. Script decisions
 * are mostly tested without real pictures: a script runs against a made-up file and made-up image
 * data, and its answer comes back as one line of text to compare. A smaller test sends real files
 * through the real sandbox instead. Most tests reach a template by id through one throwing lookup,
 * while the table-wide checks loop over the whole table, so a newly added template is covered by
 * them at once. Tests that write to disk use their own temporary folders and share no state.
 */
#include "core/tasks/templates.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "core/script/script.h"
#include "core/tasks/task_texts.h"
#include "tests/support/lua_run.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace tasks = quillmat::tasks;
using testsupport::FakeFile;
using testsupport::FakeMeta;
using testsupport::read_file;
using testsupport::TempDir;

namespace {

// Throws instead of handing back null, so a mistyped id in a case ends the test with that id in
// the message rather than a null dereference.
const tasks::TaskTemplate& get(std::string_view id) {
    const auto* t = tasks::find_template(id);
    if (!t) throw std::runtime_error("no template " + std::string(id));
    return *t;
}

// The newline is dropped from each line, and a newline at the very end adds no empty last line.
// Empty text gives an empty vector, which the header test checks for before it calls front().
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Both folders are fixed names that no test here creates, so creating a task must work from the
// text alone. Tests that need other folders overwrite the fields afterwards.
tasks::TemplateTaskArgs args(std::string name, std::string id, std::string lang = "zh") {
    return {std::move(name), "/in/photos", "/out/photos", std::move(id), std::move(lang)};
}

}  // namespace

TEST(TemplateList, HoldsAllTemplatesInTableOrderWithKeysInOrder) {
    const auto reply = tasks::list_templates();
    ASSERT_TRUE(reply.is_array());
    std::vector<std::string> ids;
    for (const auto& item : reply) {
        std::vector<std::string> keys;
        // Keys are collected in iteration order and compared as a vector, so a reordered key fails
        // just as a missing or extra one does.
        for (const auto& [key, value] : item.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "category", "category_name", "name", "description",
                                                  "use_cases", "tags"}));
        ids.push_back(item["id"]);
    }
    // The next test picks entries by position in this order: 3 is oversize-slim, 9 is ext-sort, 12
    // is has-exif-only and 16 is thumb-pair. A template inserted before one of these shifts the
    // indices there too.
    EXPECT_EQ(ids, (std::vector<std::string>{
                       "webp-default", "minimal", "jpg-to-webp", "oversize-slim", "webp-maxkb", "ecommerce-maxedge",
                       "avif-hires", "smart-webp", "date-organize", "ext-sort", "landscape-portrait",
                       "camera-organize", "has-exif-only", "mp-filter", "dual-output", "dual-format", "thumb-pair"}));
    EXPECT_EQ(reply.front()["category"], "compress");
    EXPECT_EQ(reply.front()["category_name"], "压缩转码");
    EXPECT_EQ(reply.back()["category_name"], "多路输出");
    // The listing describes templates only; the script text stays out of it.
    EXPECT_FALSE(reply.front().contains("script"));
}

TEST(TemplateList, EntriesCarryTheTableTexts) {
    const auto reply = tasks::list_templates();
    const auto expected_slim = nlohmann::ordered_json::parse(R"({
        "id": "oversize-slim",
        "category": "compress",
        "category_name": "压缩转码",
        "name": "大图瘦身（小图不动）",
        "description": "只处理原始体积 >500KB 的图片，转 WebP（质量 82、目标 ≤500KB）；小图和已压缩过的图原样跳过。",
        "use_cases": ["相册目录长期增量瘦身：只动真正占空间的", "微信/QQ 接收目录：避免重复压已经压过的小图"],
        "tags": ["WebP", "体积阈值", "增量瘦身"]
    })");
    EXPECT_EQ(reply[3], expected_slim);
    EXPECT_EQ(reply[9]["category_name"], "归档整理");
    EXPECT_EQ(reply[9]["name"], "格式分流归档（零转码）");
    EXPECT_EQ(reply[12]["category_name"], "精选过滤");
    EXPECT_EQ(reply[12]["tags"], nlohmann::ordered_json::parse(R"(["AVIF", "EXIF 过滤", "按相机+日期"])"));
    EXPECT_EQ(reply[16]["use_cases"][1], "需要「原图 + 预览图」两种规格的场景");
}

TEST(TemplateList, UnknownCategoryCodeIsItsOwnName) {
    EXPECT_EQ(tasks::category_name("filter"), "精选过滤");
    EXPECT_EQ(tasks::category_name("misc"), "misc");
    // A template built by hand takes the fallback through the whole JSON path, not just through
    // the direct call above.
    tasks::TaskTemplate odd{"x", "misc", "t", "d", {}, {}, ""};
    EXPECT_EQ(tasks::to_json(tasks::template_info(odd))["category_name"], "misc");
}

TEST(TemplateTable, IdsAreUniqueAndMatchedExactly) {
    std::set<std::string_view> ids;
    // insert() reports false in second when the id is already in the set, so the message names the
    // repeated id.
    for (const auto& t : tasks::task_templates()) EXPECT_TRUE(ids.insert(t.id).second) << t.id;
    EXPECT_NE(tasks::find_template("minimal"), nullptr);
    // Lookup is case-sensitive, and an empty id finds nothing rather than falling back to some
    // default.
    EXPECT_EQ(tasks::find_template("Minimal"), nullptr);
    EXPECT_EQ(tasks::find_template(""), nullptr);
}

TEST(TemplateScripts, HeaderNamesTheTemplateAndEndsWithTheGuideLine) {
    for (const auto& t : tasks::task_templates()) {
        const auto lines = lines_of(t.script);
        ASSERT_FALSE(lines.empty());
        // The full-width bracket is part of the prefix so that the whole id must match: a header
        // naming "webp-default-2" would not pass for "webp-default".
        const std::string first_prefix = "-- 模板：" + std::string(t.id) + "（";
        EXPECT_EQ(lines.front().rfind(first_prefix, 0), 0u) << t.id;
        EXPECT_TRUE(lines.front().ends_with("）")) << t.id;
        // Counts the unbroken run of comment lines at the top, so lines[i - 1] is the last header
        // line. With four comment lines followed by code, i stops at 4 and lines[3] is compared.
        // The assertion below demands at least three header lines and also keeps i - 1 from
        // wrapping around at zero.
        std::size_t i = 0;
        while (i < lines.size() && lines[i].starts_with("--")) ++i;
        ASSERT_GT(i, 2u) << t.id;
        // The line sends the reader to AI_PROMPT.md in the same folder, so it holds only as long
        // as creating a task writes that guide beside script.lua.
        EXPECT_EQ(lines[i - 1], "-- 沙箱说明见同目录 AI_PROMPT.md；改完用 quillmat task validate <任务名> 自查") << t.id;
    }
}

TEST(TemplateScripts, EveryScriptLoadsAndDefinesOnFile) {
    for (const auto& t : tasks::task_templates()) {
        // A file the scripts never skip by extension or size, with an image that passes every filter.
        FakeMeta big{6000, 4000, 1, true, 2024, 5, 17, "Canon EOS R5"};
        // 900 * 1024 is 921,600 bytes, above the 512,000 at which oversize-slim starts to act, and
        // 6000 x 4000 is 24 million pixels, above the 12 million that mp-filter lets through. A
        // new template with a stricter filter needs these values raised, or it answers "skip" and
        // fails here.
        const auto out = testsupport::run_on_file(t.script, {"photo.jpg", 900 * 1024}, big);
        EXPECT_FALSE(out.starts_with("error")) << t.id << ": " << out;
        EXPECT_NE(out, "skip") << t.id;
    }
}

TEST(TemplateScripts, EveryScriptPassesTheScriptCheck) {
    for (const auto& t : tasks::task_templates()) {
        auto compiled = quillmat::script::compile_script(t.script);
        // The streamed message is evaluated only when the check fails, so error() is not called on
        // a script that compiled.
        EXPECT_TRUE(compiled.ok()) << t.id << ": " << compiled.error().chain();
    }
}

// The files hold plain text, not pictures, so only scripts that decide without reading image data
// can be tested this way. The 5 passed on matches the five bytes written to each file.
TEST(TemplateScripts, ProbeFreeScriptsAnswerValidOperationsInTheSandbox) {
    namespace script = quillmat::script;
    TempDir dir;
    testsupport::write_file(dir / "a.JPG", "bytes");
    testsupport::write_file(dir / "a.tiff", "bytes");
    const auto run = [&](std::string_view id, const fs::path& file) {
        auto compiled = script::compile_script(get(id).script);
        return script::call_on_file(*compiled, script::make_file_info(file, 5));
    };
    using Ops = std::vector<script::Op>;
    // std::get throws if the script answered with anything but a list of operations, so a skip or
    // an error fails the test instead of being compared.
    EXPECT_EQ(std::get<Ops>(run("minimal", dir / "a.JPG")),
              (Ops{script::ConvertOp{script::OutputFormat::webp, 80, std::nullopt}}));
    // The upper-case extension still lands in "jpg": the script sees it lower-cased. An extension
    // it does not list, such as tiff, goes to "other".
    EXPECT_EQ(std::get<Ops>(run("ext-sort", dir / "a.JPG")), (Ops{script::SaveOp{"jpg", std::nullopt}}));
    EXPECT_EQ(std::get<Ops>(run("ext-sort", dir / "a.tiff")), (Ops{script::SaveOp{"other", std::nullopt}}));
}

TEST(TemplateScripts, DecideAsTheirDescriptionsSay) {
    const FakeMeta photo{4000, 3000, 1, true, 2024, 5, 17, "Canon EOS R5"};
    // Stored as landscape, but orientation 6 means it is shown turned by a quarter, so the scripts
    // must call it portrait. It has EXIF but no camera name, which gives the "unknown" folder.
    const FakeMeta rotated{4000, 3000, 6, true, 2023, 11, 2, std::nullopt};
    // Without EXIF there is still a date, so the dated templates file this picture under 2021/01,
    // while has-exif-only skips it.
    const FakeMeta small{800, 600, 1, false, 2021, 1, 9, std::nullopt};
    const FakeMeta square{1200, 1200, 1, false, 2024, 5, 17, std::nullopt};
    const FakeMeta shot{1920, 1080, 1, false, 2024, 5, 17, std::nullopt};
    // Stands for a file that yields no image data. Templates that need such data skip it; minimal
    // and ext-sort, which do not ask for it, still answer.
    const std::optional<FakeMeta> not_image;

    struct Case {
        std::string id;
        FakeFile file;
        std::optional<FakeMeta> meta;
        std::string expected;
    };
    // Several cases sit right at a limit. oversize-slim skips 511,999 bytes and acts on 512,000;
    // mp-filter skips 3999 x 3000 (11,997,000 pixels) and takes 4000 x 3000 (12,000,000).
    // Operations are joined in the order they are to run, so the text also pins the order:
    // dual-output must save its backup before it converts.
    const std::vector<Case> cases = {
        {"webp-default", {"a.jpg"}, photo, "convert webp q=80 max_kb=300 | save dir=2024/05"},
        {"webp-default", {"a.webp"}, photo, "skip"},
        {"webp-default", {"a.gif"}, photo, "skip"},
        {"webp-default", {"notes.txt"}, not_image, "skip"},
        {"minimal", {"a.png"}, not_image, "convert webp q=80"},
        {"minimal", {"a.GIF"}, photo, "skip"},
        {"jpg-to-webp", {"a.JPEG"}, photo, "convert webp q=80 | save dir=2024/05"},
        {"jpg-to-webp", {"a.png"}, photo, "skip"},
        {"oversize-slim", {"a.jpg", 400 * 1024}, photo, "skip"},
        {"oversize-slim", {"a.jpg", 500 * 1024 - 1}, photo, "skip"},
        {"oversize-slim", {"a.jpg", 500 * 1024}, photo, "convert webp q=82 max_kb=500 | save dir=2024/05"},
        {"oversize-slim", {"a.jpg", 600 * 1024}, photo, "convert webp q=82 max_kb=500 | save dir=2024/05"},
        {"webp-maxkb", {"a.png"}, small, "convert webp q=85 max_kb=500 | save dir=2021/01"},
        {"ecommerce-maxedge", {"a.jpg"}, photo,
         "scale max_edge=1500 | convert webp q=82 | save dir=2024/05"},
        {"avif-hires", {"a.jpg"}, photo, "convert avif q=70 | save"},
        {"avif-hires", {"a.jpg"}, small, "skip"},
        {"avif-hires", {"a.avif"}, photo, "skip"},
        {"smart-webp", {"a.jpg"}, photo, "convert avif q=70 | save dir=2024/05"},
        {"smart-webp", {"a.jpg"}, shot, "convert avif q=70 | save dir=2024/05"},  // 2,073,600 pixels
        {"smart-webp", {"a.png"}, small, "convert webp q=90 | save dir=2021/01"},
        {"smart-webp", {"a.webp"}, photo, "skip"},
        {"date-organize", {"a.gif"}, rotated, "save dir=2023/11/02"},
        {"date-organize", {"notes.txt"}, not_image, "skip"},
        {"ext-sort", {"a.JPG"}, not_image, "save dir=jpg"},
        {"ext-sort", {"a.jpeg"}, not_image, "save dir=jpeg"},
        {"ext-sort", {"a.avif"}, not_image, "save dir=avif"},
        {"ext-sort", {"a.tiff"}, not_image, "save dir=other"},
        {"landscape-portrait", {"a.jpg"}, rotated, "convert webp q=80 | save dir=portrait"},
        {"landscape-portrait", {"a.jpg"}, photo, "convert webp q=80 | save dir=landscape"},
        {"landscape-portrait", {"a.jpg"}, square, "convert webp q=80 | save dir=square"},
        {"camera-organize", {"a.jpg"}, photo, "convert webp q=80 | save dir=Canon-EOS-R5"},
        {"camera-organize", {"a.jpg"}, small, "convert webp q=80 | save dir=unknown"},
        {"has-exif-only", {"a.jpg"}, photo, "convert avif q=75 | save dir=Canon-EOS-R5/2024/05"},
        {"has-exif-only", {"a.jpg"}, rotated, "convert avif q=75 | save dir=unknown/2023/11"},
        {"has-exif-only", {"a.png"}, small, "skip"},
        {"mp-filter", {"a.jpg"}, photo, "convert avif q=72 | save dir=landscape"},
        {"mp-filter", {"a.jpg"}, rotated, "convert avif q=72 | save dir=portrait"},
        {"mp-filter", {"a.jpg"}, FakeMeta{3999, 3000, 1, false, 2024, 5, 17, std::nullopt}, "skip"},
        {"mp-filter", {"a.jpg"}, square, "skip"},
        {"dual-output", {"a.jpg"}, photo, "save dir=backup | convert webp q=80 | save dir=2024/05"},
        {"dual-format", {"a.png"}, small,
         "convert avif q=70 | save dir=avif | convert webp q=82 | save dir=webp"},
        {"dual-format", {"a.avif"}, small, "skip"},
        {"thumb-pair", {"a.jpg"}, photo,
         "scale max_edge=1600 | save dir=2024/05 | scale max_edge=320 | save dir=thumb | save dir=backup name=orig"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(testsupport::run_on_file(get(c.id).script, c.file, c.meta), c.expected) << c.id << " on " << c.file.name;
    }
}

TEST(CreateFromTemplate, WritesTheTemplateScriptIntoANewTask) {
    TempDir data;
    // The spaces around the name and the folder are there to be trimmed: the task folder becomes
    // "相册" and task.toml holds "/in/photos".
    auto a = args("  相册 ", "landscape-portrait");
    a.watch = " /in/photos\t";
    auto outcome = tasks::create_task_from_template(data.path(), a);
    // Must stop the test on failure, because the path is dereferenced below.
    ASSERT_TRUE(outcome.task_dir.ok()) << outcome.task_dir.error().chain();
    const auto dir = data / "tasks" / "相册";
    EXPECT_EQ(*outcome.task_dir, dir);
    EXPECT_EQ(read_file(dir / "script.lua"), get("landscape-portrait").script);
    EXPECT_EQ(read_file(dir / "AI_PROMPT.md"), tasks::AI_PROMPT_ZH);
    EXPECT_EQ(read_file(dir / "task.toml"),
              "watch = \"/in/photos\"\noutput = \"/out/photos\"\nenabled = true\nrecursive = false\n");
    // The asset scope gets the folders as they were passed.
    EXPECT_EQ(outcome.watch, fs::path(" /in/photos\t"));
    EXPECT_EQ(outcome.output, fs::path("/out/photos"));
}

// The match on "en" is exact: "EN" and "en-US" get the Chinese guide, as does every other language
// tried here.
TEST(CreateFromTemplate, OnlyEnglishGetsTheEnglishGuide) {
    const std::vector<std::pair<std::string, std::string_view>> cases = {
        {"en", tasks::AI_PROMPT_EN}, {"de", tasks::AI_PROMPT_ZH}, {"ja", tasks::AI_PROMPT_ZH},
        {"es", tasks::AI_PROMPT_ZH}, {"zh", tasks::AI_PROMPT_ZH}, {"EN", tasks::AI_PROMPT_ZH},
        {"en-US", tasks::AI_PROMPT_ZH},
    };
    for (const auto& [lang, guide] : cases) {
        // A fresh folder for each language is needed because each case creates a task named "t",
        // and an existing task folder is refused.
        TempDir data;
        auto outcome = tasks::create_task_from_template(data.path(), args("t", "minimal", lang));
        ASSERT_TRUE(outcome.task_dir.ok()) << lang;
        EXPECT_EQ(read_file(*outcome.task_dir / "AI_PROMPT.md"), guide) << lang;
    }
}

TEST(CreateFromTemplate, RefusesWithTheStepsMessages) {
    TempDir data;
    fs::create_directories(data / "tasks" / "taken");
    struct Case {
        tasks::TemplateTaskArgs args;
        std::string message;
    };
    auto blank_watch = args("t", "minimal");
    blank_watch.watch = "   ";
    // Both the output folder and the id are bad here, so the message that comes back shows which
    // check runs first.
    auto blank_output = args("t", "no-such-template");
    blank_output.output = "";
    // Ids are quoted in the message just as given and are not trimmed, so " minimal" is unknown
    // although the same spaces around a task name would be dropped.
    const std::vector<Case> cases = {
        {blank_watch, "输入目录与输出目录不能为空"},
        // The folder check comes before the template lookup.
        {blank_output, "输入目录与输出目录不能为空"},
        {args("t", "WEBP-DEFAULT"), "未知模板 id: WEBP-DEFAULT（用 quillmat task templates 查看全部）"},
        {args("t", ""), "未知模板 id: （用 quillmat task templates 查看全部）"},
        {args("t", " minimal"), "未知模板 id:  minimal（用 quillmat task templates 查看全部）"},
        {args("   ", "minimal"), "任务名不能为空"},
        {args("a/b", "minimal"), "任务名含非法字符 \"/\": a/b"},
        {args("taken", "minimal"), "任务目录已存在: " + (data / "tasks" / "taken").string()},
    };
    // All cases share one data folder, so anything a refused call left behind is still there for
    // the check at the end.
    for (const auto& c : cases) {
        auto outcome = tasks::create_task_from_template(data.path(), c.args);
        ASSERT_FALSE(outcome.task_dir.ok()) << c.message;
        EXPECT_EQ(outcome.task_dir.error().chain(), c.message);
        // The folders are reported back even when creation fails, again exactly as passed,
        // including the blank one.
        EXPECT_EQ(outcome.watch, fs::path(c.args.watch));
    }
    // Nothing but the folder made beforehand exists.
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(data / "tasks")) entries.push_back(e.path());
    // Directory order is unspecified, which does not matter with a single expected entry.
    EXPECT_EQ(entries, std::vector<fs::path>{data / "tasks" / "taken"});
}
