/*
 * Starts, pauses and stops the engine through shell commands and tray hooks, and checks the status
 * report. An engine handle in the shell state and a lock on the data folder together decide the
 * answer: running with a live handle, external when the lock cannot be taken, and stopped
 * otherwise. A start waits for an early failure or for its deadline, whichever comes first, and so
 * a healthy start answers at the deadline with a warning on stderr. The last tests check the
 * report's other fields, which come from the task folders and the configuration file.
 */
#include "shell/engine_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/engine/engine_paths.h"
#include "shell/tray/tray_menu.h"
#include "tests/support/shell_fixture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace quillmat::shell;
using nlohmann::json;
using testsupport::ShellFixture;
using testsupport::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Counts matches that do not overlap, since the search resumes behind the previous one: "aa" is
// found twice in "aaaa". The part must not be empty, because the position would then never advance
// and the loop would not end.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

const std::string WARNING = "[birch-run] WARN: engine start handshake timeout (2s)\n";

}  // namespace

TEST(EngineControl, HealthyStartRunsUntilStoppedAndWarnsOnce) {
    ShellFixture shell;
    ::testing::internal::CaptureStderr();
    // Answers "running" only after the handshake time has passed without a failure, which is where
    // the one expected warning comes from.
    EXPECT_EQ(shell.ok("start_engine"), "running");
    EXPECT_EQ(shell.ok("get_status")["engine"], "running");
    // A second start finds the engine and answers without another handshake.
    EXPECT_EQ(shell.ok("start_engine"), "running");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, WARNING), 1u) << err;

    // The engine holds engine.lock while it runs.
    EXPECT_FALSE(quillmat::engine::acquire_lock(shell.data.path()).ok());

    EXPECT_EQ(shell.ok("stop_engine"), json(nullptr));
    EXPECT_EQ(shell.ok("get_status")["engine"], "stopped");
    EXPECT_TRUE(quillmat::engine::acquire_lock(shell.data.path()).ok()) << "the stopped engine released its lock";
    // Stopping with no engine is a success too, so callers need not check the status first.
    EXPECT_EQ(shell.ok("stop_engine"), json(nullptr));
    EXPECT_FALSE(shell.state.engine.handle.has_value());
}

TEST(EngineControl, LockHeldElsewhereMeansExternal) {
    ShellFixture shell;
    // Taking the lock directly has the same effect as another program running the engine on this
    // data folder. The result stays in a named variable because the lock has to be held through
    // the checks below.
    auto other = quillmat::engine::acquire_lock(shell.data.path());
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(shell.fails("start_engine"), "引擎已由 quillmat watch 运行");
    EXPECT_FALSE(shell.state.engine.handle.has_value()) << "nothing was started";
    EXPECT_EQ(shell.ok("get_status")["engine"], "external");

    other->release();
    // The status looks at the lock anew on each request, so the release shows up without a start
    // or stop in between.
    EXPECT_EQ(shell.ok("get_status")["engine"], "stopped");
}

TEST(EngineControl, DataFolderThatCannotBeCreatedAlsoReadsAsExternal) {
    ShellFixture shell;
    write_file(shell.data / "plain-file", "x");
    // A path below a plain file can never become a folder, so the lock cannot be taken there. The
    // reply does not tell this apart from a lock held by someone else. The variable is set for
    // this scope only.
    testsupport::ScopedEnv inside_a_file("QUILL_MAT_DATA_DIR", (shell.data / "plain-file" / "data").c_str());
    EXPECT_EQ(shell.fails("start_engine"), "引擎已由 quillmat watch 运行");
    EXPECT_EQ(shell.ok("get_status")["engine"], "external");
}

TEST(EngineControl, InvalidConfigurationFailsTheStartBeforeTheDeadline) {
    ShellFixture shell;
    const auto config = shell.data / "quill_mat.toml";
    // The section header lacks its closing bracket, so parsing fails on the first line.
    write_file(config, "[general\nworkers = 2\n");
    ::testing::internal::CaptureStderr();
    // The failure must be what ends the wait: with a handshake far longer than any machine needs to
    // parse a file, an answer without the warning proves it came from the failure.
    const auto started = start_engine(config, shell.state.engine, std::chrono::minutes(1));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(started.ok()) << "start_engine answered " << started.value();
    const std::string error = started.error().message();
    // Only the beginning is compared, since the parser's own description follows it.
    EXPECT_THAT(error, StartsWith("引擎启动失败: Failed to parse config: " + config.string() + ": "));
    EXPECT_EQ(count_of(err, WARNING), 0u) << "answered on the failure, not at the deadline";
    EXPECT_FALSE(shell.state.engine.handle.has_value());
    EXPECT_EQ(shell.ok("get_status")["engine"], "stopped");

    // The failed start left nothing behind: a repaired file starts normally.
    write_file(config, "[general]\nworkers = 1\n");
    EXPECT_EQ(shell.ok("start_engine"), "running");
    EXPECT_EQ(shell.ok("stop_engine"), json(nullptr));
}

TEST(EngineControl, EveryStartBeginsUnpaused) {
    ShellFixture shell;
    // The hooks are obtained once, before there is an engine, and then used across two engines.
    // They must therefore look up the current handle on each call and not keep one from the time
    // they were made.
    const auto hooks = tray_menu::engine_hooks(shell.state);

    // Without an engine nothing is stored.
    EXPECT_EQ(shell.ok("set_paused", {{"paused", true}}), json(nullptr));
    hooks.toggle_paused();
    // Neither the command nor the toggle left a pause behind for the engine that starts next.
    EXPECT_FALSE(hooks.is_paused());

    EXPECT_EQ(shell.ok("start_engine"), "running");
    EXPECT_FALSE(hooks.is_paused());
    EXPECT_EQ(shell.ok("set_paused", {{"paused", true}}), json(nullptr));
    EXPECT_TRUE(hooks.is_paused());
    hooks.toggle_paused();
    EXPECT_FALSE(hooks.is_paused());
    hooks.toggle_paused();
    EXPECT_TRUE(hooks.is_paused());

    hooks.stop_engine();
    EXPECT_FALSE(shell.state.engine.handle.has_value());
    // With no handle the answer is false, although the engine was paused when it was stopped.
    EXPECT_FALSE(hooks.is_paused());
    EXPECT_EQ(shell.ok("start_engine"), "running");
    EXPECT_FALSE(hooks.is_paused()) << "the pause of the previous engine is gone";
    EXPECT_EQ(shell.ok("stop_engine"), json(nullptr));
}

TEST(EngineControl, StatusForgetsAnEngineThatFailedAfterTheHandshake) {
    ShellFixture shell;
    EXPECT_EQ(shell.ok("start_engine"), "running");
    {
        // Writes the error by hand to imitate an engine thread that fails after start has
        // answered. The inner block releases the mutex before get_status runs, which has to read
        // this text.
        std::lock_guard lock(shell.state.engine.handle->last_error->mutex);
        shell.state.engine.handle->last_error->text = "late failure";
    }
    // The engine thread still runs until its exit channel closes with the dropped handle.
    auto thread_gone = shell.state.engine.handle->finished;
    // Its thread may not have let go of the lock yet, so "external" is as right as "stopped".
    EXPECT_NE(shell.ok("get_status")["engine"], "running");
    // Asking for the status is what dropped the handle: a recorded error makes it clear the engine
    // without a call to stop_engine.
    EXPECT_FALSE(shell.state.engine.handle.has_value());
    // The flag was taken from the handle before the status request dropped it, so it can still be
    // polled here.
    EXPECT_TRUE(testsupport::wait_until([&] { return thread_gone->load(); }));
    // Polled because the lock is let go on the engine's thread, at a moment the test does not
    // control.
    EXPECT_TRUE(testsupport::wait_until([&] { return shell.ok("get_status")["engine"] == "stopped"; }));
}

TEST(EngineStatus, ReportKeysAndTaskCounts) {
    ShellFixture shell;
    // Task a has no enabled key and counts as enabled, b is switched off, and broken cannot be
    // parsed and is left out of both counts. That gives a total of 2 with 1 enabled.
    write_file(shell.task("a") / "task.toml", "watch = \"/w/a\"\noutput = \"/o/a\"\n");
    write_file(shell.task("b") / "task.toml", "watch = \"/w/b\"\noutput = \"/o/b\"\nenabled = false\n");
    write_file(shell.task("broken") / "task.toml", "watch = \n");
    const auto [ok, payload] = shell.run("get_status");
    ASSERT_TRUE(ok) << payload;
    const std::string expected = R"({"engine":"stopped","data_dir":")" + shell.data.path().string() +
                                 R"(","config_path":")" + (shell.data / "quill_mat.toml").string() +
                                 R"(","tasks_total":2,"tasks_enabled":1,"legacy_pending":false,"legacy_count":0})";
    // Comparing the raw text also pins the order of the keys, which a comparison of parsed objects
    // could miss.
    EXPECT_EQ(payload, expected);
}

TEST(EngineStatus, LegacyCountOfConfigurationFiles) {
    struct Case {
        const char* what;
        std::string text;  // none: no file
        bool exists;
        int count;
    };
    // A line counts when it begins with [[tasks]] after leading white space, which may be Unicode
    // space, and text may follow the marker. In the look-alike case the first two lines count,
    // while the comment and the single-bracket [tasks] do not, giving 2. A file with invalid UTF-8
    // counts as 0 even though its first line is a marker.
    const Case cases[] = {
        {"no file", "", false, 0},
        {"markers among look-alikes",
         "  [[tasks]]\n[[tasks]] # legacy\n# [[tasks]] in a comment\n[tasks]\n", true, 2},
        {"carriage returns and tabs", "\t[[tasks]]\r\nname = \"a\"\r\n[[tasks]]\r\n", true, 2},
        {"Unicode white space before the marker", "\u3000\u00a0[[tasks]]\n", true, 1},
        {"marker inside a longer line", "x = 1 [[tasks]]\n", true, 0},
        {"not UTF-8", "[[tasks]]\n\xff\n", true, 0},
        {"only general", "[general]\nworkers = 2\n", true, 0},
    };
    for (const auto& c : cases) {
        ShellFixture shell;
        // The exists flag tells a missing file from an empty one, which the text alone could not
        // express.
        if (c.exists) write_file(shell.data / "quill_mat.toml", c.text);
        const json status = shell.ok("get_status");
        EXPECT_EQ(status["legacy_count"], c.count) << c.what;
        // The flag has to agree with the count in each case: pending exactly when at least one
        // marker was found.
        EXPECT_EQ(status["legacy_pending"], c.count != 0) << c.what;
    }
}

TEST(EngineStatus, ConfigurationPathFollowsTheEnvironment) {
    ShellFixture shell;
    const auto elsewhere = shell.data / "elsewhere.conf";
    write_file(elsewhere, "[[tasks]]\n");
    testsupport::ScopedEnv env("QUILL_MAT_CONFIG", elsewhere.c_str());
    const json status = shell.ok("get_status");
    EXPECT_EQ(status["config_path"], elsewhere.string());
    // The fixture's own quill_mat.toml is not written in this test, so the count of 1 can only
    // come from the file named by the variable.
    EXPECT_EQ(status["legacy_count"], 1);
}
