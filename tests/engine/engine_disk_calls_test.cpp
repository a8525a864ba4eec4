// Process Now against disks as they are, not as they say they are: one whose longest name is not
// the one it reports, an output folder on another disk, and the order in which an output reaches
// the disk against the row that says it is done. Process Now runs in a process of its own where
// a disk's limit is set or a disk is mounted, so that a run that never ends shows as one.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/engine/engine_paths.h"
#include "core/engine/run_now.h"
#include "core/process/history.h"
#include "core/tasks/tasks.h"
#include "tests/support/disk_calls.h"
#include "tests/support/processing_fixtures.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace engine = quillmat::engine;
namespace history = quillmat::history;
namespace calls = testsupport::disk_calls;
using namespace std::chrono_literals;
using testsupport::TempDir;

namespace {

constexpr const char* TASK_ENV = "BIRCH_DISK_CALLS_TASK";
constexpr const char* OTHER_DISK_ENV = "BIRCH_DISK_CALLS_OTHER_DISK";
constexpr const char* LISTING_ENV = "BIRCH_DISK_CALLS_LISTING";
// The child's exit status when this system gives it no private mounts.
constexpr int NO_PRIVATE_MOUNTS = 77;

const char* const TWO_SAVES_SCRIPT = R"(
function on_file(file)
  if file.ext ~= "jpg" then return nil end
  return { { op = "scale", max_edge = 640 }, { op = "convert", format = "webp", quality = 80 },
           { op = "save", dir = "small" }, { op = "scale", max_edge = 160 }, { op = "save", dir = "thumb" } }
end
)";

const char* const ONE_SAVE_SCRIPT = R"(
function on_file(file)
  if file.ext ~= "jpg" then return nil end
  return { { op = "convert", format = "webp", quality = 80 }, { op = "save" } }
end
)";

// Run in a process of its own by the tests below: Process Now of TASK_ENV, with the disk's names
// limited as NAME_LIMIT_ENV says; afterwards the files below OTHER_DISK_ENV, which is gone with
// this process's mounts, are listed into LISTING_ENV.
TEST(DiskCallsChild, ProcessNow) {
    const char* task = std::getenv(TASK_ENV);
    if (!task) GTEST_SKIP() << "only run as the child of the tests below";
    calls::limit_from_env();
    const auto count = engine::run_task_now_blocking(task);
    ASSERT_TRUE(count.ok()) << count.error().chain();
    if (const char* other = std::getenv(OTHER_DISK_ENV)) {
        std::string listing;
        for (const auto& name : testsupport::tree(other)) listing += name + "\n";
        testsupport::write_file(std::getenv(LISTING_ENV), listing);
    }
}

struct Places {
    TempDir data;
    TempDir root;
    fs::path watch = root / "watch";
    fs::path output = root / "out";

    Places() {
        fs::create_directories(watch);
        fs::create_directories(output);
    }

    void make_task(const std::string& name, const std::string& script) const {
        auto dir = quillmat::tasks::create_task_dir(data.path(), name, watch, output);
        ASSERT_TRUE(dir.ok()) << dir.error().chain();
        testsupport::write_file(*dir / "script.lua", script);
    }

    std::map<std::string, history::HistoryEntry> rows_by_source() const {
        std::map<std::string, history::HistoryEntry> out;
        auto db = history::open(data / "history.db");
        EXPECT_TRUE(db.ok()) << db.error().chain();
        if (!db) return out;
        auto rows = history::list_all(*db, 1000);
        EXPECT_TRUE(rows.ok()) << rows.error().chain();
        if (rows) {
            for (const auto& row : *rows) out[row.src] = row;
        }
        return out;
    }
};

struct Child {
    std::string task;
    std::string name_limit;  // NAME_LIMIT_ENV's value, empty for none
    bool output_on_other_disk = false;
};

// Runs Process Now in a process of its own; returns its exit status, or nullopt when it had not
// ended after a deadline that only a run that never ends misses.
std::optional<int> process_now_in_child(const Places& places, const Child& child) {
    const auto log = places.root / "child.out";
    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::setenv("QUILL_MAT_DATA_DIR", places.data.path().c_str(), 1);
        ::setenv(TASK_ENV, child.task.c_str(), 1);
        ::setenv(calls::NAME_LIMIT_ENV, child.name_limit.c_str(), 1);
        if (child.output_on_other_disk) {
            if (::unshare(CLONE_NEWNS) != 0) ::_exit(NO_PRIVATE_MOUNTS);
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(NO_PRIVATE_MOUNTS);
            if (::mount("tmpfs", places.output.c_str(), "tmpfs", 0, "size=32m") != 0) ::_exit(NO_PRIVATE_MOUNTS);
            ::setenv(OTHER_DISK_ENV, places.output.c_str(), 1);
            ::setenv(LISTING_ENV, (places.root / "outputs.txt").c_str(), 1);
        }
        ::execl("/proc/self/exe", "child", "--gtest_filter=DiskCallsChild.ProcessNow", nullptr);
        ::_exit(127);
    }
    int status = 0;
    const bool ended = testsupport::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 200s);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return std::nullopt;
    }
    return status;
}

void expect_child_passed(const Places& places, const std::optional<int>& status) {
    ASSERT_TRUE(status.has_value()) << "Process Now never ended";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "status " << *status << ":\n" << testsupport::read_file(places.root / "child.out");
}

// A stem that gives the two-save script's thumbnail a name of `longest` bytes.
std::string stem_for(std::size_t index, std::size_t longest) {
    const std::size_t stem_bytes = longest - std::string_view("-scaled.webp").size();
    std::string stem = fmt::format("{:02}-", index);
    stem.append(stem_bytes - stem.size(), 'a');
    return stem;
}

void expect_no_temporary_files(const Places& places) {
    for (const auto& dir : {places.watch, places.output}) {
        for (const auto& name : testsupport::tree(dir)) EXPECT_FALSE(engine::is_temp_file(name)) << "left behind: " << name;
    }
}

// FAT and exFAT, on every memory card, are reported as taking names of 1,530 bytes and store 255
// characters: every output name up to 255 is made there as on any disk.
TEST(DiskCalls, ProcessNowMakesEveryNameThatFitsADiskThatReportsMoreThanItTakes) {
    Places places;
    places.make_task("long", TWO_SAVES_SCRIPT);
    const std::vector<std::size_t> lengths{200, 214, 215, 216, 231, 243, 254, 255, 256};
    testsupport::write_jpeg(places.root / "picture.jpg", 400, 300);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        fs::copy_file(places.root / "picture.jpg", places.watch / (stem_for(i, lengths[i]) + ".jpg"));
    }

    expect_child_passed(places, process_now_in_child(places, {"long", "255:1530"}));

    auto rows = places.rows_by_source();
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const auto stem = stem_for(i, lengths[i]);
        SCOPED_TRACE(fmt::format("thumbnail name of {} bytes", lengths[i]));
        const auto row = rows.find((places.watch / (stem + ".jpg")).string());
        ASSERT_NE(row, rows.end());
        if (lengths[i] <= 255) {
            EXPECT_EQ(row->second.status, "ok") << row->second.error;
            EXPECT_TRUE(fs::exists(places.output / "small" / (stem + ".webp")));
            EXPECT_TRUE(fs::exists(places.output / "thumb" / (stem + "-scaled.webp")));
        } else {
            EXPECT_EQ(row->second.status, "fail");
            EXPECT_NE(row->second.error.find(stem + "-scaled.webp: File name too long"), std::string::npos)
                << row->second.error;
        }
    }
    expect_no_temporary_files(places);
}

// A disk whose names are shorter than the part of a private name that says whose it is: the
// file fails, naming itself, instead of the run asking for ever.
TEST(DiskCalls, ProcessNowEndsWhereNoPrivateNameFitsTheDisk) {
    Places places;
    places.make_task("short", ONE_SAVE_SCRIPT);
    testsupport::write_jpeg(places.watch / "a.jpg", 64, 48);

    expect_child_passed(places, process_now_in_child(places, {"short", "30:30"}));

    auto rows = places.rows_by_source();
    const auto row = rows.find((places.watch / "a.jpg").string());
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->second.status, "fail");
    EXPECT_NE(row->second.error.find("/a.webp: File name too long"), std::string::npos) << row->second.error;
    EXPECT_TRUE(fs::exists(places.watch / "_quillmat_failed" / "a.jpg"));
    expect_no_temporary_files(places);
}

// With the output folder on another disk an output is copied there from the picture's own folder:
// a name too long for it is named in the error as it is where one disk holds both.
TEST(DiskCalls, AnOutputCopiedToAnotherDiskNamesTheNameItCouldNotMake) {
    Places places;
    places.make_task("across", ONE_SAVE_SCRIPT);
    const std::vector<std::size_t> lengths{231, 255, 256};
    const auto stem = [](std::size_t i, std::size_t longest) {
        return fmt::format("{:02}-", i) + std::string(longest - 3 - std::string_view(".webp").size(), 'a');
    };
    testsupport::write_jpeg(places.root / "picture.jpg", 64, 48);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        fs::copy_file(places.root / "picture.jpg", places.watch / (stem(i, lengths[i]) + ".jpg"));
    }

    const auto status = process_now_in_child(places, {"across", "", true});
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == NO_PRIVATE_MOUNTS) {
        GTEST_SKIP() << "no private mount namespace with a tmpfs here";
    }
    expect_child_passed(places, status);

    const auto listing = testsupport::read_file(places.root / "outputs.txt");
    auto rows = places.rows_by_source();
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const auto name = stem(i, lengths[i]) + ".webp";
        SCOPED_TRACE(fmt::format("output name of {} bytes", name.size()));
        const auto row = rows.find((places.watch / (stem(i, lengths[i]) + ".jpg")).string());
        ASSERT_NE(row, rows.end());
        if (name.size() <= 255) {
            EXPECT_EQ(row->second.status, "ok") << row->second.error;
            EXPECT_NE(listing.find(name + "\n"), std::string::npos) << listing;
        } else {
            EXPECT_EQ(row->second.status, "fail");
            EXPECT_NE(row->second.error.find((places.output / name).string() + ": File name too long"), std::string::npos)
                << row->second.error;
        }
    }
    EXPECT_EQ(listing.find(".quillmat-tmp"), std::string::npos) << listing;
}

// A power cut must not leave an "ok" row beside an output whose data or name never reached the
// disk: every output's data is synced before it takes its final name, and its folder after, both
// before the row that says the file is done.
TEST(DiskCalls, EveryOutputIsOnTheDiskBeforeItsRow) {
    Places places;
    places.make_task("one", ONE_SAVE_SCRIPT);
    places.make_task("two", TWO_SAVES_SCRIPT);
    for (const auto* name : {"p1.jpg", "p2.jpg", "p3.jpg", "p4.jpg"}) testsupport::write_jpeg(places.watch / name, 64, 48);
    testsupport::ScopedEnv env("QUILL_MAT_DATA_DIR", places.data.path().c_str());

    calls::Journal journal;
    auto count = engine::run_task_now_blocking("one");
    ASSERT_TRUE(count.ok()) << count.error().chain();
    EXPECT_EQ(*count, 4u);
    testsupport::write_jpeg(places.watch / "p5.jpg", 400, 300);
    count = engine::run_task_now_blocking("two");
    ASSERT_TRUE(count.ok()) << count.error().chain();
    EXPECT_EQ(*count, 1u);
    const auto seen = journal.calls();

    const std::string output = fs::canonical(places.output).string();
    std::size_t outputs = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const auto& placed = seen[i];
        if (placed.kind != calls::Kind::rename || !placed.path.starts_with(output + "/")) continue;
        ++outputs;
        SCOPED_TRACE(placed.path);
        const auto row = std::find_if(seen.begin() + static_cast<long>(i), seen.end(),
                                      [](const calls::Call& c) { return c.kind == calls::Kind::row; });
        ASSERT_NE(row, seen.end()) << "no row after the output took its name";
        const auto data_synced = std::find_if(seen.begin(), seen.begin() + static_cast<long>(i), [&](const calls::Call& c) {
            return c.kind == calls::Kind::data_sync && c.path == placed.from;
        });
        EXPECT_NE(data_synced, seen.begin() + static_cast<long>(i)) << "its data was not synced before the rename";
        const auto folder = fs::path(placed.path).parent_path().string();
        const auto folder_synced = std::find_if(seen.begin() + static_cast<long>(i), row, [&](const calls::Call& c) {
            return c.kind == calls::Kind::folder_sync && c.path == folder;
        });
        EXPECT_NE(folder_synced, row) << "its folder was not synced between the rename and the row";
    }
    EXPECT_EQ(outputs, 6u);
    EXPECT_EQ(testsupport::tree(places.output).size(), 6u);
}

const char* const DATED_SCRIPT = R"(
function on_file(file)
  if file.ext ~= "jpg" then return nil end
  return { { op = "convert", format = "webp", quality = 80 }, { op = "save", dir = "2024/05" } }
end
)";

// Every folder below `root`, as the journal names them.
std::set<std::string> folders_below(const fs::path& root) {
    std::set<std::string> out;
    const auto real = fs::canonical(root);
    for (const auto& entry : fs::recursive_directory_iterator(real)) {
        if (entry.is_directory()) out.insert(entry.path().string());
    }
    return out;
}

// A folder's name lives in the folder that holds it (on FAT and exFAT nowhere else): a folder a
// run makes is on the disk only once its parent is synced, and that must come before the row that
// says the file is done. A file that makes no folder syncs no more than its own output's folder.
TEST(DiskCalls, EveryFolderARunMakesIsOnTheDiskBeforeItsRow) {
    Places places;
    fs::remove(places.output);
    places.make_task("dated", DATED_SCRIPT);
    testsupport::write_jpeg(places.watch / "p1.jpg", 64, 48);
    testsupport::ScopedEnv env("QUILL_MAT_DATA_DIR", places.data.path().c_str());
    const auto before = folders_below(places.root.path());

    std::vector<calls::Call> seen;
    {
        calls::Journal journal;
        auto count = engine::run_task_now_blocking("dated");
        ASSERT_TRUE(count.ok()) << count.error().chain();
        ASSERT_EQ(*count, 1u);
        seen = journal.calls();
    }
    const auto row = std::find_if(seen.begin(), seen.end(), [](const calls::Call& c) { return c.kind == calls::Kind::row; });
    ASSERT_NE(row, seen.end());
    EXPECT_NE(row->path.find("'ok'"), std::string::npos) << row->path;
    std::vector<std::string> made;
    for (const auto& folder : folders_below(places.root.path())) {
        if (!before.contains(folder)) made.push_back(folder);
    }
    const std::string root = fs::canonical(places.root.path()).string();
    EXPECT_EQ(made, (std::vector<std::string>{root + "/out", root + "/out/2024", root + "/out/2024/05",
                                              root + "/watch/_originals"}));
    for (const auto& folder : made) {
        SCOPED_TRACE(folder);
        const auto made_at = std::find_if(seen.begin(), row, [&](const calls::Call& c) {
            return c.kind == calls::Kind::folder_made && c.path == folder;
        });
        const auto parent = fs::path(folder).parent_path().string();
        const auto synced = std::find_if(made_at == row ? seen.begin() : made_at, row, [&](const calls::Call& c) {
            return c.kind == calls::Kind::folder_sync && c.path == parent;
        });
        EXPECT_NE(made_at, row) << "made by a call the journal does not see";
        EXPECT_NE(synced, row) << "the folder holding its name was not synced between its making and the row";
    }

    testsupport::write_jpeg(places.watch / "p2.jpg", 64, 48);
    calls::Journal journal;
    auto count = engine::run_task_now_blocking("dated");
    ASSERT_TRUE(count.ok()) << count.error().chain();
    ASSERT_EQ(*count, 1u);
    std::vector<std::string> folder_syncs;
    for (const auto& call : journal.calls()) {
        if (call.kind == calls::Kind::folder_sync && call.path.starts_with(root + "/")) folder_syncs.push_back(call.path);
    }
    EXPECT_EQ(folder_syncs, std::vector<std::string>{root + "/out/2024/05"});
}

// A disk that refuses to keep what it was given (a card pulled out, a failing disk): the file
// fails, and its row names the output the disk would not keep, by the name it was to have, or the
// folder it would not keep; never a private name that is gone by then.
TEST(DiskCalls, ASyncTheDiskRefusesIsNamedByTheOutputItWasFor) {
    struct Case {
        const char* what;
        const char* script;
        calls::Kind refused;
        const char* refused_below;  // below the test's folder
        const char* named;  // below the output folder
    };
    const Case cases[] = {
        {"a converted picture placed", ONE_SAVE_SCRIPT, calls::Kind::data_sync, "", "p.webp"},
        {"the picture copied as it is", "function on_file(f) return { { op = 'save' } } end", calls::Kind::data_sync,
         "", "p.jpg"},
        {"the folder of an output", TWO_SAVES_SCRIPT, calls::Kind::folder_sync, "out", "small"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Places places;
        places.make_task("t", c.script);
        testsupport::write_jpeg(places.watch / "p.jpg", 400, 300);
        testsupport::ScopedEnv env("QUILL_MAT_DATA_DIR", places.data.path().c_str());
        {
            calls::RefuseSyncs refuse(c.refused, (fs::canonical(places.root.path()) / c.refused_below).string());
            auto count = engine::run_task_now_blocking("t");
            ASSERT_TRUE(count.ok()) << count.error().chain();
        }
        auto rows = places.rows_by_source();
        const auto row = rows.find((places.watch / "p.jpg").string());
        ASSERT_NE(row, rows.end());
        EXPECT_EQ(row->second.status, "fail");
        const auto named = fmt::format("Failed to write {} to the disk: Input/output error", (places.output / c.named).string());
        EXPECT_NE(row->second.error.find(named), std::string::npos) << row->second.error;
        EXPECT_EQ(row->second.error.find(".quillmat-tmp"), std::string::npos) << row->second.error;
        EXPECT_TRUE(fs::exists(places.watch / "_quillmat_failed" / "p.jpg"));
        expect_no_temporary_files(places);
    }
}

}  // namespace
