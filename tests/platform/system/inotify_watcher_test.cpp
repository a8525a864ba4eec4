#include "platform/system/inotify_watcher.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <map>
#include <thread>

#include "core/base/logging.h"
#include "tests/support/deep_folders.h"
#include "tests/support/inotify_usage.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::wait_until;
using testsupport::write_file;
using namespace std::chrono_literals;

namespace {

// Collects every reported path, with how often it was reported.
struct Seen {
    std::mutex m;
    std::map<fs::path, int> paths;

    quillmat::engine::WatchCallback callback() {
        return [this](const quillmat::Result<quillmat::engine::WatchEvent>& ev) {
            if (!ev) return;
            std::lock_guard lock(m);
            for (const auto& p : ev->paths) ++paths[p];
        };
    }
    bool has(const fs::path& p) { return times(p) > 0; }
    int times(const fs::path& p) {
        std::lock_guard lock(m);
        const auto it = paths.find(p);
        return it == paths.end() ? 0 : it->second;
    }
    std::string dump() {
        std::lock_guard lock(m);
        std::string out;
        for (const auto& [p, n] : paths) out += p.string() + " x" + std::to_string(n) + "\n";
        return out;
    }
    bool has_below(const fs::path& dir) {
        std::lock_guard lock(m);
        for (const auto& [p, n] : paths) {
            if (p.native().starts_with(dir.native() + "/")) return true;
        }
        return false;
    }
};

std::size_t log_count(const std::string& needle) {
    quillmat::logging::flush();
    std::size_t n = 0;
    for (const auto& line : quillmat::logging::get_logs(100000)) n += line.find(needle) != std::string::npos;
    return n;
}

}  // namespace

TEST(InotifyWatcher, ReportsFilesOfTheFolderOnlyWhenNotRecursive) {
    TempDir dir;
    fs::create_directories(dir / "sub");
    Seen seen;
    auto w = quillmat::platform::watch_folder(dir.path(), false, seen.callback());
    ASSERT_TRUE(w.ok()) << w.error().chain();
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
    fs::rename(outside / "batch", dir / "batch");
    ASSERT_TRUE(wait_until([&] { return seen.has(dir / "batch" / "img.png"); }));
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
    w = quillmat::Error("dropped");
    write_file(dir / "second", "x");
    EXPECT_FALSE(wait_until([&] { return seen.has(dir / "second"); }, std::chrono::milliseconds(300)));
}

TEST(InotifyWatcher, WatchersOfOneFactoryShareOneInstanceAndTheirFolders) {
    const auto before = testsupport::inotify_usage();
    TempDir dir;
    constexpr int FOLDERS = 20;
    for (int i = 0; i < FOLDERS; ++i) fs::create_directories(dir / std::to_string(i) / "sub");
    auto factory = quillmat::platform::inotify_watcher_factory();
    Seen seen;
    std::vector<std::unique_ptr<quillmat::engine::Watcher>> watchers;
    for (int i = 0; i < FOLDERS; ++i) {
        auto w = factory(dir / std::to_string(i), true, seen.callback());
        ASSERT_TRUE(w.ok()) << w.error().chain();
        watchers.push_back(std::move(*w));
    }
    // The same folder watched twice, as a reload does before the old table goes.
    auto again = factory(dir / "0", true, seen.callback());
    ASSERT_TRUE(again.ok());
    auto usage = testsupport::inotify_usage();
    EXPECT_EQ(usage.instances, before.instances + 1);
    EXPECT_EQ(usage.watches, before.watches + 2 * FOLDERS);

    // Dropping one of the two keeps the folder watched for the other.
    watchers[0].reset();
    write_file(dir / "0" / "sub" / "after-drop.jpg", "x");
    EXPECT_TRUE(wait_until([&] { return seen.has(dir / "0" / "sub" / "after-drop.jpg"); }));
    EXPECT_EQ(testsupport::inotify_usage().watches, before.watches + 2 * FOLDERS);

    again = quillmat::Error("dropped");
    watchers.clear();
    EXPECT_TRUE(wait_until([&] { return testsupport::inotify_usage().watches == before.watches; }));
}

TEST(InotifyWatcher, VanishedRootIsReportedOnceAndRearmedReportingWhatLandedMeanwhile) {
    TempDir data;
    quillmat::logging::init(data.path());
    TempDir dir;
    const auto root = dir / "w";
    fs::create_directories(root / "album");
    // A folder that will later be moved into the root's place with an old file in it; the file's
    // change time must lie well before the last time the watcher saw the old root.
    write_file(dir / "kept" / "old.jpg", "x");
    std::this_thread::sleep_for(quillmat::platform::CHANGE_TIME_SLACK + 1s);
    Seen seen;
    auto w = quillmat::platform::watch_folder(root, true, seen.callback());
    ASSERT_TRUE(w.ok());

    fs::remove_all(root);
    ASSERT_TRUE(wait_until([&] { return log_count("Watched folder disappeared") == 1; }, 30s));
    (*w)->rearm();  // nothing there yet: stays waiting, says nothing more
    // Lands after the folder is back but before the tick that watches it again.
    write_file(root / "album" / "landed-before-the-tick.jpg", "x");
    (*w)->rearm();
    ASSERT_TRUE(wait_until([&] { return seen.has(root / "album" / "landed-before-the-tick.jpg"); }, 30s));
    write_file(root / "album" / "new.jpg", "x");
    ASSERT_TRUE(wait_until([&] { return seen.has(root / "album" / "new.jpg"); }, 30s));
    EXPECT_EQ(log_count("Watched folder disappeared"), 1u);
    EXPECT_EQ(log_count("Watched folder is back and watched again: " + root.string()), 1u);

    // Moved away and another folder put in its place: what that folder brought along unchanged
    // is old news, what lands in it is not.
    fs::rename(root, dir / "w-old");
    fs::rename(dir / "kept", root);
    write_file(root / "landed.jpg", "x");
    (*w)->rearm();
    write_file(root / "fresh.jpg", "x");
    ASSERT_TRUE(wait_until([&] { return seen.has(root / "fresh.jpg") && seen.has(root / "landed.jpg"); }, 30s));
    write_file(dir / "w-old" / "album" / "gone.jpg", "x");
    write_file(root / "sentinel.jpg", "x");
    ASSERT_TRUE(wait_until([&] { return seen.has(root / "sentinel.jpg"); }, 30s));
    EXPECT_FALSE(seen.has(root / "old.jpg"));
    EXPECT_FALSE(seen.has(root / "album" / "gone.jpg")) << "the old folder is not watched under the new name";
    EXPECT_FALSE(seen.has_below(dir / "w-old"));
}

TEST(InotifyWatcher, FolderMovedWithinTheWatchReportsNothingAndKeepsItsNewPath) {
    // Into a folder watched all along (both halves of the move are seen), and into one made just
    // before, which may get its watch only after the move (its arrival is never reported).
    for (const bool target_is_new : {false, true}) {
        TempDir dir;
        write_file(dir / "album" / "inner" / "a.jpg", "x");
        if (!target_is_new) fs::create_directories(dir / "2024");
        Seen seen;
        auto w = quillmat::platform::watch_folder(dir.path(), true, seen.callback());
        ASSERT_TRUE(w.ok());

        if (target_is_new) fs::create_directories(dir / "2024");
        fs::rename(dir / "album", dir / "2024" / "album-2024");
        write_file(dir / "2024" / "album-2024" / "inner" / "b.jpg", "x");
        ASSERT_TRUE(wait_until([&] { return seen.has(dir / "2024" / "album-2024" / "inner" / "b.jpg"); }, 30s))
            << target_is_new << "\n" << seen.dump();
        EXPECT_FALSE(seen.has(dir / "2024" / "album-2024" / "inner" / "a.jpg")) << target_is_new;
        EXPECT_FALSE(seen.has_below(dir / "album")) << target_is_new << "\n" << seen.dump();
    }
}

// Folders nested past the system's path limit cannot be watched: each one the watcher meets is
// named in one WARN, and the folders below it never, whether it was there when the watch began or
// was made or moved in later; changes to it and a second look through the tree say nothing more.
TEST(InotifyWatcher, EachFolderBeyondThePathLimitIsNamedOnce) {
    TempDir data;
    quillmat::logging::init(data.path());
    TempDir dir;
    TempDir outside;
    const auto root = dir / "w";
    const testsupport::DeepChain chain(root, 23);
    const std::size_t beyond = chain.first_beyond();
    ASSERT_EQ(beyond, 20u);
    const auto last = chain[beyond - 1];  // the deepest folder within the limit
    Seen seen;
    auto w = quillmat::platform::watch_folder(root, true, seen.callback());
    ASSERT_TRUE(w.ok()) << w.error().chain();

    const std::string made(200, 'n');
    const std::string moved(200, 'm');
    {
        const auto holder = testsupport::open_deep(last, false);
        ASSERT_TRUE(holder);
        ASSERT_EQ(::mkdirat(holder.get(), made.c_str(), 0755), 0) << std::strerror(errno);
        fs::create_directories(outside / moved / "inner");
        ASSERT_EQ(::renameat(AT_FDCWD, (outside / moved).c_str(), holder.get(), moved.c_str()), 0)
            << std::strerror(errno);
        ASSERT_EQ(::fchmodat(holder.get(), made.c_str(), 0700, 0), 0) << std::strerror(errno);
        ASSERT_EQ(::fchmodat(holder.get(), chain[beyond].filename().c_str(), 0700, 0), 0) << std::strerror(errno);
    }
    testsupport::write_deep(last / moved / "inner" / "a.jpg", "x");
    write_file(last / "sentinel.jpg", "x");
    ASSERT_TRUE(wait_until([&] { return seen.has(last / "sentinel.jpg"); }));

    // The whole tree looked through again: the root goes away and comes back.
    fs::rename(root, dir / "away");
    ASSERT_TRUE(wait_until([&] { return log_count("Watched folder disappeared; it is watched again once it exists: " +
                                                  root.string()) == 1; }));
    fs::rename(dir / "away", root);
    (*w)->rearm();
    ASSERT_EQ(log_count("Watched folder is back and watched again: " + root.string()), 1u);

    const std::string named = "A folder's path is longer than the system allows (4096 bytes), its pictures are not taken: ";
    EXPECT_EQ(log_count(named + root.string()), 3u);
    const auto lines = quillmat::logging::get_logs(100000);
    for (const auto& folder : {chain[beyond], last / made, last / moved}) {
        const auto ending = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.ends_with(" WARN quillmat_core::logging: " + named + folder.string());
        });
        EXPECT_EQ(ending, 1) << "the folder named " << folder.filename().string().substr(0, 1) << "...";
    }
    EXPECT_FALSE(seen.has(last / moved / "inner" / "a.jpg"));
}

TEST(InotifyWatcher, FolderMovedOutIsNoLongerWatched) {
    TempDir dir;
    TempDir outside;
    fs::create_directories(dir / "leaving" / "deep");
    const auto before = testsupport::inotify_usage();
    Seen seen;
    auto w = quillmat::platform::watch_folder(dir.path(), true, seen.callback());
    ASSERT_TRUE(w.ok());
    ASSERT_EQ(testsupport::inotify_usage().watches, before.watches + 3);
    fs::rename(dir / "leaving", outside / "left");
    EXPECT_TRUE(wait_until([&] { return testsupport::inotify_usage().watches == before.watches + 1; }, 30s));
    write_file(outside / "left" / "deep" / "x.jpg", "x");
    write_file(dir / "sentinel.jpg", "x");
    ASSERT_TRUE(wait_until([&] { return seen.has(dir / "sentinel.jpg"); }, 30s));
    EXPECT_FALSE(seen.has_below(dir / "leaving"));
}

TEST(InotifyWatcher, FailureReasonsNameTheLimitToRaise) {
    const auto watches = quillmat::platform::watch_failure_reason(ENOSPC);
    EXPECT_NE(watches.find("fs.inotify.max_user_watches = "), std::string::npos) << watches;
    EXPECT_NE(watches.find("sysctl fs.inotify.max_user_watches="), std::string::npos) << watches;
    EXPECT_EQ(quillmat::platform::watch_failure_reason(ENOENT), "No such file or directory");
}

// A real limit, lowered for this test process only: a private user namespace has limits of its own.
TEST(InotifyWatcher, AWatchLimitReachedIsReportedWithItsReason) {
    if (::unshare(CLONE_NEWUSER) != 0) GTEST_SKIP() << "no private user namespace here: " << std::strerror(errno);
    {
        std::ofstream limit("/proc/sys/user/max_inotify_watches");
        limit << 3;
        limit.flush();
        if (!limit) GTEST_SKIP() << "the namespace's watch limit cannot be lowered here";
    }
    TempDir data;
    quillmat::logging::init(data.path());
    TempDir dir;
    for (const char* sub : {"a", "b", "c", "d"}) fs::create_directories(dir / "tree" / sub);
    fs::create_directories(dir / "other");
    Seen seen;
    auto w = quillmat::platform::watch_folder(dir / "tree", true, seen.callback());
    ASSERT_TRUE(w.ok()) << w.error().chain();
    EXPECT_EQ(log_count("(and 1 more folders below " + (dir / "tree").string() + " are not watched)"), 1u);
    EXPECT_EQ(log_count("inotify watches is probably reached: fs.inotify.max_user_watches = "), 1u);

    auto refused = quillmat::platform::watch_folder(dir / "other", false, seen.callback());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "Failed to watch " + (dir / "other").string());
    EXPECT_NE(refused.error().chain().find("sysctl fs.inotify.max_user_watches="), std::string::npos)
        << refused.error().chain();
}

namespace {

// Holds the event thread inside the callback for `gate` until opened, so that the kernel's queue
// fills for real; every path is also recorded in `seen`.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;

    quillmat::engine::WatchCallback callback(Seen& seen, fs::path gate) {
        return [this, &seen, gate = std::move(gate), inner = seen.callback()](
                   const quillmat::Result<quillmat::engine::WatchEvent>& ev) {
            inner(ev);
            if (!ev || ev->paths.front() != gate) return;
            std::unique_lock lock(m);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return open; });
        };
    }
    bool wait_entered() {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 60s, [&] { return entered; });
    }
    void release() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};

long max_queued_events() {
    long value = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> value;
    return value;
}

// `folders` empty folders spread over a hundred parents below `root`.
void make_tree(const fs::path& root, int folders) {
    constexpr int PARENTS = 100;
    for (int p = 0; p < PARENTS; ++p) {
        const auto parent = root / ("p" + std::to_string(p));
        fs::create_directories(parent);
        for (int f = p; f < folders; f += PARENTS) ASSERT_EQ(::mkdir((parent / std::to_string(f)).c_str(), 0755), 0);
    }
}

}  // namespace

TEST(InotifyWatcher, AfterAQueueOverflowEveryFileIsReportedOnceAndNothingSettledComesAgain) {
    const long limit = max_queued_events();
    if (limit <= 0 || limit > 1'000'000) GTEST_SKIP() << "the queue holds " << limit << " events here";
    TempDir data;
    quillmat::logging::init(data.path());
    TempDir dir;
    TempDir other;
    TempDir staging;
    // Older than the moment the queue is last empty by more than the slack: settled.
    write_file(dir / "settled.jpg", "x");
    write_file(dir / "renamed-later-old-name.jpg", "x");
    fs::create_directories(dir / "album" / "inner");
    fs::create_directories(dir / "doomed");
    // Each file of the flood is moved in: one event, so each is reported exactly once when
    // nothing is reported twice. The queue overflows a little before the end of the flood, and
    // the folders made after that are never announced.
    const long flood = limit + 2000;
    for (long i = 0; i < flood; ++i) write_file(staging / ("flood-" + std::to_string(i) + ".jpg"), "x");
    std::this_thread::sleep_for(quillmat::platform::CHANGE_TIME_SLACK + 1s);

    auto factory = quillmat::platform::inotify_watcher_factory();
    Seen seen;
    Gate gate;
    auto w = factory(dir.path(), true, gate.callback(seen, dir / "gate"));
    ASSERT_TRUE(w.ok()) << w.error().chain();
    auto small = factory(other.path(), false, seen.callback());
    ASSERT_TRUE(small.ok()) << small.error().chain();

    write_file(dir / "gate", "x");
    ASSERT_TRUE(gate.wait_entered());
    std::vector<fs::path> once;
    for (long i = 0; i < flood; ++i) {
        const auto name = "flood-" + std::to_string(i) + ".jpg";
        once.push_back(dir / name);
        fs::rename(staging / name, once.back());
        if (i == flood - 1000) {
            for (int f = 0; f < 20; ++f) fs::create_directories(dir / ("made-" + std::to_string(f)) / "deeper");
            write_file(dir / "made-0" / "deeper" / "during.jpg", "x");
            once.push_back(dir / "made-0" / "deeper" / "during.jpg");
            fs::rename(dir / "album", dir / "album-renamed");
            fs::rename(dir / "renamed-later-old-name.jpg", dir / "renamed.jpg");
            once.push_back(dir / "renamed.jpg");
            fs::remove_all(dir / "doomed");
            write_file(other / "lost.jpg", "x");
            once.push_back(other / "lost.jpg");
        }
    }
    gate.release();

    // A file in each folder made while events were lost, and in the folder renamed meanwhile.
    std::vector<fs::path> later;
    for (int f = 0; f < 20; ++f) {
        later.push_back(dir / ("made-" + std::to_string(f)) / "deeper" / "later.jpg");
        write_file(later.back(), "x");
    }
    later.push_back(dir / "album-renamed" / "inner" / "later.jpg");
    write_file(later.back(), "x");
    for (const auto& p : later) ASSERT_TRUE(wait_until([&] { return seen.has(p); })) << p;
    for (const auto& p : once) ASSERT_TRUE(wait_until([&] { return seen.has(p); })) << p;

    write_file(dir / "sentinel.jpg", "x");
    ASSERT_TRUE(wait_until([&] { return seen.has(dir / "sentinel.jpg"); }));
    std::size_t twice = 0;
    for (const auto& p : once) twice += seen.times(p) > 1 ? 1 : 0;
    EXPECT_EQ(twice, 0u) << "of " << once.size() << " files, for example " << once.front() << " x"
                         << seen.times(once.front());
    EXPECT_FALSE(seen.has(dir / "settled.jpg"));
    EXPECT_FALSE(seen.has_below(dir / "album")) << seen.dump().substr(0, 3000);
    EXPECT_EQ(log_count("File watcher queue overflowed, events were lost"), 1u);
    EXPECT_EQ(log_count("40 folders newly watched, 1 gone folders let go"), 1u);
    EXPECT_EQ(log_count("limit fs.inotify.max_queued_events = " + std::to_string(limit) +
                        "; raise it, for example with: sudo sysctl fs.inotify.max_queued_events="),
              1u);
}

// Writes one file after another into `folder`, each once the last was reported, while `busy`
// holds; true when every one of them was reported.
bool stream_files(Seen& seen, const fs::path& folder, const std::atomic<bool>& busy) {
    for (int i = 0; busy; ++i) {
        const auto file = folder / ("stream-" + std::to_string(i) + ".jpg");
        write_file(file, "x");
        if (!wait_until([&] { return seen.has(file); })) return false;
    }
    return true;
}

// A large tree of 20,000 folders in `tree` below the folder `root()` and, from the same factory, a
// small folder of another task.
class LargeBesideSmall : public ::testing::Test {
protected:
    void SetUp() override {
        make_tree(tree(), 20'000);
        auto w = factory(small.path(), false, seen.callback());
        ASSERT_TRUE(w.ok()) << w.error().chain();
        others = std::move(*w);
    }
    fs::path root() const { return big / "w"; }
    fs::path tree() const { return root() / "tree"; }

    TempDir big;
    TempDir small;
    quillmat::engine::WatcherFactory factory = quillmat::platform::inotify_watcher_factory();
    Seen seen;
    std::unique_ptr<quillmat::engine::Watcher> others;
};

TEST_F(LargeBesideSmall, DroppingTheLargeTreeKeepsTheQueueFlowingForOthers) {
    TempDir data;
    quillmat::logging::init(data.path());
    const auto before = testsupport::inotify_usage();
    auto large = factory(root(), true, [](const auto&) {});
    ASSERT_TRUE(large.ok()) << large.error().chain();

    std::atomic<bool> dropping = true;
    std::thread reload([&] {
        large = quillmat::Error("dropped");
        dropping = false;
    });
    const bool all_reported = stream_files(seen, small.path(), dropping);
    reload.join();
    EXPECT_TRUE(all_reported);
    write_file(small / "after.jpg", "x");
    EXPECT_TRUE(wait_until([&] { return seen.has(small / "after.jpg"); }));
    EXPECT_EQ(log_count("File watcher queue overflowed"), 0u);
    EXPECT_EQ(testsupport::inotify_usage().watches, before.watches);
}

// A large tree that leaves the watch is let go of a slice at a time too, whichever way it leaves:
// moved out of the watched folder, or with the watched folder itself.
TEST_F(LargeBesideSmall, ALargeTreeLeavingTheWatchKeepsTheQueueFlowingForOthers) {
    TempDir data;
    quillmat::logging::init(data.path());
    const auto before = testsupport::inotify_usage();
    auto large = factory(root(), true, [](const auto&) {});
    ASSERT_TRUE(large.ok()) << large.error().chain();
    const auto whole = testsupport::inotify_usage().watches;
    struct Case {
        const char* name;
        fs::path from;
        fs::path to;
        std::size_t watches_left;
    };
    const std::vector<Case> cases = {
        {"subtree moved out", tree(), big / "tree-out", before.watches + 1},
        {"watched folder moved away", root(), big / "w-out", before.watches},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.from == root()) {
            // The subtree back first, watched again as a folder that came in.
            fs::rename(big / "tree-out", tree());
            ASSERT_TRUE(wait_until([&] { return testsupport::inotify_usage().watches == whole; }));
        }
        std::atomic<bool> leaving = true;
        std::thread mover([&] {
            fs::rename(c.from, c.to);
            wait_until([&] { return testsupport::inotify_usage().watches == c.watches_left; });
            leaving = false;
        });
        const bool all_reported = stream_files(seen, small.path(), leaving);
        mover.join();
        EXPECT_TRUE(all_reported);
        EXPECT_EQ(testsupport::inotify_usage().watches, c.watches_left);
        EXPECT_EQ(log_count("File watcher queue overflowed"), 0u);
    }
}

TEST_F(LargeBesideSmall, WatchingTheLargeTreeHoldsNoOtherWatcherUp) {
    const auto base = testsupport::inotify_usage().watches;
    // A file written once the walk through the large tree is under way is reported while it is
    // still under way, twice over (the thread that walks could be held up just after its walk);
    // a machine fast enough to finish the walk first gets further tries.
    int reported_while_walking = 0;
    for (int attempt = 0; attempt < 6 && reported_while_walking < 2; ++attempt) {
        std::atomic<bool> walking = true;
        quillmat::Result<std::unique_ptr<quillmat::engine::Watcher>> large = quillmat::Error("not yet");
        std::thread watcher([&] {
            large = factory(root(), true, [](const auto&) {});
            walking = false;
        });
        ASSERT_TRUE(wait_until([&] { return !walking || testsupport::inotify_usage().watches > base + 100; }));
        const auto file = small / ("during-" + std::to_string(attempt) + ".jpg");
        write_file(file, "x");
        const bool reported = wait_until([&] { return seen.has(file); });
        reported_while_walking += reported && walking ? 1 : 0;
        watcher.join();
        ASSERT_TRUE(reported);
        ASSERT_TRUE(large.ok()) << large.error().chain();
    }
    EXPECT_EQ(reported_while_walking, 2);
}

namespace {

// Makes this process root of a private user and mount namespace, where it may mount file systems
// of its own. Needs a process that has no other thread yet.
std::string enter_private_mounts() {
    const auto uid = ::getuid();
    const auto gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string("mount: ") + std::strerror(errno);
    return {};
}

}  // namespace

TEST(InotifyWatcher, SubfolderRemountedIsWatchedAgainAndReportsWhatLandedInIt) {
    if (const auto why = enter_private_mounts(); !why.empty()) GTEST_SKIP() << "no private mounts here: " << why;
    TempDir data;
    quillmat::logging::init(data.path());
    TempDir dir;
    const auto mnt = dir / "drive";
    fs::create_directories(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "tmpfs: " << std::strerror(errno);
    fs::create_directories(mnt / "album");
    Seen seen;
    auto w = quillmat::platform::watch_folder(dir.path(), true, seen.callback());
    ASSERT_TRUE(w.ok()) << w.error().chain();
    write_file(mnt / "album" / "mounted.jpg", "x");
    ASSERT_TRUE(wait_until([&] { return seen.has(mnt / "album" / "mounted.jpg"); }));

    ASSERT_EQ(::umount2(mnt.c_str(), 0), 0) << std::strerror(errno);
    // The folder underneath is watched in its turn, and the next drive mounted on it too.
    write_file(mnt / "underneath.jpg", "x");
    ASSERT_TRUE(wait_until([&] {
        (*w)->rearm();
        return seen.has(mnt / "underneath.jpg");
    }));
    ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    write_file(mnt / "before-the-tick.jpg", "x");
    ASSERT_TRUE(wait_until([&] {
        (*w)->rearm();
        return seen.has(mnt / "before-the-tick.jpg");
    }));
    write_file(mnt / "new" / "after.jpg", "x");
    EXPECT_TRUE(wait_until([&] { return seen.has(mnt / "new" / "after.jpg"); }));
    EXPECT_EQ(log_count("Folder is back and watched again: " + mnt.string()), 2u);
    w = quillmat::Error("dropped");
    ::umount2(mnt.c_str(), MNT_DETACH);
}

namespace {

// Sets a file's modification time `age` into the past, as a camera with its own clock leaves it.
void make_old(const fs::path& file, std::chrono::seconds age) {
    timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - age.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << std::strerror(errno);
}

// A card that can be taken out and put back: an overlay mounted at `mnt`, whose files stay in a
// folder of their own while it is out (`kept / "files"`, and what was written on it in
// `kept / "upper"`).
struct Card {
    TempDir kept;
    fs::path mnt;
    std::string options;

    // `renamable`: a folder on the card may be renamed (the overlay keeps its own marks then).
    Card(fs::path at, bool renamable) : mnt(std::move(at)) {
        for (const char* sub : {"files", "upper", "work"}) fs::create_directories(kept / sub);
        fs::create_directories(mnt);
        options = "lowerdir=" + (kept / "files").string() + ",upperdir=" + (kept / "upper").string() +
                  ",workdir=" + (kept / "work").string() + (renamable ? ",userxattr" : "");
    }
    int insert() const { return ::mount("overlay", mnt.c_str(), "overlay", 0, options.c_str()); }
};

}  // namespace

// A card taken out, written elsewhere and put back: what it holds is compared with what it held
// when it left, so files written meanwhile come however old their times, and files it took along
// unchanged do not come again.
TEST(InotifyWatcher, SubfolderThatComesBackReportsWhatWasWrittenOnItWhileAway) {
    if (const auto why = enter_private_mounts(); !why.empty()) GTEST_SKIP() << "no private mounts here: " << why;
    TempDir data;
    quillmat::logging::init(data.path());
    TempDir dir;
    const Card card(dir / "card", false);
    const auto& mnt = card.mnt;
    write_file(card.kept / "files" / "album" / "taken-along.jpg", "x");
    write_file(card.kept / "files" / "album" / "rewritten-while-away.jpg", "x");
    if (card.insert() != 0) GTEST_SKIP() << "overlay: " << std::strerror(errno);

    Seen seen;
    auto w = quillmat::platform::watch_folder(dir.path(), true, seen.callback());
    ASSERT_TRUE(w.ok()) << w.error().chain();
    write_file(mnt / "album" / "while-in.jpg", "x");
    write_file(mnt / "in-sentinel.jpg", "x");
    ASSERT_TRUE(wait_until([&] { return seen.has(mnt / "in-sentinel.jpg"); }));
    const int while_in = seen.times(mnt / "album" / "while-in.jpg");
    ASSERT_GE(while_in, 1);

    ASSERT_EQ(::umount2(mnt.c_str(), 0), 0) << std::strerror(errno);
    write_file(mnt / "underneath.jpg", "x");
    ASSERT_TRUE(wait_until([&] {
        (*w)->rearm();
        return seen.has(mnt / "underneath.jpg");
    }));
    // Written on the card elsewhere, with the card's old clock; then ticks go by for longer than
    // the slack before it comes back.
    write_file(card.kept / "upper" / "album" / "written-away.jpg", "y");
    make_old(card.kept / "upper" / "album" / "written-away.jpg", 24h);
    write_file(card.kept / "upper" / "album" / "rewritten-while-away.jpg", "z");
    make_old(card.kept / "upper" / "album" / "rewritten-while-away.jpg", 24h);
    std::this_thread::sleep_for(quillmat::platform::CHANGE_TIME_SLACK + 1s);
    (*w)->rearm();

    ASSERT_EQ(card.insert(), 0) << std::strerror(errno);
    ASSERT_TRUE(wait_until([&] {
        (*w)->rearm();
        return log_count("Folder is back and watched again: " + mnt.string()) == 2;
    }));
    write_file(mnt / "sentinel.jpg", "x");
    ASSERT_TRUE(wait_until([&] { return seen.has(mnt / "sentinel.jpg"); }));
    EXPECT_TRUE(wait_until([&] { return seen.has(mnt / "album" / "written-away.jpg"); }, 10s)) << seen.dump();
    EXPECT_EQ(seen.times(mnt / "album" / "rewritten-while-away.jpg"), 1) << seen.dump();
    EXPECT_FALSE(seen.has(mnt / "album" / "taken-along.jpg"));
    EXPECT_EQ(seen.times(mnt / "album" / "while-in.jpg"), while_in);
    w = quillmat::Error("dropped");
    ::umount2(mnt.c_str(), MNT_DETACH);
}

// A file system mounted over a watched folder with a large tree: the tick that finds it lets go
// of the old tree a slice at a time too.
TEST(InotifyWatcher, ALargeTreeMountedOverKeepsTheQueueFlowingForOthers) {
    if (const auto why = enter_private_mounts(); !why.empty()) GTEST_SKIP() << "no private mounts here: " << why;
    TempDir data;
    quillmat::logging::init(data.path());
    TempDir big;
    TempDir small;
    make_tree(big / "tree", 20'000);
    auto factory = quillmat::platform::inotify_watcher_factory();
    Seen seen;
    auto others = factory(small.path(), false, seen.callback());
    ASSERT_TRUE(others.ok()) << others.error().chain();
    const auto before = testsupport::inotify_usage();
    auto large = factory(big.path(), true, [](const auto&) {});
    ASSERT_TRUE(large.ok()) << large.error().chain();
    if (::mount("tmpfs", big.path().c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "tmpfs: " << std::strerror(errno);

    std::atomic<bool> ticking = true;
    std::thread tick([&] {
        (*large)->rearm();
        ticking = false;
    });
    const bool all_reported = stream_files(seen, small.path(), ticking);
    tick.join();
    EXPECT_TRUE(all_reported);
    EXPECT_TRUE(wait_until([&] { return testsupport::inotify_usage().watches == before.watches + 1; }));
    EXPECT_EQ(log_count("File watcher queue overflowed"), 0u);
    large = quillmat::Error("dropped");
    ::umount2(big.path().c_str(), MNT_DETACH);
}

namespace {

std::size_t held_files(const quillmat::engine::Watcher& w) { return quillmat::platform::mounted_files_held(w).files; }

}  // namespace

// What is kept of a mounted file system follows the files on it: a file deleted there, or whose
// folder was renamed before it went, leaves nothing behind; a file beside the mount is never kept.
TEST(InotifyWatcher, WhatIsKeptOfAMountedFileSystemFollowsTheFilesOnIt) {
    if (const auto why = enter_private_mounts(); !why.empty()) GTEST_SKIP() << "no private mounts here: " << why;
    TempDir dir;
    const auto mnt = dir / "card";
    fs::create_directories(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "tmpfs: " << std::strerror(errno);
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) write_file(mnt / "album" / name, name);
    write_file(dir / "beside.jpg", "x");
    Seen seen;
    auto w = quillmat::platform::watch_folder(dir.path(), true, seen.callback());
    ASSERT_TRUE(w.ok()) << w.error().chain();
    EXPECT_EQ(held_files(**w), 3u);
    // A file written on the card once everything before it was handled: it is kept too.
    const auto settled = [&](const std::string& name) {
        write_file(mnt / name, "x");
        return wait_until([&] { return seen.has(mnt / name); });
    };

    fs::remove(mnt / "album" / "a.jpg");
    ASSERT_TRUE(settled("s1.jpg"));
    EXPECT_EQ(held_files(**w), 3u);

    fs::rename(mnt / "album", mnt / "trip");
    ASSERT_TRUE(settled("s2.jpg"));
    fs::remove(mnt / "trip" / "b.jpg");
    ASSERT_TRUE(settled("s3.jpg"));
    EXPECT_EQ(held_files(**w), 4u) << "trip/c.jpg and three settling files";

    fs::remove_all(mnt / "trip");
    for (const char* name : {"s1.jpg", "s2.jpg", "s3.jpg"}) fs::remove(mnt / name);
    ASSERT_TRUE(settled("s4.jpg"));
    EXPECT_EQ(held_files(**w), 1u);
    w = quillmat::Error("dropped");
    ::umount2(mnt.c_str(), MNT_DETACH);
}

// Files that went from a mounted file system while events were lost are let go by the look
// through the tree that follows.
TEST(InotifyWatcher, FilesThatLeftAMountedFileSystemWhileEventsWereLostAreNotKept) {
    const long limit = max_queued_events();
    if (limit <= 0 || limit > 1'000'000) GTEST_SKIP() << "the queue holds " << limit << " events here";
    if (const auto why = enter_private_mounts(); !why.empty()) GTEST_SKIP() << "no private mounts here: " << why;
    TempDir data;
    quillmat::logging::init(data.path());
    TempDir dir;
    const auto mnt = dir / "card";
    fs::create_directories(mnt);
    fs::create_directories(dir / "flood");
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "tmpfs: " << std::strerror(errno);
    for (int i = 0; i < 10; ++i) {
        write_file(mnt / ("kept-" + std::to_string(i) + ".jpg"), "x");
        write_file(mnt / "doomed" / ("gone-" + std::to_string(i) + ".jpg"), "x");
    }
    Seen seen;
    Gate gate;
    auto w = quillmat::platform::watch_folder(dir.path(), true, gate.callback(seen, dir / "gate"));
    ASSERT_TRUE(w.ok()) << w.error().chain();
    ASSERT_EQ(held_files(**w), 20u);

    write_file(dir / "gate", "x");
    ASSERT_TRUE(gate.wait_entered());
    // Each empty file makes at least two events: the queue overflows before the folder goes.
    for (long i = 0; i < limit; ++i) write_file(dir / "flood" / std::to_string(i), "");
    fs::remove_all(mnt / "doomed");
    gate.release();
    ASSERT_TRUE(wait_until([&] { return log_count("File watcher queue overflowed, events were lost") == 1; }));
    write_file(mnt / "sentinel.jpg", "x");
    ASSERT_TRUE(wait_until([&] { return seen.has(mnt / "sentinel.jpg"); }));
    EXPECT_EQ(held_files(**w), 11u);
    w = quillmat::Error("dropped");
    ::umount2(mnt.c_str(), MNT_DETACH);
}

// A card whose folder was renamed while it was in, taken out and put back as it was: the files it
// took along under their new names are not new.
TEST(InotifyWatcher, FilesOfAFolderRenamedOnACardAreNotNewWhenItComesBack) {
    if (const auto why = enter_private_mounts(); !why.empty()) GTEST_SKIP() << "no private mounts here: " << why;
    TempDir data;
    quillmat::logging::init(data.path());
    TempDir dir;
    const Card card(dir / "card", true);
    const auto& mnt = card.mnt;
    if (card.insert() != 0) GTEST_SKIP() << "overlay: " << std::strerror(errno);
    write_file(mnt / "album" / "a.jpg", "x");
    Seen seen;
    auto w = quillmat::platform::watch_folder(dir.path(), true, seen.callback());
    ASSERT_TRUE(w.ok()) << w.error().chain();
    fs::rename(mnt / "album", mnt / "trip");
    // Whole as it takes its name: a file seen while still empty and again once written is
    // reported twice, as a busy machine may show.
    write_file(mnt / "in-sentinel.part", "x");
    fs::rename(mnt / "in-sentinel.part", mnt / "in-sentinel.jpg");
    ASSERT_TRUE(wait_until([&] { return seen.has(mnt / "in-sentinel.jpg"); }));

    ASSERT_EQ(::umount2(mnt.c_str(), 0), 0) << std::strerror(errno);
    ASSERT_TRUE(wait_until([&] {
        (*w)->rearm();
        return log_count("Folder is back and watched again: " + mnt.string()) == 1;
    }));
    ASSERT_EQ(card.insert(), 0) << std::strerror(errno);
    ASSERT_TRUE(wait_until([&] {
        (*w)->rearm();
        return log_count("Folder is back and watched again: " + mnt.string()) == 2;
    }));
    write_file(mnt / "sentinel.jpg", "x");
    ASSERT_TRUE(wait_until([&] { return seen.has(mnt / "sentinel.jpg"); }));
    EXPECT_FALSE(seen.has(mnt / "trip" / "a.jpg")) << seen.dump();
    EXPECT_EQ(seen.times(mnt / "in-sentinel.jpg"), 1) << seen.dump();
    w = quillmat::Error("dropped");
    ::umount2(mnt.c_str(), MNT_DETACH);
}
