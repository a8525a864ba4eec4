#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/desktop/asset_protocol.h"
#include "tests/support/temp_dir.h"

using quillmat::platform::asset_path_from_uri;

TEST(AssetProtocol, DecodesAndNormalisesTheAddressedPath) {
    struct Case {
        std::string_view uri;
        std::optional<std::string> path;
    };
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
            ASSERT_TRUE(got.has_value()) << c.uri;
            EXPECT_EQ(got->string(), *c.path) << c.uri;
        } else {
            EXPECT_FALSE(got.has_value()) << c.uri << " gave " << got->string();
        }
    }
}

TEST(AssetFile, OnlyRegularFilesAreServedAndNothingWaitsOnAFifo) {
    testsupport::TempDir tmp;
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    testsupport::write_file(tmp / "picture.bin", png + std::string(100000, 'x'));
    auto opened = quillmat::platform::open_asset_file(tmp / "picture.bin");
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    EXPECT_EQ(opened->size, png.size() + 100000);
    EXPECT_EQ(opened->mime, "image/png");  // from the first bytes, whatever the name says
    char first[4] = {};
    ASSERT_EQ(read(opened->fd.get(), first, 4), 4);
    EXPECT_EQ(std::string(first, 4), "\x89PNG");
    EXPECT_TRUE(fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC);

    ASSERT_EQ(mkfifo((tmp / "pipe.png").c_str(), 0600), 0);
    std::filesystem::create_directory(tmp / "folder.png");
    for (const char* name : {"pipe.png", "folder.png", "missing.png"}) {
        auto refused = quillmat::platform::open_asset_file(tmp / name);
        EXPECT_FALSE(refused.ok()) << name;
    }
}
