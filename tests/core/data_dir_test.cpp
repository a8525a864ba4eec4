#include "core/base/data_dir.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

using testsupport::ScopedEnv;

TEST(DataDir, ResolvesFromEnvironmentThenHome) {
    struct Case {
        const char* env;
        const char* home;
        std::filesystem::path expected;
    };
    const std::vector<Case> cases = {
        {"relative/dir", "/home/u", "relative/dir"},
        {"/abs/data", "/home/u", "/abs/data"},
        {"", "/home/u", "/home/u/Library/Application Support/quill_mat"},
        {nullptr, "/home/u", "/home/u/Library/Application Support/quill_mat"},
        {"\xff\xfe", "/home/u", "/home/u/Library/Application Support/quill_mat"},
    };
    for (const auto& c : cases) {
        ScopedEnv data("QUILL_MAT_DATA_DIR", c.env);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(quillmat::data_dir(), c.expected) << (c.env ? c.env : "(unset)");
    }
}
