/*
 * Pins how a task name becomes a folder path, a script, a guide text or an error chain. The tests
 * build a temporary folder tree, call the lookup functions on it and compare the value or the full
 * error text. The task folder is checked before its files, so an unknown task gives the same error
 * from the script reader and the guide reader.
 */
#include "shell/task_lookup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/tasks/task_texts.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace quillmat::shell;
using testsupport::TempDir;
using testsupport::write_file;

TEST(TaskLookup, FindsOnlyExistingFoldersByTheNameAsReceived) {
    TempDir data;
    const auto tasks = data / "tasks";
    fs::create_directories(tasks / "ok");
    write_file(tasks / "plain", "not a folder");
    fs::create_directory_symlink(tasks / "ok", tasks / "linked");
    fs::create_symlink(tasks / "gone", tasks / "dangling");

    struct Case {
        std::string name;
        std::string error;  // empty: found
    };
    // Names are taken literally: " ok" with its leading space misses the folder ok, while a name
    // of blanks alone counts as empty.
    for (const auto& c : std::vector<Case>{
             {"ok", ""},
             {"linked", ""},
             {" ok", "任务不存在:  ok"},
             {"plain", "任务不存在: plain"},
             {"dangling", "任务不存在: dangling"},
             {"missing", "任务不存在: missing"},
             {"a/b", R"(任务名含非法字符 "/": a/b)"},
             {"..", R"(任务名不能是 "." 或 "..")"},
             {"  ", "任务名不能为空"},
         }) {
        const auto dir = task_dir(data.path(), c.name);
        if (c.error.empty()) {
            ASSERT_TRUE(dir) << c.name << ": " << dir.error().chain();
            // For "linked" this is the link's own path, because path equality compares text and
            // does not resolve links.
            EXPECT_EQ(*dir, tasks / c.name);
        } else {
            ASSERT_FALSE(dir) << c.name;
            EXPECT_EQ(dir.error().chain(), c.error) << c.name;
        }
    }
}

TEST(TaskLookup, ScriptReadFailuresCarryTheSystemText) {
    TempDir data;
    write_file(data / "tasks" / "t" / "script.lua", "return 1");
    EXPECT_EQ(read_task_script(data.path(), "t").value(), "return 1");

    fs::remove(data / "tasks" / "t" / "script.lua");
    EXPECT_EQ(read_task_script(data.path(), "t").error().chain(), "读取 script.lua 失败: No such file or directory");
    fs::create_directory(data / "tasks" / "t" / "script.lua");
    EXPECT_EQ(read_task_script(data.path(), "t").error().chain(), "读取 script.lua 失败: Is a directory");
    EXPECT_EQ(read_task_script(data.path(), "u").error().chain(), "任务不存在: u");
}

TEST(TaskLookup, GuideFallsBackToTheBuiltInOneButNeedsTheTask) {
    TempDir data;
    write_file(data / "tasks" / "t" / "AI_PROMPT.md", "mine");
    EXPECT_EQ(read_ai_prompt(data.path(), "t").value(), "mine");

    // These bytes are not valid UTF-8, so the guide on disk is passed over just like an absent
    // one.
    write_file(data / "tasks" / "t" / "AI_PROMPT.md", "\xff\xfe");
    EXPECT_EQ(read_ai_prompt(data.path(), "t").value(), quillmat::tasks::AI_PROMPT_ZH);
    fs::remove(data / "tasks" / "t" / "AI_PROMPT.md");
    EXPECT_EQ(read_ai_prompt(data.path(), "t").value(), quillmat::tasks::AI_PROMPT_ZH);
    EXPECT_EQ(read_ai_prompt(data.path(), "u").error().chain(), "任务不存在: u");
}
