#include <gtest/gtest.h>

#include <thread>

#include "config/asset_scope.h"
#include "tests/support/temp_dir.h"

using quillmat::config::AssetScope;
namespace fs = std::filesystem;

TEST(AssetScope, AllowsOnlyBelowAllowedFolders) {
    testsupport::TempDir tmp;
    testsupport::write_file(tmp / "watch/a.png", "x");
    testsupport::write_file(tmp / "watch/sub/b.png", "x");
    testsupport::write_file(tmp / "secret/key.txt", "x");
    testsupport::write_file(tmp / "watcher/c.png", "x");
    fs::create_symlink(tmp / "secret/key.txt", tmp / "watch/link-out.png");
    fs::create_symlink(tmp / "secret", tmp / "watch/dir-out");
    fs::create_symlink(tmp / "watch/a.png", tmp / "watch/link-in.png");

    AssetScope scope;
    EXPECT_FALSE(scope.allows(tmp / "watch/a.png")) << "nothing is allowed before a folder is added";
    scope.allow_directory(tmp / "watch");

    struct Case {
        fs::path file;
        bool allowed;
    };
    for (const auto& c : std::vector<Case>{
             {tmp / "watch/a.png", true},
             {tmp / "watch/sub/b.png", true},
             {tmp / "watch/not-yet-there.png", true},
             {tmp / "watch/link-in.png", true},
             {tmp / "watch/sub/../a.png", true},
             {tmp / "secret/key.txt", false},
             {tmp / "watcher/c.png", false},  // a sibling sharing the folder's name as a prefix
             {tmp / "watch/../secret/key.txt", false},
             {tmp / "watch/sub/../../secret/key.txt", false},
             {tmp / "watch/link-out.png", false},
             {tmp / "watch/dir-out/key.txt", false},
             {"watch/a.png", false},
             {"/", false},
         }) {
        EXPECT_EQ(scope.allows(c.file), c.allowed) << c.file;
    }
}

TEST(AssetScope, FolderReachedThroughALinkIsJudgedByItsTarget) {
    testsupport::TempDir tmp;
    testsupport::write_file(tmp / "real/a.png", "x");
    fs::create_symlink(tmp / "real", tmp / "alias");
    AssetScope scope;
    scope.allow_directory(tmp / "alias");
    EXPECT_TRUE(scope.allows(tmp / "real/a.png"));
    EXPECT_TRUE(scope.allows(tmp / "alias/a.png"));
}

TEST(AssetScope, GrowsWhileOtherThreadsCheck) {
    testsupport::TempDir tmp;
    AssetScope scope;
    std::atomic<bool> stop = false;
    std::jthread reader([&] {
        while (!stop) (void)scope.allows(tmp / "d7/x.png");
    });
    for (int i = 0; i < 50; ++i) scope.allow_directory(tmp / ("d" + std::to_string(i)));
    stop = true;
    reader.join();
    EXPECT_TRUE(scope.allows(tmp / "d7/x.png"));
    EXPECT_TRUE(scope.allows(tmp / "d49/x.png"));
    scope.allow_directory(tmp / "d7");
    EXPECT_EQ(scope.roots().size(), 50u) << "adding a folder again changes nothing";
}
