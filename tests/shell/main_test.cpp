#include <gtest/gtest.h>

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
