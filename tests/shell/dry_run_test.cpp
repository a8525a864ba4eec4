/*
 * Tries a task's script on a sample file and checks the text that describes what would happen. The
 * dry_run_script command takes the watch folder from task.toml, picks one entry from it, hands
 * that to on_file and turns the returned operations into readable lines. A source argument
 * replaces the stored script.lua for that run. The tests cover the wording of the lines, which
 * entry is picked, the values the script sees, and the order in which errors are found.
 */
#include "shell/dry_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/script/script.h"
#include "tests/support/shell_fixture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace quillmat::shell;
using nlohmann::json;
using testsupport::ShellFixture;
using testsupport::write_file;
using ::testing::StartsWith;

namespace {

// Names the file it was given, so the reply shows which sample was taken.
const std::string NAME_THE_SAMPLE = "function on_file(file) return {{op = 'save', name = file.name}} end";

// The paths go into quoted TOML strings without escaping, so they must not contain quotes or
// backslashes. Calling it again for the same name rewrites both the configuration and the script.
void write_task(const ShellFixture& shell, const std::string& name, const fs::path& watch, bool recursive = false,
                const std::string& script = NAME_THE_SAMPLE) {
    write_file(shell.task(name) / "task.toml", "watch = \"" + watch.string() + "\"\noutput = \"" +
                                                   (shell.data / "out").string() + "\"\nrecursive = " +
                                                   (recursive ? "true" : "false") + "\n");
    write_file(shell.task(name) / "script.lua", script);
}

// Compiles the source directly, so the tests can expect the compiler's own error text without
// copying its wording. A source that compiles gives an empty string.
std::string check_error(const std::string& source) {
    auto checked = quillmat::script::compile_script(source);
    return checked.ok() ? "" : checked.error().chain();
}

// The expected error when no sample is found. SampleChoice also uses it to mark the cases that
// have to fail.
const std::string NO_SAMPLE = "监控目录暂无样例文件，先放一个图片再试跑";

}  // namespace

TEST(DryRun, OneLinePerOperation) {
    struct Case {
        std::string returns;  // the body of on_file's return
        std::vector<std::string> lines;
    };
    // Limits appear in a fixed order whatever the order in the script: max_height=9 followed by
    // max_edge=7 is shown with the longest edge first, and a missing width is left out. An empty
    // dir or name counts as not given. The path ../up is shown as written, since these lines only
    // describe the operation.
    const Case cases[] = {
        {"nil", {"跳过（脚本返回空）"}},
        {"{}", {"跳过（脚本返回空）"}},
        {"{{op='convert', format='avif', quality=60}}", {"convert: 转码为 avif，质量 60，体积上限 不限"}},
        {"{{op='convert', format='webp', quality=80, max_kb=300}}", {"convert: 转码为 webp，质量 80，体积上限 300KB"}},
        {"{{op='scale', max_width=1600, max_height=1200}}", {"scale: 等比缩放（宽≤1600，高≤1200），只缩不放"}},
        {"{{op='scale', max_height=9, max_edge=7}}", {"scale: 等比缩放（最长边≤7，高≤9），只缩不放"}},
        {"{{op='save', dir='2024/05'}}", {"save: 写入输出目录/2024/05"}},
        {"{{op='save', name='x'}}", {"save: 写入输出目录，文件名前缀 x"}},
        {"{{op='save', dir='', name=''}}", {"save: 写入输出目录"}},
        {"{{op='save', dir='../up', name='a b'}}", {"save: 写入输出目录/../up，文件名前缀 a b"}},
        {"{{op='convert', format='webp', quality=1}, {op='save'}}",
         {"convert: 转码为 webp，质量 1，体积上限 不限", "save: 写入输出目录"}},
    };
    ShellFixture shell;
    // Every run needs a sample. Without this file, each case would end in the error for an empty
    // watch folder.
    write_file(shell.data / "w" / "a.txt", "x");
    write_task(shell, "t", shell.data / "w");
    for (const auto& c : cases) {
        const std::string source = "function on_file(file) return " + c.returns + " end";
        // The source travels with the call, so one stored task serves all cases and its own script
        // is not used.
        EXPECT_EQ(shell.ok("dry_run_script", {{"name", "t"}, {"source", source}}), json(c.lines)) << c.returns;
    }
}

TEST(DryRun, SampleChoice) {
    struct Case {
        const char* what;
        // The watch folder does not exist yet when this is called. A filler that does nothing
        // therefore gives the missing folder case.
        std::function<void(const fs::path& watch)> fill;
        bool recursive;
        std::string reply;  // the sample's name, or the error
    };
    const auto file = [](const fs::path& p) { write_file(p, "data"); };
    // The first eligible name in byte order wins, so B.jpg (0x42) comes before b.jpg (0x62). Only
    // direct entries count: a file in sub is not found even when the task is recursive.
    const Case cases[] = {
        {"reserved names only",
         [&](const fs::path& w) {
             fs::create_directories(w / "_originals");
             fs::create_directories(w / "_quillmat_failed");
             file(w / "a.jpg.quillmat-tmp");
         },
         false, NO_SAMPLE},
        {"sorted, no filter on type", [&](const fs::path& w) { file(w / "b.png"); file(w / "a.txt"); }, false, "a.txt"},
        {"byte order of names", [&](const fs::path& w) { file(w / "b.jpg"); file(w / "B.jpg"); }, false, "B.jpg"},
        {"files only below, recursive or not",
         [&](const fs::path& w) { file(w / "sub" / "a.jpg"); }, true, NO_SAMPLE},
        {"reserved names as files",
         [&](const fs::path& w) {
             // Both reserved names sort before z.jpg, so a version that failed to skip them would
             // pick one of them.
             file(w / ".quillmat-tmp");
             file(w / "_originals");
             file(w / "z.jpg");
         },
         false, "z.jpg"},
        {"links followed, dangling ones skipped",
         [&](const fs::path& w) {
             // The target lies beside the watch folder, so only the link can supply a sample from
             // inside it.
             file(w.parent_path() / "target.jpg");
             fs::create_directories(w);
             // This name sorts before b-link and would be the choice if links without a target
             // were not skipped.
             fs::create_symlink(w / "nowhere", w / "a-dangling");
             fs::create_symlink(w.parent_path() / "target.jpg", w / "b-link");
         },
         false, "b-link"},
        {"missing watch folder", [](const fs::path&) {}, false, NO_SAMPLE},
        {"empty watch folder", [](const fs::path& w) { fs::create_directories(w); }, false, NO_SAMPLE},
    };
    for (const auto& c : cases) {
        ShellFixture shell;
        const auto watch = shell.data / "w";
        c.fill(watch);
        write_task(shell, "t", watch, c.recursive);
        // No source is passed, so the stored script runs and puts the sample's name into the
        // reply.
        const auto [ok, payload] = shell.run("dry_run_script", {{"name", "t"}});
        if (c.reply == NO_SAMPLE) {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_EQ(payload, NO_SAMPLE) << c.what;
        } else {
            EXPECT_TRUE(ok) << c.what << ": " << payload;
            EXPECT_EQ(payload, json({"save: 写入输出目录，文件名前缀 " + c.reply}).dump()) << c.what;
        }
    }
}

TEST(DryRun, TheScriptSeesTheFileAsTheEngineWould) {
    ShellFixture shell;
    const auto watch = shell.data / "w";
    write_file(watch / "Photo.Big.JPG", "12345");
    write_task(shell, "t", watch, false,
               "function on_file(f) return {{op='save', name=table.concat({f.path, f.name, f.stem, f.ext, "
               "tostring(f.size)}, '|')}} end");
    // A null source means the stored script, just like a missing one. The extension arrives in
    // lower case and without its dot, while path, name and stem keep their case. The stem ends at
    // the last dot, so Photo.Big.JPG gives Photo.Big, and the five bytes written give size 5.
    EXPECT_EQ(shell.ok("dry_run_script", {{"name", "t"}, {"source", nullptr}}),
              json({"save: 写入输出目录，文件名前缀 " + (watch / "Photo.Big.JPG").string() +
                    "|Photo.Big.JPG|Photo.Big|jpg|5"}));
}

TEST(DryRun, Failures) {
    ShellFixture shell;
    const auto watch = shell.data / "w";
    write_file(watch / "a.jpg", "x");
    write_task(shell, "t", watch);
    // This is valid TOML with a value of the wrong type, so the failure comes from reading the
    // settings and not from the syntax.
    write_file(shell.task("bad-toml") / "task.toml", "watch = 1\n");
    write_file(shell.task("bad-toml") / "script.lua", NAME_THE_SAMPLE);

    // Compiles without error and fails only when on_file is called, which separates the run error
    // from the check error tested below.
    const std::string raising = "function on_file(f) error('boom') end";
    const std::string run_error = shell.fails("dry_run_script", {{"name", "t"}, {"source", raising}});
    EXPECT_THAT(run_error, StartsWith("试跑失败: "));
    EXPECT_NE(run_error.find("boom"), std::string::npos) << run_error;
    EXPECT_THAT(shell.fails("dry_run_script", {{"name", "t"}, {"source", "function on_file(f) return 5 end"}}),
                StartsWith("试跑失败: "));
    EXPECT_TRUE(fs::exists(watch / "a.jpg")) << "a dry run moves nothing";
    EXPECT_FALSE(fs::exists(watch / "_quillmat_failed"));

    // An empty source still counts as given, unlike null, so it is checked and refused and the
    // stored script does not take its place.
    EXPECT_EQ(shell.fails("dry_run_script", {{"name", "t"}, {"source", ""}}), "脚本校验失败: " + check_error(""));
    // A given script is checked before the task is looked up.
    EXPECT_EQ(shell.fails("dry_run_script", {{"name", "nope"}, {"source", "x ="}}),
              "脚本校验失败: " + check_error("x ="));
    EXPECT_EQ(shell.fails("dry_run_script", {{"name", "nope"}, {"source", NAME_THE_SAMPLE}}), "任务不存在: nope");
    EXPECT_EQ(shell.fails("dry_run_script", {{"name", "nope"}}), "任务不存在: nope");
    // The name is checked before any lookup, so the error speaks of the illegal character and not
    // of a missing task.
    EXPECT_EQ(shell.fails("dry_run_script", {{"name", "a/b"}}), R"(任务名含非法字符 "/": a/b)");
    EXPECT_NE(shell.fails("dry_run_script", {{"name", "bad-toml"}}).find("task.toml"), std::string::npos);

    // Done last because it damages the shared task. With no source in the call, the missing file
    // can no longer be avoided.
    fs::remove(shell.task("t") / "script.lua");
    EXPECT_THAT(shell.fails("dry_run_script", {{"name", "t"}}), StartsWith("读取 script.lua 失败: "));
}
