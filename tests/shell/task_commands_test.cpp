/*
 * Checks the shell commands that list, create, remove, switch and edit tasks, by comparing replies
 * and error texts with the task folders on disk. Tests either let a command build a folder or
 * write one by hand with write_task, then issue commands through a ShellFixture and read
 * task.toml, script.lua or AI_PROMPT.md back. Several tests also look at the fixture's asset
 * scope, since listing and creating tasks grants access to their watch and output folders.
 * Expected script errors and built-in texts are taken from the program's own functions and
 * constants rather than copied here.
 */
#include "shell/task_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/script/script.h"
#include "core/tasks/task_texts.h"
#include "core/tasks/templates.h"
#include "tests/support/shell_fixture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace quillmat::shell;
using nlohmann::json;
using testsupport::read_file;
using testsupport::ShellFixture;
using testsupport::write_file;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// About the smallest script that passes the check: it defines on_file, and returning nil asks for
// no action.
const std::string VALID_SCRIPT = "function on_file(file) return nil end\n";

// Gets the expected message from the script compiler itself, so the tests do not depend on its
// wording. If the source compiles after all, the test is marked failed and an empty text is
// returned, because there is no error to read in that case.
std::string check_error(const std::string& source) {
    auto checked = quillmat::script::compile_script(source);
    EXPECT_FALSE(checked.ok());
    return checked.ok() ? "" : checked.error().chain();
}

// A task folder written by hand, so a test controls every file.
void write_task(const ShellFixture& shell, const std::string& name, const std::string& toml,
                const std::string* script = &VALID_SCRIPT) {
    write_file(shell.task(name) / "task.toml", toml);
    // A null pointer leaves script.lua out altogether, which is a different case from an empty
    // script.
    if (script) write_file(shell.task(name) / "script.lua", *script);
}

// The keys stand in the order and spacing the program writes, so the result serves both as input
// and as the expected text after a rewrite. The extra lines are appended as they are and need
// their own newlines.
std::string toml_for(const fs::path& watch, const fs::path& output, const std::string& extra = "") {
    return "watch = \"" + watch.string() + "\"\noutput = \"" + output.string() + "\"\n" + extra;
}

// Compares whole paths: a folder inside a granted root does not count, and a trailing space makes
// a different path.
bool granted(const ShellFixture& shell, const fs::path& dir) {
    const auto roots = shell.state.asset_scope->roots();
    return std::find(roots.begin(), roots.end(), dir) != roots.end();
}

}  // namespace

TEST(TaskCommands, FirstLineOfErrorTexts) {
    // The text is cut at the first \n, and a single \r right before it goes too. A \r without a \n
    // is ordinary text, so "a\rb" stays whole and "a\r\r\nb" keeps one of its two.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"one", "one"}, {"a\r\nb", "a"}, {"a\nb\nc", "a"}, {"\nb", ""}, {"a\rb", "a\rb"}, {"a\r\r\nb", "a\r"},
    };
    for (const auto& [text, line] : cases) EXPECT_EQ(first_line(text), line) << text;
}

// Checks that each run to the script deadline must not queue behind one another: the list's checks
// overlap, a few at a time, and every answer lands at its own folder's place.
TEST(TaskCommands, ScriptStatusesAreCheckedAFewAtATime) {
    std::vector<fs::path> folders;
    // There must be at least PARALLEL_SCRIPT_CHECKS folders, or the checks could not reach that
    // number at once and would wait out the timeout.
    for (int i = 0; i < 10; ++i) folders.emplace_back("task-" + std::to_string(i));
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;
    std::size_t most = 0;
    bool all_met = false;
    const auto statuses = script_statuses(folders, [&](const fs::path& folder) {
        std::unique_lock lock(mutex);
        // Counted under the lock, so most is the highest number of checks ever inside at the same
        // time. Waiting on the condition releases the lock, which is what lets further checks come
        // in and be counted.
        most = std::max(most, ++running);
        if (running == PARALLEL_SCRIPT_CHECKS) all_met = true;
        changed.notify_all();
        // The first checks hold on until as many run at once as may; alone, one would wait here
        // for the whole minute and then let the others through.
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return all_met; });
        all_met = true;
        --running;
        // Thrown after running has been lowered, so the count stays right; unwinding releases the
        // lock. The exception must end up as the status of this one folder without spoiling the
        // others.
        if (folder == "task-3") throw std::runtime_error("check broke");
        return "status of " + folder.string();
    });
    // Equality tests both directions: a lower number means the checks did not overlap fully, a
    // higher one that the limit was exceeded.
    EXPECT_EQ(most, PARALLEL_SCRIPT_CHECKS);
    ASSERT_EQ(statuses.size(), folders.size());
    // The checks finish in no fixed order, so comparing by index shows that an answer is stored by
    // its folder's position and not by its time of arrival.
    for (std::size_t i = 0; i < folders.size(); ++i) {
        EXPECT_EQ(statuses[i], i == 3 ? "check broke" : "status of " + folders[i].string());
    }
    EXPECT_TRUE(script_statuses({}, [](const fs::path&) { return std::string("never"); }).empty());
}

TEST(TaskCommands, ListTasksSummarisesLoadableTasksAndGrantsTheirFolders) {
    ShellFixture shell;
    const auto w = shell.data / "w";
    const auto o = shell.data / "o";
    const std::string no_on_file = "x = 1\n";
    const std::string folder_script;  // replaced by a folder below
    write_task(shell, "a-ok", toml_for(w / "a", o / "a", "enabled = false\nnotify = true\nrecursive = true\n"));
    write_task(shell, "b-no-on-file", toml_for(w / "b", o / "b"), &no_on_file);
    write_task(shell, "c-no-script", toml_for(w / "c", o / "c"), nullptr);
    write_task(shell, "d-no-toml", "", nullptr);
    // write_task cannot leave out task.toml, so it is removed afterwards; what remains is a task
    // folder with nothing in it.
    fs::remove(shell.task("d-no-toml") / "task.toml");
    write_task(shell, "e-bad-toml", "watch = \n");
    write_task(shell, "f-script-folder", toml_for(w / "f", o / "f"), nullptr);
    fs::create_directories(shell.task("f-script-folder") / "script.lua");

    const auto [ok, payload] = shell.run("list_tasks");
    ASSERT_TRUE(ok) << payload;
    const json list = json::parse(payload);
    // Six folders, four entries. A missing or unreadable task.toml drops the task from the list,
    // while trouble with the script keeps it there and is reported in script_status.
    ASSERT_EQ(list.size(), 4u) << payload;
    // Compared as raw text to pin the key order. It also shows that notify, although set in the
    // file, is not part of the summary.
    EXPECT_THAT(payload, StartsWith(R"([{"name":"a-ok","watch":")" + (w / "a").string() + R"(","output":")" +
                                    (o / "a").string() +
                                    R"(","enabled":false,"recursive":true,"script_status":"ok"},)"));
    EXPECT_EQ(list[1]["name"], "b-no-on-file");
    // A status is one line, so just the first line of the compiler's message is expected.
    EXPECT_EQ(list[1]["script_status"], first_line(check_error(no_on_file)));
    EXPECT_THAT(list[1]["script_status"].get<std::string>(), HasSubstr("on_file"));
    EXPECT_EQ(list[2]["name"], "c-no-script");
    EXPECT_EQ(list[2]["script_status"], "No such file or directory");
    EXPECT_EQ(list[3]["name"], "f-script-folder");
    // The wording for a folder in the script's place is left open; it has to be some text other
    // than "ok".
    EXPECT_NE(list[3]["script_status"], "ok");
    EXPECT_NE(list[3]["script_status"], "");

    // Tasks with a broken or missing script have their folders granted too.
    for (const char* t : {"a", "b", "c", "f"}) {
        EXPECT_TRUE(granted(shell, w / t)) << t;
        EXPECT_TRUE(granted(shell, o / t)) << t;
    }
}

TEST(TaskCommands, CreateTaskTrimsButGrantsTheFoldersAsReceived) {
    ShellFixture shell;
    const auto w = shell.data / "in";
    const auto o = shell.data / "out";
    // The stray blanks sit in three places: around the name, after the watch path and before the
    // output path. The folder name and the stored watch setting must come out without them.
    const json reply = shell.ok("create_task", {{"name", " t1 "}, {"watch", w.string() + " "}, {"output", "\t" + o.string()}});
    EXPECT_EQ(reply, shell.task("t1").string());
    EXPECT_THAT(read_file(shell.task("t1") / "task.toml"), HasSubstr("watch = \"" + w.string() + "\"\n"));
    EXPECT_EQ(read_file(shell.task("t1") / "script.lua"), quillmat::tasks::DEFAULT_SCRIPT);
    // The untrimmed watch text is what the scope is asked for; the tab-led output is no absolute
    // path and is skipped.
    EXPECT_TRUE(granted(shell, fs::path(w.string() + " ")));
    EXPECT_FALSE(granted(shell, w));
    // One root in total, the watch text, confirms that the output was passed over.
    EXPECT_EQ(shell.state.asset_scope->roots().size(), 1u);

    const json listed = shell.ok("list_tasks");
    ASSERT_EQ(listed.size(), 1u);
    // The script given to a new task has to pass the program's own check.
    EXPECT_EQ(listed[0]["script_status"], "ok");
}

TEST(TaskCommands, CreateTaskRefusals) {
    struct Case {
        json args;
        std::string error;  // the start of the text
    };
    ShellFixture shell;
    const std::string w = (shell.data / "w").string();
    const std::string o = (shell.data / "o").string();
    // Made first, so that the "taken" case below meets a folder that already exists.
    ASSERT_EQ(shell.ok("create_task", {{"name", "taken"}, {"watch", w}, {"output", o}}), shell.task("taken").string());
    // The first case has a blank name as well as a blank watch folder and expects the message
    // about folders, so the folders are looked at before the name. Texts of blanks count as empty.
    const Case cases[] = {
        {{{"name", " "}, {"watch", "  "}, {"output", o}}, "输入目录与输出目录不能为空"},
        {{{"name", "x"}, {"watch", w}, {"output", ""}}, "输入目录与输出目录不能为空"},
        {{{"name", "a/b"}, {"watch", w}, {"output", o}}, R"(任务名含非法字符 "/": a/b)"},
        {{{"name", ".."}, {"watch", w}, {"output", o}}, R"(任务名不能是 "." 或 "..")"},
        {{{"name", "taken"}, {"watch", w}, {"output", o}}, "任务目录已存在: "},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(shell.fails("create_task", c.args), StartsWith(c.error)) << c.args.dump();
    }
    EXPECT_FALSE(fs::exists(shell.data / "b"));
    EXPECT_THAT(shell.fails("create_task", {{"name", "x"}, {"watch", w}}),
                "invalid args `output` for command `create_task`: command create_task missing required key output");
}

TEST(TaskCommands, RemoveTask) {
    ShellFixture shell;
    const auto elsewhere = shell.data / "elsewhere";
    write_file(elsewhere / "keep.txt", "keep");
    write_task(shell, "gone", toml_for("/w", "/o"));
    // A file the program did not create, in a subfolder, shows that the whole folder is removed
    // and not just the known files.
    write_file(shell.task("gone") / "notes" / "user.txt", "mine");
    fs::create_directories(shell.data / "tasks");
    fs::create_directory_symlink(elsewhere, shell.task("linked"));

    EXPECT_EQ(shell.ok("remove_task", {{"name", "gone"}}), json(nullptr));
    EXPECT_FALSE(fs::exists(shell.task("gone")));
    EXPECT_EQ(shell.fails("remove_task", {{"name", "gone"}}), "任务不存在: gone");
    // The name is refused for its slash before it is used as a path. The target exists, and its
    // file is still there at the end of the test.
    EXPECT_EQ(shell.fails("remove_task", {{"name", "../elsewhere"}}), R"(任务名含非法字符 "/": ../elsewhere)");
    // A task folder that is a link goes without what it points to.
    EXPECT_EQ(shell.ok("remove_task", {{"name", "linked"}}), json(nullptr));
    // symlink_status looks at the link itself; plain exists would follow it to the folder it
    // points to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(shell.task("linked"))));
    EXPECT_EQ(read_file(elsewhere / "keep.txt"), "keep");
}

TEST(TaskCommands, SwitchesRewriteOnlyTheirOwnSetting) {
    struct Case {
        std::string command;
        std::string key;
        bool value;
        std::string before;
        std::string after;
    };
    // A rewrite produces a fixed form: enabled and recursive are written even if they were
    // missing, as true and false by default, notify appears if it was present, and an unknown key
    // is dropped. In the last case the switch turns recursive off, and enabled = true is added
    // from its default.
    const Case cases[] = {
        {"set_task_enabled", "enabled", false, "enabled = true\nrecursive = true\n",
         "enabled = false\nrecursive = true\n"},
        {"set_task_enabled", "enabled", true, "enabled = false\nnotify = false\n",
         "enabled = true\nnotify = false\nrecursive = false\n"},
        {"set_task_recursive", "recursive", true, "enabled = false\nunknown = 1\n",
         "enabled = false\nrecursive = true\n"},
        {"set_task_recursive", "recursive", false, "notify = true\nrecursive = true\n",
         "enabled = true\nnotify = true\nrecursive = false\n"},
    };
    for (const auto& c : cases) {
        // A fresh fixture per case, so task "t" starts from that case's own text.
        ShellFixture shell;
        write_task(shell, "t", toml_for("/w", "/o", c.before));
        EXPECT_EQ(shell.ok(c.command, {{"name", "t"}, {c.key, c.value}}), json(nullptr)) << c.command;
        EXPECT_EQ(read_file(shell.task("t") / "task.toml"), toml_for("/w", "/o", c.after)) << c.command << c.before;
    }
}

TEST(TaskCommands, SwitchRefusals) {
    ShellFixture shell;
    const std::string original = toml_for("/w", "/o", "enabled = true\n");
    write_task(shell, "t", original);
    write_task(shell, "bad", "watch = 3\n");
    // The string "false" is not converted to a boolean, and the file must come through the refusal
    // unchanged.
    EXPECT_THAT(shell.fails("set_task_enabled", {{"name", "t"}, {"enabled", "false"}}),
                StartsWith("invalid args `enabled` for command `set_task_enabled`: invalid type: string"));
    EXPECT_EQ(read_file(shell.task("t") / "task.toml"), original);
    EXPECT_EQ(shell.fails("set_task_recursive", {{"name", "nope"}, {"recursive", true}}), "任务不存在: nope");
    const std::string bad = shell.fails("set_task_enabled", {{"name", "bad"}, {"enabled", true}});
    EXPECT_THAT(bad, HasSubstr("task.toml"));
    // A file that cannot be loaded is left as found, since rewriting it would replace the user's
    // text with something else.
    EXPECT_EQ(read_file(shell.task("bad") / "task.toml"), "watch = 3\n");
}

TEST(TaskCommands, ScriptsAreCheckedBeforeTheyAreSaved) {
    ShellFixture shell;
    write_task(shell, "t", toml_for("/w", "/o"));
    EXPECT_EQ(shell.ok("get_script", {{"name", "t"}}), VALID_SCRIPT);

    const std::string broken = "function on_file(file) return {\n";
    EXPECT_EQ(shell.fails("save_script", {{"name", "t"}, {"source", broken}}), "脚本校验失败: " + check_error(broken));
    // An empty script is refused as well, because it defines no on_file.
    EXPECT_EQ(shell.fails("save_script", {{"name", "t"}, {"source", ""}}), "脚本校验失败: " + check_error(""));
    EXPECT_EQ(read_file(shell.task("t") / "script.lua"), VALID_SCRIPT) << "a refused script never reaches the disk";

    // Line endings are mixed and the last newline is missing on purpose: saving and reading back
    // must keep the source byte for byte.
    const std::string better = "-- mine\r\nfunction on_file(f)\n  return {}\nend";
    EXPECT_EQ(shell.ok("save_script", {{"name", "t"}, {"source", better}}), json(nullptr));
    EXPECT_EQ(read_file(shell.task("t") / "script.lua"), better);
    EXPECT_EQ(shell.ok("get_script", {{"name", "t"}}), better);

    // The source is one that was accepted above, so the refusal can only be about the missing
    // task.
    EXPECT_EQ(shell.fails("save_script", {{"name", "none"}, {"source", better}}), "任务不存在: none");
    EXPECT_EQ(shell.fails("get_script", {{"name", "none"}}), "任务不存在: none");
    fs::remove(shell.task("t") / "script.lua");
    // A folder in the script's place exists but cannot be read as a file, which leads to the read
    // error instead of the message for a missing task.
    fs::create_directory(shell.task("t") / "script.lua");
    EXPECT_THAT(shell.fails("get_script", {{"name", "t"}}), StartsWith("读取 script.lua 失败: "));
}

TEST(TaskCommands, GuideFallsBackToTheBuiltInText) {
    ShellFixture shell;
    write_task(shell, "t", toml_for("/w", "/o"));
    write_file(shell.task("t") / "AI_PROMPT.md", "my guide");
    // The task's own guide file comes first. Once it is gone, the command answers with the
    // built-in Chinese text rather than an error; a missing task is still an error.
    EXPECT_EQ(shell.ok("get_ai_prompt", {{"name", "t"}}), "my guide");
    fs::remove(shell.task("t") / "AI_PROMPT.md");
    const json builtin = shell.ok("get_ai_prompt", {{"name", "t"}});
    EXPECT_EQ(builtin, quillmat::tasks::AI_PROMPT_ZH);
    EXPECT_EQ(shell.fails("get_ai_prompt", {{"name", "none"}}), "任务不存在: none");
}

TEST(TaskCommands, TemplatesListAndCreate) {
    ShellFixture shell;
    const json templates = shell.ok("list_templates");
    ASSERT_EQ(templates.size(), quillmat::tasks::task_templates().size());
    EXPECT_THAT(shell.run("list_templates").second, StartsWith(R"([{"id":"webp-default","category":"compress",)"));

    const auto w = shell.data / "w";
    const auto o = shell.data / "o";
    // The front of the table is used instead of a fixed id, so the script expected below always
    // belongs to the template that was asked for.
    const auto& first = quillmat::tasks::task_templates().front();
    const json made = shell.ok("create_task_from_template", {{"name", "tpl"},
                                                             {"watch", w.string()},
                                                             {"output", o.string()},
                                                             {"templateId", std::string(first.id)},
                                                             {"lang", "en"}});
    EXPECT_EQ(made, shell.task("tpl").string());
    EXPECT_EQ(read_file(shell.task("tpl") / "script.lua"), first.script);
    // The lang argument selects which built-in guide is written into the new folder.
    EXPECT_EQ(read_file(shell.task("tpl") / "AI_PROMPT.md"), quillmat::tasks::AI_PROMPT_EN);
    EXPECT_TRUE(granted(shell, w));
    EXPECT_TRUE(granted(shell, o));

    // The folders are granted even when nothing could be made.
    const auto w2 = shell.data / "w2";
    // The name and both folders are acceptable, which leaves the unknown template id as the reason
    // for the refusal.
    EXPECT_EQ(shell.fails("create_task_from_template", {{"name", "x"},
                                                        {"watch", w2.string()},
                                                        {"output", o.string()},
                                                        {"templateId", "no-such"},
                                                        {"lang", "zh"}}),
              "未知模板 id: no-such（用 quillmat task templates 查看全部）");
    EXPECT_TRUE(granted(shell, w2));
    // templateId and lang are both absent, and the message names templateId.
    EXPECT_THAT(shell.fails("create_task_from_template", {{"name", "x"}, {"watch", "a"}, {"output", "b"}}),
                HasSubstr("missing required key templateId"));
}
