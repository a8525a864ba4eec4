/*
 * Checks parse_semver from two sides: neighbouring entries of one ascending list must compare
 * strictly less, and malformed texts must give no value.
 */
#include "platform/update/semver.h"

#include <gtest/gtest.h>

using quillmat::platform::parse_semver;

TEST(SemVer, OrdersByPrecedence) {
    // Each version is older than the next one.
    const char* ascending[] = {"0.9.7-alpha", "0.9.7-alpha.1", "0.9.7-alpha.beta", "0.9.7-beta",
                               "0.9.7-beta.2", "0.9.7-beta.11", "0.9.7-rc.1", "0.9.7", "0.9.8",
                               "0.10.0", "1.0.0", "1.0.1", "10.0.0"};
    // Stops one short of the end because each step also reads i + 1. Numeric parts compare as
    // numbers: beta.2 precedes beta.11, though as text it would follow.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        const auto a = parse_semver(ascending[i]);
        const auto b = parse_semver(ascending[i + 1]);
        ASSERT_TRUE(a && b) << ascending[i] << " / " << ascending[i + 1];
        EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
    }
    // Build metadata takes no part in precedence.
    EXPECT_EQ(*parse_semver("1.0.0+build.5"), *parse_semver("1.0.0+other"));
}

TEST(SemVer, RefusesMalformedVersions) {
    for (const char* text : {"", "1", "1.0", "1.0.0.1", "01.0.0", "1.02.0", "1.0.0-", "1.0.0-a..b",
                             "1.0.0-01", "1.0.0+", "1.0.x", "1.0.0 ", " 1.0.0", "v1.0.0", "V1.0.0", "vv1.0.0", "1.0.0-ü",
                             "99999999999999999999999.0.0"}) {
        EXPECT_FALSE(parse_semver(text)) << '"' << text << '"';
    }
}
