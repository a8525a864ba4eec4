/*
 * Checks folder watching against real temporary folders. Seen gathers the paths reported through
 * its callback, and the tests change files and poll it until a path turns up. A path that must not
 * turn up is looked for only after another one has shown that the watch works.
 */
#include "platform/inotify_watcher.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::wait_until;
using testsupport::write_file;

namespace {

// Collects every reported path.
struct Seen {
    // Guards paths, which the callback fills while a test polls has().
    std::mutex m;
    std::set<fs::path> paths;

    // The callback holds a pointer to this object, so a Seen must outlive the watcher using it;
    // the tests declare it first. Error events are dropped.
    quillmat::engine::WatchCallback callback() {
        return [this](const quillmat::Result<quillmat::engine::WatchEvent>& ev) {
            if (!ev) return;
            std::lock_guard lock(m);
            for (const auto& p : ev->paths) paths.insert(p);
        };
    }
    bool has(const fs::path& p) {
        std::lock_guard lock(m);
        return paths.count(p) > 0;
    }
};

}  // namespace

TEST(InotifyWatcher, ReportsFilesOfTheFolderOnlyWhenNotRecursive) {
    TempDir dir;
    fs::create_directories(dir / "sub");
    Seen seen;
    auto w = quillmat::platform::watch_folder(dir.path(), false, seen.callback());
    ASSERT_TRUE(w.ok()) << w.error().chain();
    // Written before a.jpg, so a wrong report of it would be due first and the check below needs
    // no wait of its own.
    write_file(dir / "sub" / "deep.jpg", "x");
    write_file(dir / "a.jpg", "x");
    ASSERT_TRUE(wait_until([&] { return seen.has(dir / "a.jpg"); }));
    EXPECT_FALSE(seen.has(dir / "sub" / "deep.jpg"));
}

TEST(InotifyWatcher, RecursiveSeesNewFoldersAndFilesMadeBeforeTheirWatch) {
    TempDir dir;
    Seen seen;
    auto w = quillmat::platform::watch_folder(dir.path(), true, seen.callback());
    ASSERT_TRUE(w.ok());
    // Created in one go: the inner file may land before the new folders are watched.
    write_file(dir / "a" / "b" / "c" / "photo.jpg", "x");
    ASSERT_TRUE(wait_until([&] { return seen.has(dir / "a" / "b" / "c" / "photo.jpg"); }));

    // A folder moved in from outside, with a file already inside.
    TempDir outside;
    write_file(outside / "batch" / "img.png", "x");
    // A rename works only within one file system, so both temporary folders must share one.
    fs::rename(outside / "batch", dir / "batch");
    ASSERT_TRUE(wait_until([&] { return seen.has(dir / "batch" / "img.png"); }));
    // Shows that the moved-in folder is itself watched, not just scanned once on arrival.
    write_file(dir / "batch" / "later.png", "x");
    EXPECT_TRUE(wait_until([&] { return seen.has(dir / "batch" / "later.png"); }));
}

TEST(InotifyWatcher, RenameIntoTheFolderCountsAsNewFile) {
    TempDir dir;
    TempDir outside;
    Seen seen;
    auto w = quillmat::platform::watch_folder(dir.path(), false, seen.callback());
    ASSERT_TRUE(w.ok());
    write_file(outside / "x.jpg", "x");
    fs::rename(outside / "x.jpg", dir / "x.jpg");
    EXPECT_TRUE(wait_until([&] { return seen.has(dir / "x.jpg"); }));
}

TEST(InotifyWatcher, MissingFolderIsAnErrorAndDroppingStopsEvents) {
    TempDir dir;
    Seen seen;
    auto missing = quillmat::platform::watch_folder(dir / "nope", true, seen.callback());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Failed to watch " + (dir / "nope").string());

    auto w = quillmat::platform::watch_folder(dir.path(), false, seen.callback());
    ASSERT_TRUE(w.ok());
    write_file(dir / "first", "x");
    ASSERT_TRUE(wait_until([&] { return seen.has(dir / "first"); }));
    // Overwriting the result destroys the watcher it held.
    w = quillmat::Error("dropped");
    write_file(dir / "second", "x");
    // Passing means waiting out the full 300 ms.
    EXPECT_FALSE(wait_until([&] { return seen.has(dir / "second"); }, std::chrono::milliseconds(300)));
}
