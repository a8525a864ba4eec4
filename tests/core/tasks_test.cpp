/*
 * Checks how tasks are kept on disk: a data folder holds tasks/<name>/task.toml, and the tests
 * load, parse, write, validate and create such folders. Tests that touch the disk build their own
 * TempDir and put the input files there first, so no state passes from one test to another. Most
 * checks compare whole messages or whole file contents, so a changed wording, key order or default
 * in the task code shows up here as a failure. The failure tests also look at what is left on disk
 * afterwards, because a failed write must keep the old task.toml.
 */
#include "core/tasks/tasks.h"

#include <gtest/gtest.h>

#include "core/tasks/task_texts.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace tasks = quillmat::tasks;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Callers do not create the task folder first, so write_file has to make the missing parents.
void make_task(const fs::path& data, const std::string& name, const std::string& toml) {
    write_file(data / "tasks" / name / "task.toml", toml);
}

// The two required keys and nothing else. The trailing newline matters: the parse cases append
// another key line straight after it.
const std::string MINIMAL = "watch = \"/w\"\noutput = \"/o\"\n";

}  // namespace

TEST(TaskStore, LoadsFoldersInPathOrderAndReportsTheRest) {
    TempDir data;
    // "b" is made before "a", so a loader that kept creation order would fail the checks on names
    // below.
    make_task(data.path(), "b", MINIMAL);
    make_task(data.path(), "a", MINIMAL);
    make_task(data.path(), "broken", "watch = \"/w\"\n");
    // A folder without task.toml is reported as a failed read; it is not passed over in silence.
    fs::create_directories(data / "tasks" / "no_toml");
    write_file(data / "tasks" / ".DS_Store", "junk");

    auto loaded = tasks::load_tasks(data.path());
    ASSERT_EQ(loaded.tasks.size(), 2u);
    EXPECT_EQ(loaded.tasks[0].name, "a");
    EXPECT_EQ(loaded.tasks[1].name, "b");
    EXPECT_EQ(loaded.tasks[0].dir, data / "tasks" / "a");

    const auto toml_path = (data / "tasks" / "no_toml" / "task.toml").string();
    // The errors come in path order too: ".DS_Store" sorts before "broken" and "no_toml" because
    // '.' is lower than any letter. One bad entry does not stop the loading of the others.
    EXPECT_EQ(loaded.errors, (std::vector<std::string>{
                                 "Non-directory entry under tasks, skipped: " + (data / "tasks" / ".DS_Store").string(),
                                 "Task [broken]: Failed to parse task.toml: missing field `output`",
                                 "Task [no_toml]: Failed to read " + toml_path + ": No such file or directory",
                             }));
}

// A data folder without a tasks entry is a normal empty state, so neither a task nor an error may
// come back.
TEST(TaskStore, MissingTasksFolderMeansNoTasks) {
    TempDir data;
    auto loaded = tasks::load_tasks(data.path());
    EXPECT_TRUE(loaded.tasks.empty());
    EXPECT_TRUE(loaded.errors.empty());
}

TEST(TaskStore, ParseErrorsComeFromTheReader) {
    struct Case {
        std::string toml;
        std::string needle;
    };
    // Appending to MINIMAL gives a wrong type for enabled and a second watch key; the other rows
    // leave out a key, leave out a value or give watch a number. Only a fragment of the message is
    // compared, next to the fixed prefix.
    const std::vector<Case> cases = {
        {"output = \"/o\"\n", "missing field `watch`"},
        {MINIMAL + "enabled = \"yes\"\n", "`enabled`"},
        {MINIMAL + "watch = \"/again\"\n", "watch"},
        {"watch = \n", "line 1"},
        {"watch = 3\noutput = \"/o\"\n", "`watch`"},
    };
    for (const auto& c : cases) {
        TempDir data;
        make_task(data.path(), "t", c.toml);
        auto task = tasks::load_task(data / "tasks" / "t");
        ASSERT_FALSE(task.ok()) << c.toml;
        EXPECT_TRUE(task.error().message().starts_with("Failed to parse task.toml: ")) << task.error().message();
        EXPECT_NE(task.error().message().find(c.needle), std::string::npos) << task.error().message();
    }
}

TEST(TaskStore, DefaultsAndWrittenKeyOrder) {
    TempDir data;
    make_task(data.path(), "t", MINIMAL);
    auto task = tasks::load_task(data / "tasks" / "t");
    ASSERT_TRUE(task.ok());
    EXPECT_TRUE(task->enabled);
    EXPECT_FALSE(task->recursive);
    // notify has three states: unset, true and false. Unset must survive a write, so the file text
    // below has no notify line at all.
    EXPECT_FALSE(task->notify.has_value());

    const auto dir = data / "tasks" / "t";
    // The braces fill TaskConfig by position: watch, output, enabled, notify, recursive. Swapping
    // the flags would still compile.
    ASSERT_TRUE(tasks::write_task_toml(dir, {task->watch, task->output, task->enabled, task->notify, task->recursive}).ok());
    EXPECT_EQ(read_file(dir / "task.toml"), "watch = \"/w\"\noutput = \"/o\"\nenabled = true\nrecursive = false\n");
    EXPECT_FALSE(fs::exists(dir / "task.toml.quillmat-tmp"));

    // The keys are in reverse order, enabled is absent and color is unknown. Parsing accepts this,
    // and writing it again drops color, fills in enabled = true and restores the fixed order, now
    // with notify between enabled and recursive.
    make_task(data.path(), "n", "color = \"red\"\nrecursive = true\nnotify = false\noutput = \"/o\"\nwatch = \"/w\"\n");
    auto parsed = tasks::parse_task_config(read_file(data / "tasks" / "n" / "task.toml"));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*tasks::task_toml_text(*parsed),
              "watch = \"/w\"\noutput = \"/o\"\nenabled = true\nnotify = false\nrecursive = true\n");
}

TEST(TaskStore, WrittenPathsReadBackExactly) {
    TempDir data;
    const auto dir = data / "t";
    fs::create_directories(dir);
    // Backslash, quote and tab need escaping in a TOML basic string, and the non-ASCII part must
    // pass through unharmed. The output path is relative and has to stay so.
    const tasks::TaskConfig cfg{"C:\\odd \"quoted\"\tpath/照片", "rel/out", false, true, true};
    ASSERT_TRUE(tasks::write_task_toml(dir, cfg).ok());
    auto back = tasks::parse_task_config(read_file(dir / "task.toml"));
    ASSERT_TRUE(back.ok()) << back.error().chain();
    EXPECT_EQ(back->watch, cfg.watch);
    EXPECT_EQ(back->output, cfg.output);
    EXPECT_EQ(back->enabled, false);
    EXPECT_EQ(back->notify, std::optional<bool>(true));
}

TEST(TaskStore, UnserialisablePathLeavesTheOldFile) {
    TempDir data;
    const auto dir = data / "t";
    write_file(dir / "task.toml", MINIMAL);
    // The byte 0xff cannot occur in UTF-8, which TOML text must be, so no valid file can be
    // produced. The existing task.toml must then keep its content.
    auto st = tasks::write_task_toml(dir, {fs::path("/bad\xff"), "/o", true, std::nullopt, false});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "task.toml 序列化失败");
    EXPECT_EQ(read_file(dir / "task.toml"), MINIMAL);
}

TEST(TaskStore, FailedRenameKeepsOldFileAndReportsTarget) {
    TempDir data;
    const auto dir = data / "t";
    fs::create_directories(dir / "task.toml");  // a folder in the way makes the rename fail
    auto st = tasks::write_task_toml(dir, {"/w", "/o", true, std::nullopt, false});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "Failed to finalize " + (dir / "task.toml").string());
    // The one entry allowed is the task.toml folder itself; a leftover temporary file would make
    // the count 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "a temporary file stayed";
}

TEST(TaskStore, NameRules) {
    struct Case {
        std::string name;
        std::string error;  // empty: valid
    };
    // The blank test comes first: an ideographic space plus a tab counts as empty, although a tab
    // inside a name is an illegal character. Of several illegal characters the first is named, so
    // "x*y?z" reports "*". Only exactly "." and ".." are refused, hence "..." passes, and so does
    // a name with spaces around it.
    const std::vector<Case> cases = {
        {" ", "任务名不能为空"},
        {"", "任务名不能为空"},
        {"\u3000\t", "任务名不能为空"},
        {".", R"(任务名不能是 "." 或 "..")"},
        {"..", R"(任务名不能是 "." 或 "..")"},
        {"a/b", R"(任务名含非法字符 "/": a/b)"},
        {"a:b", R"(任务名含非法字符 ":": a:b)"},
        {"x*y?z", R"(任务名含非法字符 "*": x*y?z)"},
        {"tab\there", "任务名含非法字符 \"\t\": tab\there"},
        {"c1\u0085", "任务名含非法字符 \"\u0085\": c1\u0085"},
        {"a\\b", R"(任务名含非法字符 "\": a\b)"},
        {"rapport été 2024", ""},
        {"照片 整理", ""},
        {" x ", ""},
        {"...", ""},
    };
    for (const auto& c : cases) {
        auto st = tasks::validate_task_name(c.name);
        if (c.error.empty()) {
            EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
        } else {
            ASSERT_FALSE(st.ok()) << c.name;
            EXPECT_EQ(st.error().message(), c.error);
        }
    }
    // The explicit length 3 keeps the NUL and the "b"; built from the bare literal, the string
    // would end after "a" and be a valid name.
    auto nul = tasks::validate_task_name(std::string("a\0b", 3));
    ASSERT_FALSE(nul.ok());
    // The NUL is added as a char, since a "\0" literal would append nothing.
    EXPECT_EQ(nul.error().message(), std::string("任务名含非法字符 \"") + '\0' + "\": a" + '\0' + "b");
}

TEST(TaskStore, CreateTaskDirWritesTheThreeFiles) {
    TempDir data;
    auto dir = tasks::create_task_dir(data.path(), "照片", "/w", "/o");
    ASSERT_TRUE(dir.ok()) << dir.error().chain();
    EXPECT_EQ(*dir, data / "tasks" / "照片");
    EXPECT_EQ(read_file(*dir / "task.toml"), "watch = \"/w\"\noutput = \"/o\"\nenabled = true\nrecursive = false\n");
    EXPECT_EQ(read_file(*dir / "script.lua"), tasks::DEFAULT_SCRIPT);
    EXPECT_EQ(read_file(*dir / "AI_PROMPT.md"), tasks::AI_PROMPT_ZH);

    // Different paths are passed this time, so the unchanged task.toml checked below proves that
    // the second call wrote nothing over it.
    auto again = tasks::create_task_dir(data.path(), "照片", "/w2", "/o2");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "任务目录已存在: " + dir->string());
    EXPECT_EQ(read_file(*dir / "task.toml"), "watch = \"/w\"\noutput = \"/o\"\nenabled = true\nrecursive = false\n");

    auto bad = tasks::create_task_dir(data.path(), "a/b", "/w", "/o");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), R"(任务名含非法字符 "/": a/b)");
}

TEST(TaskStore, BuiltInTextsStartAsDocumented) {
    EXPECT_TRUE(tasks::DEFAULT_SCRIPT.starts_with("-- quill_mat 任务脚本（默认模板，Lua 5.4）\n"));
    EXPECT_NE(tasks::AI_PROMPT_ZH.find("quill_mat 任务脚本说明（AI 工具请先完整阅读本文档，再修改 script.lua）"),
              std::string_view::npos);
    EXPECT_NE(tasks::AI_PROMPT_EN.find("quill_mat Task Script Guide (AI tools: read this document fully before editing "
                                       "script.lua)"),
              std::string_view::npos);
    EXPECT_EQ(tasks::AI_PROMPT_EN.find("scale)"), std::string_view::npos);
}

TEST(TaskStore, ErrorChainFormsOfTheCreateSteps) {
    TempDir data;
    fs::create_directories(data / "tasks");
    // The data folder's tasks entry is a file: the folder cannot be created.
    TempDir other;
    write_file(other / "tasks", "not a folder");
    auto r = tasks::create_task_dir(other.path(), "x", "/w", "/o");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to create task directory: " + (other / "tasks" / "x").string());
    // The message names the full task folder even though its parent is the obstacle; the
    // underlying failure is kept as a single cause beneath it.
    EXPECT_EQ(r.error().causes().size(), 1u);
}
