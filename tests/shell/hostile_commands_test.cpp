// The table of hostile scripts through the commands the pages use: save_script and the dry run
// refuse them within the deadline, off the main thread, while the window's own commands go on
// answering at once.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <list>
#include <thread>

#include "tests/support/hostile_scripts.h"
#include "tests/support/shell_fixture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::CallRecorder;
using testsupport::HostileScript;
using testsupport::read_file;
using testsupport::write_file;

namespace {

const std::string VALID_SCRIPT = "function on_file(file) return nil end\n";

struct Pending {
    Pending(const HostileScript& s, std::string c) : script(&s), command(std::move(c)) {}
    const HostileScript* script;
    std::string command;
    CallRecorder recorder;
    std::chrono::steady_clock::time_point sent;
    // The reply's error text must contain one of these ('|'-separated): a refused check's, or a
    // dry run's of a script that passes the check.
    const std::string& expected() const {
        return command == "save_script" || !script->check_error.empty() ? script->check_error : script->file_error;
    }
};

}  // namespace

TEST(HostileCommands, SaveScriptAndDryRunRefuseHostileScriptsWhileStatusAnswers) {
    testsupport::ShellFixture shell;
    // Enough runtime threads that no script waits for another: each is held to its own deadline.
    shell.dispatcher.reset();
    quillmat::shell::CommandTable table;
    quillmat::shell::register_commands(table);
    shell.dispatcher.emplace(std::move(table), shell.state, 128);

    const fs::path watch = shell.data / "watch";
    write_file(watch / "sample.jpg", "not really an image");
    write_file(shell.task("t") / "task.toml",
               "watch = \"" + watch.string() + "\"\noutput = \"" + (shell.data / "out").string() + "\"\n");
    write_file(shell.task("t") / "script.lua", VALID_SCRIPT);

    const auto scripts = testsupport::hostile_scripts();
    std::list<Pending> pending;
    for (const auto& s : scripts) {
        // Scripts that pass the check would be saved; the dry run shows what their files meet.
        if (!s.check_error.empty()) pending.emplace_back(s, "save_script");
        pending.emplace_back(s, "dry_run_script");
    }
    // The commands that end by themselves go first and alone: beside dozens of scripts held to
    // the deadline they would get too little of the processors to end inside it.
    for (const bool first : {true, false}) {
        for (auto& p : pending) {
            if (testsupport::ends_by_itself(p.expected()) != first) continue;
            auto call = p.recorder.call(p.command, {{"name", "t"}, {"source", p.script->source}});
            p.sent = std::chrono::steady_clock::now();
            ASSERT_TRUE(shell.dispatcher->dispatch_command(call));
        }
        if (first) {
            for (auto& p : pending) {
                if (testsupport::ends_by_itself(p.expected())) p.recorder.wait(60s);
            }
        }
    }

    // The window's status answers in place, on the calling thread, while the scripts run.
    std::size_t answered_meanwhile = 0;
    const auto still_running = [&] {
        for (auto& p : pending) {
            if (!p.recorder.replied()) return true;
        }
        return false;
    };
    do {
        CallRecorder status;
        auto call = status.call("get_status", json::object());
        ASSERT_TRUE(shell.dispatcher->dispatch_command(call));
        ASSERT_TRUE(status.replied());
        EXPECT_EQ(status.reply_thread, std::this_thread::get_id());
        EXPECT_TRUE(status.reply->first) << status.reply->second;
        ++answered_meanwhile;
        std::this_thread::sleep_for(50ms);
    } while (still_running());

    std::chrono::milliseconds longest{0};
    for (auto& p : pending) {
        const auto [ok, text] = p.recorder.wait(60s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - p.sent);
        EXPECT_FALSE(ok) << p.command << " " << p.script->label;
        EXPECT_NE(p.recorder.reply_thread, std::this_thread::get_id()) << p.command << " ran on the calling thread";
        if (p.command == "save_script" || !p.script->check_error.empty()) {
            EXPECT_EQ(text.rfind("脚本校验失败: ", 0), 0u) << p.command << " " << p.script->label << ": " << text;
        } else {
            EXPECT_EQ(text.rfind("试跑失败: ", 0), 0u) << p.script->label << ": " << text;
        }
        EXPECT_TRUE(testsupport::contains_any(text, p.expected())) << p.script->label << ": " << text;
        longest = std::max(longest, took);
    }
    EXPECT_EQ(read_file(shell.task("t") / "script.lua"), VALID_SCRIPT) << "a refused script never reaches the disk";
    std::cout << "[ hostile ] " << pending.size() << " commands, get_status answered " << answered_meanwhile
              << " times meanwhile, longest reply " << longest.count() << " ms\n";
}
