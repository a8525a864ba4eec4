/*
 * Drives the list of files waiting to settle with made-up times, so no test sleeps through the
 * quiet period. Files are recorded with a size and an event time; a later look hands out those
 * that have been quiet long enough and still have that size on disk. The files are real, since
 * each look compares against the disk.
 */
#include "core/engine/pending_files.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using quillmat::engine::PendingFiles;
using quillmat::engine::QUIET_PERIOD;
using namespace std::chrono_literals;

TEST(PendingFiles, QuietUnchangedFilesBecomeJobsOthersWait) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "stable", "1234");
    testsupport::write_file(dir / "growing", "12");
    testsupport::write_file(dir / "recent", "1");
    auto task = std::make_shared<const quillmat::tasks::Task>();
    PendingFiles pending;
    const auto t0 = PendingFiles::Clock::now();
    pending.record(dir / "stable", 4, task, nullptr, t0);
    // Recorded with one byte while two are on disk, so the first look sees a change and starts a
    // new wait with the new size.
    pending.record(dir / "growing", 1, task, nullptr, t0);
    pending.record(dir / "gone", 3, task, nullptr, t0);
    // Its event came a second later, so at the first look it is still inside its quiet period.
    pending.record(dir / "recent", 1, task, nullptr, t0 + 1s);

    auto jobs = pending.take_stable(t0 + QUIET_PERIOD);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].path, dir / "stable");
    EXPECT_EQ(jobs[0].task, task);
    EXPECT_EQ(pending.size(), 2u) << "the vanished file is dropped, the growing one waits again";

    // The growing file's wait restarted at the look, not at its event.
    EXPECT_TRUE(pending.take_stable(t0 + 1s + QUIET_PERIOD).size() == 1u);  // "recent" is due now
    EXPECT_TRUE(pending.take_stable(t0 + 2 * QUIET_PERIOD - 100ms).empty());
    auto later = pending.take_stable(t0 + 2 * QUIET_PERIOD);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].path, dir / "growing");
    EXPECT_EQ(pending.size(), 0u);
}

TEST(PendingFiles, StableFilesLeaveInTheOrderTheyArrived) {
    // Enough files that a hash map's own order would show.
    testsupport::TempDir dir;
    auto task = std::make_shared<const quillmat::tasks::Task>();
    PendingFiles pending;
    const auto t0 = PendingFiles::Clock::now();
    std::vector<fs::path> arrived;
    for (int i = 0; i < 64; ++i) {
        // 37 and 64 share no factor, so each name comes up once, in a scattered order: f0, f37,
        // f10, f47. Sorting by name would therefore fail the test too.
        arrived.push_back(dir / ("f" + std::to_string((i * 37) % 64)));
        testsupport::write_file(arrived.back(), "x");
        pending.record(arrived.back(), 1, task, nullptr, t0 + std::chrono::milliseconds(i));
    }
    // A later event on the first file moves its quiet period, not its place.
    pending.record(arrived.front(), 1, task, nullptr, t0 + 64ms);

    // Late enough for the first file, whose last event at 64 ms is the newest, so one look returns
    // all 64.
    const auto jobs = pending.take_stable(t0 + 64ms + QUIET_PERIOD);
    std::vector<fs::path> order;
    for (const auto& job : jobs) order.push_back(job.path);
    EXPECT_EQ(order, arrived);
}
