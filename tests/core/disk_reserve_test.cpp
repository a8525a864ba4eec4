// The room kept on the data folder's disk: allocated when made (its bytes written where
// preallocation keeps no blocks), given back once to the first write the disk refuses (which is
// then tried again, and only then), made again once the disk has room; one object per data folder
// in a process, and the file's blocks, not the object, say whether it is held, since other
// processes use the same file.
#include "core/base/disk_reserve.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "tests/support/sparse_fallocate.h"
#include "tests/support/temp_dir.h"

// A file system that shows no blocks for one file whatever is written to it: stat reports none
// for the path in `hidden_blocks_of` (this program is linked with -Wl,--wrap=stat).
extern "C" int __real_stat(const char* path, struct stat* st);

namespace {
std::string hidden_blocks_of;
}

extern "C" int __wrap_stat(const char* path, struct stat* st) {
    const int rc = __real_stat(path, st);
    if (rc == 0 && !hidden_blocks_of.empty() && hidden_blocks_of == path) st->st_blocks = 0;
    return rc;
}

namespace fs = std::filesystem;
using quillmat::DiskReserve;
using quillmat::write_with_reserve;
using testsupport::TempDir;
namespace sparse_fallocate = testsupport::sparse_fallocate;

namespace {

constexpr std::uint64_t SIZE = 1 << 20;

std::uint64_t allocated(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// Waits, at the pace the reserve looks at its disk, until it has made itself again.
bool made_again(DiskReserve& reserve) {
    return testsupport::wait_until(
        [&] {
            reserve.look_for_room();
            return reserve.held();
        },
        std::chrono::seconds(120));
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A write that the disk refuses `refusals` times before it goes in; counts its attempts.
struct Write {
    int refusals = 0;
    int attempts = 0;
    bool operator()() { return ++attempts > refusals; }
};

const auto refused = [](bool ok) { return !ok; };

// Calls look_for_room for a few of its intervals, as the engine's ticks do.
void pass_looks(DiskReserve& reserve, int looks) {
    const auto end = std::chrono::steady_clock::now() + looks * quillmat::DISK_RESERVE_LOOK_INTERVAL;
    while (std::chrono::steady_clock::now() < end) {
        reserve.look_for_room();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Bytes that a compressing or deduplicating file system stores as written: no run of zeros, no
// short pattern over and over. Judged by how many distinct 8-byte words the file holds.
std::size_t distinct_words(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::set<std::uint64_t> words;
    for (std::uint64_t word = 0; in.read(reinterpret_cast<char*>(&word), sizeof word);) words.insert(word);
    return words.size();
}

TEST(DiskReserve, FirstRefusedWriteGetsTheRoomAndOneMoreTry) {
    TempDir dir;
    const auto file = dir / "space.reserve";
    testing::internal::CaptureStderr();
    DiskReserve reserve(file, SIZE);
    ASSERT_TRUE(reserve.held());
    // Blocks taken from the disk, not a sparse file of that length.
    EXPECT_GE(allocated(file), SIZE);

    Write fine;
    EXPECT_TRUE(write_with_reserve(&reserve, fine, refused));
    EXPECT_EQ(fine.attempts, 1);
    EXPECT_TRUE(reserve.held());

    Write once{.refusals = 1};
    EXPECT_TRUE(write_with_reserve(&reserve, once, refused));
    EXPECT_EQ(once.attempts, 2);
    EXPECT_FALSE(reserve.held());
    EXPECT_EQ(allocated(file), 0u);

    // The room is spent: a refusal now is the caller's to handle, without a second try.
    Write again{.refusals = 1};
    EXPECT_FALSE(write_with_reserve(&reserve, again, refused));
    EXPECT_EQ(again.attempts, 1);

    // A write that was refused while another writer gave the room back tries again.
    DiskReserve other(dir / "other.reserve", SIZE);
    const auto seen = other.given_back();
    Write meanwhile{.refusals = 1};
    EXPECT_TRUE(write_with_reserve(&other, [&] {
        const bool ok = meanwhile();
        if (!ok) other.give_back(seen);
        return ok;
    }, refused));
    EXPECT_EQ(meanwhile.attempts, 2);

    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[WARN] The data folder's disk is full: the 1.0 MB kept for the history and the log is in use now"), 2u)
        << err;
}

TEST(DiskReserve, MadeAgainOnceTheDiskHasRoom) {
    TempDir dir;
    const auto file = dir / "space.reserve";
    DiskReserve reserve(file, SIZE);
    ASSERT_TRUE(reserve.give_back(reserve.given_back()));
    ASSERT_FALSE(reserve.held());
    testing::internal::CaptureStderr();
    // Looked at now and then, not on every call.
    reserve.look_for_room();
    EXPECT_FALSE(reserve.held());
    EXPECT_TRUE(made_again(reserve));
    EXPECT_GE(allocated(file), SIZE);
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[INFO] The data folder's disk has room again"), 1u) << err;

    // A later start finds it made and keeps it.
    DiskReserve next(file, SIZE);
    EXPECT_TRUE(next.held());
    EXPECT_GE(allocated(file), SIZE);
}

TEST(DiskReserve, OneObjectPerDataFolderHoweverItIsSpelled) {
    TempDir dir;
    const auto data = dir / "data";
    fs::create_directories(data / "sub");
    fs::create_directories(dir / "other");
    fs::create_directory_symlink(data, dir / "link");

    auto engines = DiskReserve::of(data);
    EXPECT_EQ(engines->file(), data / "space.reserve");
    EXPECT_TRUE(engines->held());
    std::error_code ec;
    const auto relative = fs::relative(data, fs::current_path(), ec);
    ASSERT_FALSE(ec) << ec.message();
    for (const auto& spelling : {data, dir / "data/", data / "sub/..", data / ".", dir / "link", relative}) {
        EXPECT_EQ(DiskReserve::of(spelling), engines) << spelling;
    }
    EXPECT_NE(DiskReserve::of(dir / "other"), engines);

    // Whoever still holds it (the log does across a stop and start of the engine) keeps the one
    // object for the next lookup; once nobody does, a lookup makes another, which finds the room
    // kept.
    auto logs = DiskReserve::of(data);
    engines.reset();
    EXPECT_EQ(DiskReserve::of(data), logs);
    const std::weak_ptr<DiskReserve> was = logs;
    logs.reset();
    EXPECT_TRUE(was.expired());
    const auto next = DiskReserve::of(data);
    EXPECT_TRUE(next->held());
}

// The file is shared with other processes of the same data folder, each with an object of its own.
// One that gives the room back, or a file deleted, leaves the others' objects holding nothing:
// they see so, try the write that found it gone once more (the room may be free still), and make
// the reserve again when the disk has room.
TEST(DiskReserve, RoomGivenBackBehindTheObjectsBackIsSeenAndMadeAgain) {
    struct Case {
        const char* label;
        void (*take)(const fs::path& file);
    };
    const Case cases[] = {
        {"given back by another process's reserve",
         [](const fs::path& file) {
             DiskReserve other(file, SIZE);
             ASSERT_TRUE(other.give_back(other.given_back()));
         }},
        {"deleted", [](const fs::path& file) { fs::remove(file); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const auto file = dir / "space.reserve";
        DiskReserve reserve(file, SIZE);
        ASSERT_TRUE(reserve.held());
        c.take(file);
        EXPECT_FALSE(reserve.held());

        testing::internal::CaptureStderr();
        // Nothing to give; the write that met the full disk is tried once more, once.
        Write refused_twice{.refusals = 2};
        EXPECT_FALSE(write_with_reserve(&reserve, refused_twice, refused));
        EXPECT_EQ(refused_twice.attempts, 2);
        Write later{.refusals = 1};
        EXPECT_FALSE(write_with_reserve(&reserve, later, refused));
        EXPECT_EQ(later.attempts, 1);

        EXPECT_TRUE(made_again(reserve));
        EXPECT_GE(allocated(file), SIZE);
        const auto err = testing::internal::GetCapturedStderr();
        // The process that gave it back said so; this one did not give it.
        EXPECT_EQ(count_of(err, "disk is full"), 0u) << err;
        EXPECT_EQ(count_of(err, "[INFO] The data folder's disk has room again"), 1u) << err;

        // Held again: the next refusal gets it.
        Write once{.refusals = 1};
        EXPECT_TRUE(write_with_reserve(&reserve, once, refused));
        EXPECT_EQ(once.attempts, 2);
        EXPECT_FALSE(reserve.held());
    }
}

// A file system that answers preallocation with a sparse file (as ZFS does) keeps the reserve too:
// its bytes are written. It then stays held across the looks, which find nothing to make again,
// and is written again, once, when room comes back after it was given.
TEST(DiskReserve, HeldByWrittenBlocksWherePreallocationLeavesTheFileSparse) {
    sparse_fallocate::Scope sparse;
    TempDir dir;
    const auto file = dir / "space.reserve";
    testing::internal::CaptureStderr();
    DiskReserve reserve(file, SIZE);
    EXPECT_GE(sparse_fallocate::answered.load(), 1);
    EXPECT_TRUE(reserve.held());
    EXPECT_GE(allocated(file), SIZE);
    EXPECT_GE(distinct_words(file), SIZE / 8 / 2);
    pass_looks(reserve, 3);
    EXPECT_TRUE(reserve.held());
    const auto looked = testing::internal::GetCapturedStderr();
    EXPECT_EQ(looked, "");

    testing::internal::CaptureStderr();
    ASSERT_TRUE(reserve.give_back(reserve.given_back()));
    EXPECT_EQ(allocated(file), 0u);
    EXPECT_TRUE(made_again(reserve));
    EXPECT_GE(allocated(file), SIZE);
    EXPECT_GE(distinct_words(file), SIZE / 8 / 2);
    pass_looks(reserve, 2);
    EXPECT_TRUE(reserve.held());
    const auto remade = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(remade, "[WARN] The data folder's disk is full"), 1u) << remade;
    EXPECT_EQ(count_of(remade, "[INFO] The data folder's disk has room again"), 1u) << remade;
}

// A file system on which even written bytes show no blocks keeps no reserve: that is said once,
// the bytes are not left there, and the looks that follow neither write them again nor tell of
// room that is not kept.
TEST(DiskReserve, ADiskThatKeepsNoReserveIsToldOnceAndNotWrittenOverAndOver) {
    sparse_fallocate::Scope sparse;
    TempDir dir;
    const auto file = dir / "space.reserve";
    hidden_blocks_of = file.string();
    struct Clear {
        ~Clear() { hidden_blocks_of.clear(); }
    } clear;
    testing::internal::CaptureStderr();
    DiskReserve reserve(file, SIZE);
    EXPECT_FALSE(reserve.held());
    EXPECT_GE(distinct_words(file), SIZE / 8 / 2) << "the bytes were not written";
    const int tries = sparse_fallocate::answered.load();
    EXPECT_GE(tries, 1);

    // Once its blocks had time to show, the reserve gives up and leaves nothing on the disk.
    const bool gave_up = testsupport::wait_until(
        [&] {
            reserve.look_for_room();
            return fs::file_size(file) == 0;
        },
        std::chrono::seconds(120));
    pass_looks(reserve, 3);
    EXPECT_TRUE(gave_up);
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_EQ(sparse_fallocate::answered.load(), tries);
    // Nothing held, so nothing to give: a refused write is the caller's.
    Write once{.refusals = 1};
    EXPECT_FALSE(write_with_reserve(&reserve, once, refused));
    EXPECT_EQ(once.attempts, 1);

    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[WARN] The data folder's disk cannot keep room for the history and the log"), 1u)
        << err;
    EXPECT_EQ(count_of(err, "[WARN]"), 1u) << err;
    EXPECT_EQ(count_of(err, "room again"), 0u) << err;
}

}  // namespace
