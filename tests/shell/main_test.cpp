/*
 * Checks how the shell picks its configuration file from the environment, and how messages that
 * libraries send through GLib reach the day's log file. Both tests work in a temporary folder of
 * their own.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/base/logging.h"
#include "shell/main.h"
#include "tests/support/temp_dir.h"

using quillmat::shell::choose_config_path;

TEST(ConfigPath, EnvironmentValueOrTheDataFolder) {
    testsupport::TempDir tmp;
    testsupport::ScopedEnv data("QUILL_MAT_DATA_DIR", tmp.path().c_str());
    struct Case {
        const char* value;
        std::filesystem::path expected;
    };
    // An unset value and one that is not valid UTF-8 fall back to the data folder, while an empty
    // one is kept as an empty path.
    for (const auto& c : std::vector<Case>{
             {nullptr, tmp / "quill_mat.toml"},
             {"", ""},
             {"/etc/elsewhere.toml", "/etc/elsewhere.toml"},
             {"relative/cfg.toml", "relative/cfg.toml"},
             {"/bad\xff\xfe.toml", tmp / "quill_mat.toml"},
         }) {
        testsupport::ScopedEnv cfg("QUILL_MAT_CONFIG", c.value);
        EXPECT_EQ(choose_config_path(), c.expected) << (c.value ? c.value : "(unset)");
    }
}

TEST(LibraryMessages, GoToTheLogUnderTheirDomain) {
    testsupport::TempDir tmp;
    quillmat::logging::init(tmp.path());
    quillmat::shell::route_library_messages();
    g_log("VIPS", G_LOG_LEVEL_WARNING, "unable to load %s", "x.png");
    g_log("Gtk", G_LOG_LEVEL_MESSAGE, "only a message");
    quillmat::logging::flush();
    const auto read = [&] {
        std::ifstream in(tmp / "logs" / quillmat::logging::today_file_name());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    // The file is read anew on each try until the warning shows up; without it the checks below
    // would have nothing to look at.
    ASSERT_TRUE(testsupport::wait_until([&] { return read().find("unable to load") != std::string::npos; },
                                        std::chrono::seconds(20)));
    const auto text = read();
    EXPECT_NE(text.find("  WARN VIPS: unable to load x.png\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("only a message"), std::string::npos) << "other origins pass from WARN only";
}
