/*
 * Checks how the engine treats paths: splitting them into components, finding tasks whose folders
 * collide, locking a data directory, and walking a watch folder for files. The tasks are plain
 * values whose folders need not exist, while the lock and the walk run in temporary directories of
 * their own. Messages are compared whole, so a change of wording fails here too.
 */
#include "core/engine/engine_paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace engine = quillmat::engine;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

quillmat::tasks::Task task(std::string name, fs::path watch, fs::path output) {
    quillmat::tasks::Task t;
    t.name = std::move(name);
    t.watch = std::move(watch);
    t.output = std::move(output);
    return t;
}

}  // namespace

TEST(EnginePaths, Components) {
    // The root counts as a component of its own, which keeps "/a/b" apart from "a/b". "." and ".."
    // are dropped, not resolved: b stays although ".." follows it.
    EXPECT_EQ(engine::path_components("/a/./b/../c/"), (std::vector<std::string>{"/", "a", "b", "c"}));
    EXPECT_EQ(engine::path_components("a/b"), (std::vector<std::string>{"a", "b"}));
    // A lone 0xFF byte is not valid UTF-8; it comes back as U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(engine::path_components("x/\xff"), (std::vector<std::string>{"x", "\xEF\xBF\xBD"}));
}

TEST(EnginePaths, ChecksTable) {
    struct Case {
        std::vector<quillmat::tasks::Task> tasks;
        std::vector<std::string> messages;
    };
    // Overlap ignores case, so /a covers /A/b, but the reserved name is matched exactly, so
    // _ORIGINALS passes. {user} stands for a component such as bob. A task may write into its own
    // watch folder, and a relative "in" does not meet "/in".
    const std::vector<Case> cases = {
        {{task("a", "/a", "/o1"), task("b", "/A/b", "/o2")},
         {"Tasks [a] and [b] have overlapping watch directories: /a"}},
        {{task("t", "/in", "/in/_originals/x")},
         {"Task [t]: output directory must not be inside the reserved watch directory \"_originals\": "
          "/in/_originals/x"}},
        {{task("t", "/in", "/in/_ORIGINALS")}, {}},
        {{task("i", "/in1", "/out"), task("j", "/out/sub", "/res")},
         {"Task [i]: output directory /out covers the watch of task [j] at /out/sub (anti-recursion)"}},
        {{task("same", "/data/in", "/data/in")}, {}},
        {{task("p", "/data/{user}/in", "/x"), task("q", "/data/bob/in/deeper", "/y")},
         {"Tasks [p] and [q] have overlapping watch directories: /data/{user}/in"}},
        {{task("rel", "in", "/x"), task("abs", "/in", "/y")}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& f : engine::check_task_paths(c.tasks)) got.push_back(f.message);
        EXPECT_EQ(got, c.messages) << c.tasks.front().name;
    }
    // One finding names both tasks, and both are disabled, not just the later one.
    const auto overlap = engine::check_task_paths({task("a", "/a", "/o1"), task("b", "/a", "/o2")});
    ASSERT_EQ(overlap.size(), 1u);
    EXPECT_EQ(overlap[0].disabled, (std::vector<std::string>{"a", "b"}));
}

TEST(EnginePaths, LockIsExclusiveAndHoldsTheProcessId) {
    TempDir data;
    // A lock file left behind without a holder does not block. Its old text is longer than a
    // process id, so digits not cut off would show in the comparison.
    write_file(data / "engine.lock", "999999999999\n");
    auto first = engine::acquire_lock(data.path());
    ASSERT_TRUE(first.ok()) << first.error().chain();
    EXPECT_EQ(testsupport::read_file(data / "engine.lock"), std::to_string(getpid()) + "\n");

    // The lock is refused within the same process too, as long as the first one is held.
    auto second = engine::acquire_lock(data.path());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(),
              "Engine is already running (lock held): " + (data / "engine.lock").string());

    first->release();
    EXPECT_TRUE(engine::acquire_lock(data.path()).ok());
    EXPECT_TRUE(engine::acquire_lock(data / "created" / "below").ok());
}

TEST(EnginePaths, CollectFilesSkipsReservedAndTemporary) {
    TempDir dir;
    write_file(dir / "b.jpg", "x");
    write_file(dir / "a" / "c.jpg", "x");
    write_file(dir / "_originals" / "x.jpg", "x");
    write_file(dir / "a" / "_quillmat_failed" / "y.jpg", "x");
    write_file(dir / "d.jpg.quillmat-tmp", "x");
    // This link points back to the root: a walk that followed it would find the same files again
    // below a/loop.
    fs::create_symlink(dir.path(), dir / "a" / "loop");
    std::vector<fs::path> files;
    engine::collect_files(dir.path(), files);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<fs::path>{dir / "a" / "c.jpg", dir / "b.jpg"}));
}

TEST(EnginePaths, ReservedAndTemporaryNames) {
    EXPECT_TRUE(engine::in_reserved_dir("/w/_originals/a.jpg"));
    EXPECT_TRUE(engine::in_reserved_dir("/w/sub/_quillmat_failed/deep/a.jpg"));
    EXPECT_FALSE(engine::in_reserved_dir("/w/_Originals/a.jpg"));
    EXPECT_TRUE(engine::is_temp_file("/w/a.jpg.quillmat-tmp"));
    EXPECT_FALSE(engine::is_temp_file("/w/a.jpg.QUILLMAT-TMP"));
    EXPECT_EQ(engine::absolute_path("/x/y"), fs::path("/x/y"));
    EXPECT_EQ(engine::absolute_path("rel"), fs::current_path() / "rel");
}
