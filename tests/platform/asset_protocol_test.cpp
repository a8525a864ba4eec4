/*
 * Runs a table of URIs through asset_path_from_uri and compares each result with the expected
 * absolute path, or with nullopt where the URI must be refused.
 */
#include <gtest/gtest.h>

#include "platform/asset_protocol.h"

using quillmat::platform::asset_path_from_uri;

TEST(AssetProtocol, DecodesAndNormalisesTheAddressedPath) {
    struct Case {
        std::string_view uri;
        std::optional<std::string> path;
    };
    // An escaped %23 or %3F stays in the name, while a literal ? or # ends the path: b.png?v=3#x
    // gives b.png. Dots resolve after decoding, so /a/b/../../etc/passwd becomes /etc/passwd.
    for (const auto& c : std::vector<Case>{
             {"asset://localhost/%2Fhome%2Fu%2Fa%20b%2F%E7%8C%AB.png", "/home/u/a b/猫.png"},
             {"asset://localhost/home/u/a.png", "/home/u/a.png"},
             {"asset://localhost/%2Fx%2F100%25%2F%231%3F.png", "/x/100%/#1?.png"},
             {"asset://localhost/%2Fa%2Fb%2F..%2F..%2Fetc%2Fpasswd", "/etc/passwd"},
             {"asset://localhost/%2Fa%2F.%2Fb.png?v=3#x", "/a/b.png"},
             {"asset://localhost/%2f%2E%2E%2fetc", "/etc"},
             {"asset://localhost/%2Fa%00.png", std::nullopt},
             {"asset://localhost/%2Fa%2", std::nullopt},
             {"asset://localhost/%zz", std::nullopt},
             {"asset://localhost/", std::nullopt},
             {"asset://localhost", std::nullopt},
             {"file:///etc/passwd", std::nullopt},
             {"app://localhost/index.html", std::nullopt},
         }) {
        const auto got = asset_path_from_uri(c.uri);
        if (c.path) {
            // Stops here on nullopt, since the next line dereferences the optional.
            ASSERT_TRUE(got.has_value()) << c.uri;
            EXPECT_EQ(got->string(), *c.path) << c.uri;
        } else {
            EXPECT_FALSE(got.has_value()) << c.uri << " gave " << got->string();
        }
    }
}
