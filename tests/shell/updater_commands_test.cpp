/*
 * Runs the updater's check, download, install and restart commands end to end against a local
 * HTTPS server and a program tree in a temporary folder. The fixture signs and serves a packed
 * release, and its callbacks record progress events and restart requests instead of passing them
 * on. Each test sends commands through the dispatcher and waits for one reply, then looks at the
 * reply, the recordings, the installed program's output or the log. Order matters: a download
 * needs a successful check before it.
 */
#include "tests/support/update_fixtures.h"

#include <gtest/gtest.h>

#include "core/base/logging.h"
#include "shell/updater_commands.h"
#include "tests/support/call_recorder.h"

using namespace testsupport;
using namespace quillmat;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* DESCRIPTION = "/updates/birch-run/latest.json";
constexpr const char* PACKAGE = "/packages/birch_run-1.0.0.tar.gz";

// The updater's commands over an installed 0.9.7 and an update host offering a signed 1.0.0.
struct UpdaterCommands {
    // Members are initialised in this order: the keys, certificate and prefix need the folder, and
    // the server needs the certificate. Destruction runs backwards, so the dispatcher goes before
    // the mutex and lists that its callbacks use.
    TempDir dir;
    KeyPair key = make_key_pair(dir / "keys", "release");
    TlsFiles tls = make_loopback_certificate(dir / "tls");
    HttpsServer server{tls};
    fs::path prefix = dir / "prefix";
    std::string package;

    std::mutex mutex;
    std::vector<json> events;
    std::vector<std::pair<fs::path, std::vector<std::string>>> execs;

    shell::ShellState state;
    std::optional<shell::Dispatcher> dispatcher;

    UpdaterCommands() {
        write_program(prefix, "0.9.7");
        write_program(dir / "release", "1.0.0");
        // Big enough to arrive in several chunks.
        std::string filler;
        // Varied digits keep the archive large, where a repeated character would pack down to
        // little. The largest product, 199999 * 7919 = 1583792081, still fits a 32-bit int.
        for (int i = 0; i < 200000; ++i) filler += std::to_string(i * 7919 % 100003);
        write_file(dir / "release/share/birch_run/filler", filler);
        package = pack_tree(dir / "release", dir / "release.tar.gz");
        server.answer(PACKAGE, HttpsServer::Answer::ok(package));
        // The signature is made over the archive on disk with the key whose public half the
        // updater gets below, so the served package can pass verification.
        server.answer(DESCRIPTION, HttpsServer::Answer::ok(update_description("1.0.0", server.url(PACKAGE),
                                                       sign_file(key, dir / "release.tar.gz"), "Line one\nLine two")));

        shell::UpdaterSetup setup;
        setup.options = platform::default_updater_options({{server.url(DESCRIPTION)}, key.public_b64}, "0.9.7");
        // The check and the download have separate HTTP options, and both must accept the loopback
        // server's certificate.
        setup.options.check_http.ca_file = tls.cert;
        setup.options.download_http.ca_file = tls.cert;
        setup.executable = prefix / "bin/birch_run";
        setup.arguments = {"birch_run", "--automation"};
        setup.emit = [this](const std::string& window, const json& payload) {
            std::lock_guard lock(mutex);
            EXPECT_EQ(window, "main");
            events.push_back(payload);
        };
        // A real exec returns only when it fails, so the recording also has to return an error;
        // its text becomes the reply to the restart command.
        setup.exec = [this](const fs::path& exe, const std::vector<std::string>& args) {
            std::lock_guard lock(mutex);
            execs.emplace_back(exe, args);
            return Error("exec recorded");
        };
        shell::CommandTable table;
        shell::register_updater_commands(table, std::move(setup));
        dispatcher.emplace(std::move(table), state);
    }

    // Blocks until the command replies; after 60 seconds without a reply the result is (false, "no
    // reply").
    std::pair<bool, std::string> run(const std::string& command) {
        CallRecorder recorder;
        auto call = recorder.call(command, json::object());
        EXPECT_TRUE(dispatcher->dispatch_command(call)) << command;
        return recorder.wait(std::chrono::seconds(60));
    }
};

}  // namespace

TEST(UpdaterCommands, CheckDownloadInstallAndRestart) {
    UpdaterCommands t;
    auto [checked, info] = t.run("plugin:updater|check");
    ASSERT_TRUE(checked) << info;
    // Compared as text, so key order counts. In the raw string \n stays a backslash and an n, the
    // JSON escape for the line break in the notes.
    EXPECT_EQ(info, R"({"version":"1.0.0","currentVersion":"0.9.7","notes":"Line one\nLine two","date":"2026-12-01T10:00:00Z"})");

    auto [installed, reply] = t.run("plugin:updater|download_and_install");
    ASSERT_TRUE(installed) << reply;
    EXPECT_EQ(run_program(t.prefix), "1.0.0\n");
    {
        // The lock must end with this block: the exec callback takes the same mutex during the
        // restart below.
        std::lock_guard lock(t.mutex);
        // Four events mean at least two Progress between Started and Finished; stopping here also
        // keeps front() and back() off an empty list.
        ASSERT_GE(t.events.size(), 4u) << "Started, several Progress, Finished";
        EXPECT_EQ(t.events.front(), json::parse(R"({"event":"Started","data":{"contentLength":)" +
                                                std::to_string(t.package.size()) + "}}"));
        EXPECT_EQ(t.events.back(), json::parse(R"({"event":"Finished"})"));
        std::size_t received = 0;
        // Skips the first and last events: with four, i takes 1 and 2. Their chunk lengths must
        // add up to the whole package.
        for (std::size_t i = 1; i + 1 < t.events.size(); ++i) {
            ASSERT_EQ(t.events[i]["event"], "Progress");
            received += t.events[i]["data"]["chunkLength"].get<std::size_t>();
        }
        EXPECT_EQ(received, t.package.size());
    }

    // The relaunch starts the installed program with this one's arguments.
    auto [restarted, error] = t.run("plugin:process|restart");
    EXPECT_FALSE(restarted);
    EXPECT_EQ(error, "exec recorded");
    std::lock_guard lock(t.mutex);
    ASSERT_EQ(t.execs.size(), 1u);
    EXPECT_EQ(t.execs[0].first, t.prefix / "bin/birch_run");
    EXPECT_EQ(t.execs[0].second, (std::vector<std::string>{"birch_run", "--automation"}));
}

TEST(UpdaterCommands, NothingToInstallWithoutACheckedUpdate) {
    UpdaterCommands t;
    auto [ok, error] = t.run("plugin:updater|download_and_install");
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find("check for updates first"), std::string::npos) << error;
    // Install on its own fails with a different message, as it needs a finished download rather
    // than a check.
    auto [installed, install_error] = t.run("plugin:updater|install");
    EXPECT_FALSE(installed);
    EXPECT_NE(install_error.find("download it first"), std::string::npos) << install_error;
    EXPECT_EQ(run_program(t.prefix), "0.9.7\n");
}

TEST(UpdaterCommands, NoUpdateAnswersNull) {
    UpdaterCommands t;
    // The host now offers the version already installed, which is a successful check with a JSON
    // null, not an error.
    t.server.answer(DESCRIPTION, HttpsServer::Answer::ok(update_description("0.9.7", t.server.url(PACKAGE), "x")));
    auto [ok, reply] = t.run("plugin:updater|check");
    ASSERT_TRUE(ok) << reply;
    EXPECT_EQ(reply, "null");
}

// A failed check forgets the earlier offer, so nothing is installed after it; every failure is
// logged with its reason and every success once, naming the version the signature vouches for.
TEST(UpdaterCommands, AFailedCheckForgetsTheOfferAndEveryStepIsLogged) {
    UpdaterCommands t;
    logging::init_subscriber(t.dir / "logs", "quillmat_core=info,warn");
    // An offer must exist first, or the refusal after the failed check would not show that it was
    // forgotten.
    ASSERT_TRUE(t.run("plugin:updater|check").first);
    t.server.answer(DESCRIPTION, HttpsServer::Answer::status_only(500));
    auto [checked, check_error] = t.run("plugin:updater|check");
    EXPECT_FALSE(checked);
    auto [installed, install_error] = t.run("plugin:updater|download_and_install");
    EXPECT_FALSE(installed);
    EXPECT_NE(install_error.find("check for updates first"), std::string::npos) << install_error;
    EXPECT_EQ(run_program(t.prefix), "0.9.7\n");

    t.server.answer(DESCRIPTION, HttpsServer::Answer::ok(update_description("1.0.0", t.server.url(PACKAGE),
                                                                           sign_file(t.key, t.dir / "release.tar.gz"))));
    ASSERT_TRUE(t.run("plugin:updater|check").first);
    auto [retried, reply] = t.run("plugin:updater|download_and_install");
    ASSERT_TRUE(retried) << reply;

    // Flushed before reading, so that lines still under way are among those searched.
    logging::flush();
    std::string log;
    for (const auto& line : logging::get_logs(1000)) log += line + "\n";
    const std::string expected_lines[] = {
          " WARN quillmat_core::logging: update check failed: " + t.server.url(DESCRIPTION) + " answered HTTP 500",
          " WARN quillmat_core::logging: no update to download: check for updates first",
          " INFO quillmat_core::logging: update check: 1.0.0 is offered",
          " INFO quillmat_core::logging: update 1.0.0 downloaded and verified",
          " INFO quillmat_core::logging: update 1.0.0 installed into " + t.prefix.string()};
    // Each text may stand anywhere in the joined log, so whatever precedes the level on a line
    // does not matter.
    for (const auto& expected : expected_lines) {
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\nin\n" << log;
    }
}
