// What the next start makes of the steps a process recorded for a file before it died.
#include "core/process/file_steps.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <memory>

#include "core/base/disk_reserve.h"
#include "core/base/logging.h"
#include "tests/support/full_disk_vfs.h"
#include "tests/support/processing_fixtures.h"
#include "tests/support/step_records.h"

namespace fs = std::filesystem;
namespace file_steps = quillmat::file_steps;
namespace fileops = quillmat::fileops;
namespace history = quillmat::history;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

fileops::FileId id_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return {st.st_dev, st.st_ino};
}

struct Layout {
    fs::path root;
    quillmat::tasks::Task task;
    fs::path source;
    fs::path output;
};

// Runs `steps` in a child process that then ends without finishing the file, as a killed one does.
void in_dead_process(const Layout& l, const std::function<void(history::HistoryDb&, file_steps::FileSteps&)>& steps) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto db = history::open(l.root / "history.db");
        if (!db) ::_exit(1);
        file_steps::FileSteps record(*db, l.task, l.source, 6, std::nullopt);
        steps(*db, record);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

fileops::FilePin pin_of(const fs::path& p) {
    const auto pin = fileops::pin_of(p);
    EXPECT_TRUE(pin) << p;
    return pin.value_or(fileops::FilePin{});
}

// `file`, complete, is about to take its name (`as`: under another one now).
void placing(file_steps::FileSteps& steps, const fs::path& file, const std::string& as = "") {
    auto folder = fileops::open_below(file.parent_path(), "", false);
    ASSERT_TRUE(folder) << folder.error().chain();
    steps.placing(*folder, as.empty() ? file.filename().string() : as, pin_of(file));
}

// One attempt placed the output and carried out the rest of the script.
void placed_output(history::HistoryDb&, file_steps::FileSteps& steps, const Layout& l) {
    steps.attempt();
    placing(steps, l.output);
    steps.ended();
}

// An empty file holds the output's name, made by a claim that is recorded.
void hold_name(file_steps::FileSteps& steps, const Layout& l) {
    write_file(l.output, "");
    auto folder = fileops::open_below(l.output.parent_path(), "", false);
    ASSERT_TRUE(folder) << folder.error().chain();
    steps.holding(*folder, l.output.filename().string(), pin_of(l.output));
}

// An attempt began and its output, about to take its final name, is still under the temporary one.
void output_under_temporary(file_steps::FileSteps& steps, const Layout& l, const std::string& temp) {
    steps.attempt();
    fs::rename(l.output, l.output.parent_path() / temp);
    placing(steps, l.output.parent_path() / temp, l.output.filename().string());
}

// The first attempt placed the output and failed; the second placed another.
void two_attempts(file_steps::FileSteps& steps, const Layout& l, bool second_ended) {
    steps.attempt();
    placing(steps, l.output);
    steps.attempt();
    write_file(l.output.parent_path() / "a-1.webp", "again");
    placing(steps, l.output.parent_path() / "a-1.webp", "a.webp");
    if (second_ended) steps.ended();
}

// The output took its final name, and before the record said the run ended, another hand moved
// the source into the archive under `as`: a run of another task watching the folder, or the user.
void placed_then_archived_by_another(file_steps::FileSteps& steps, const Layout& l, const std::string& as) {
    steps.attempt();
    placing(steps, l.output);
    fs::create_directories(l.task.watch / "_originals");
    fs::rename(l.source, l.task.watch / "_originals" / as);
}

TEST(FileSteps, TheNextStartFinishesWhatADeadProcessLeft) {
    struct Case {
        std::string name;
        std::function<void(history::HistoryDb&, file_steps::FileSteps&, const Layout&)> died_after;
        bool archived;  // w/_originals/a.jpg is there afterwards
        std::string row;  // status of the one row expected, or empty for none
        std::string result;  // the ok row's, below the root
        std::vector<std::string> outputs;  // what the output folder holds afterwards
        bool source_taken_away = false;  // by someone else, while the file was being worked on
        bool source_changed = false;  // written since, or another file put in its place
    };
    const std::string temp = "a.webp.x.quillmat-tmp";
    const std::vector<Case> cases = {
        {"OperationsEndedSourceNotArchived", placed_output, true, "ok", "o/a.webp", {"a.webp"}},
        // The output took its name, the rest of the script was still to come.
        {"OperationsNotEnded",
         [](history::HistoryDb&, file_steps::FileSteps& steps, const Layout& l) {
             steps.attempt();
             placing(steps, l.output);
         },
         false, "", "", {}},
        {"OutputStillUnderItsTemporaryName",
         [&](history::HistoryDb&, file_steps::FileSteps& steps, const Layout& l) {
             output_under_temporary(steps, l, temp);
         },
         false, "", "", {temp}},
        // A claim by hard link cut short: the temporary name comes first in the folder.
        {"OutputUnderItsTemporaryAndItsFinalName",
         [&](history::HistoryDb&, file_steps::FileSteps& steps, const Layout& l) {
             steps.attempt();
             fs::remove(l.output);
             write_file(l.output.parent_path() / temp, "out");
             fs::create_hard_link(l.output.parent_path() / temp, l.output);
             placing(steps, l.output);
         },
         false, "", "", {temp}},
        {"TwoOutputsEnded",
         [](history::HistoryDb&, file_steps::FileSteps& steps, const Layout& l) {
             steps.attempt();
             placing(steps, l.output);
             write_file(l.output.parent_path() / "b" / "a.webp", "second");
             placing(steps, l.output.parent_path() / "b" / "a.webp");
             steps.ended();
         },
         true, "ok", "o/b/a.webp", {"a.webp", "b/a.webp"}},
        // What a failed attempt placed is not the result of the one that ended after it, nor does
        // it make the file done when the second did not end.
        {"SecondAttemptEnded", [](auto&, auto& steps, const Layout& l) { two_attempts(steps, l, true); }, true, "ok",
         "o/a-1.webp", {"a-1.webp", "a.webp"}},
        {"FirstAttemptFailedSecondNotEnded", [](auto&, auto& steps, const Layout& l) { two_attempts(steps, l, false); },
         false, "", "", {}},
        // An empty file the claim made holds the name; the output is still under its temporary one.
        {"PlaceholderHoldsTheName",
         [&](history::HistoryDb&, file_steps::FileSteps& steps, const Layout& l) {
             output_under_temporary(steps, l, temp);
             hold_name(steps, l);
         },
         false, "", "", {temp}},
        // Since the claim, another writer wrote into the placeholder, or put its own file there.
        {"PlaceholderWrittenSince",
         [&](history::HistoryDb&, file_steps::FileSteps& steps, const Layout& l) {
             steps.attempt();
             hold_name(steps, l);
             std::ofstream(l.output) << "theirs";
         },
         false, "", "", {"a.webp"}},
        {"PlaceholderReplacedSince",
         [&](history::HistoryDb&, file_steps::FileSteps& steps, const Layout& l) {
             steps.attempt();
             hold_name(steps, l);
             write_file(l.output.parent_path() / "theirs", "");
             fs::rename(l.output.parent_path() / "theirs", l.output);
         },
         false, "", "", {"a.webp"}},
        {"ArchivedAndRecordedBeforeTheRecordWent",
         [](history::HistoryDb& db, file_steps::FileSteps& steps, const Layout& l) {
             placed_output(db, steps, l);
             fs::create_directories(l.task.watch / "_originals");
             fs::rename(l.source, l.task.watch / "_originals" / "a.jpg");
             history::insert(l.task, db, l.source.string(), l.output.string(), 6, 3, "ok", "");
         },
         true, "ok", "o/a.webp", {"a.webp"}},
        {"QuarantineMoved",
         [](history::HistoryDb&, file_steps::FileSteps& steps, const Layout& l) {
             steps.quarantining("broken");
             fs::create_directories(l.task.watch / "_quillmat_failed");
             fs::rename(l.source, l.task.watch / "_quillmat_failed" / "a.jpg");
         },
         false, "fail", "", {"a.webp"}},
        // Half done when the user took the source away: nothing says the file was done, and the
        // half it made goes.
        {"OperationsNotEndedSourceTakenAway",
         [](history::HistoryDb&, file_steps::FileSteps& steps, const Layout& l) {
             steps.attempt();
             placing(steps, l.output);
             fs::remove(l.source);
         },
         false, "", "", {}, true},
        // Half done when the source was written again: the half goes, the file goes through anew.
        {"OperationsNotEndedSourceWrittenSince",
         [](history::HistoryDb&, file_steps::FileSteps& steps, const Layout& l) {
             steps.attempt();
             placing(steps, l.output);
             std::ofstream(l.source) << "retagged source";
         },
         false, "", "", {}, false, true},
        {"QuarantineNotYetMovedSourceWrittenSince",
         [](history::HistoryDb&, file_steps::FileSteps& steps, const Layout& l) {
             steps.quarantining("broken");
             std::ofstream(l.source) << "retagged source";
         },
         false, "", "", {"a.webp"}, false, true},
        // The quarantine took the source, and a new file of the same name arrived.
        {"QuarantineMovedAndANewFileArrived",
         [](history::HistoryDb&, file_steps::FileSteps& steps, const Layout& l) {
             steps.quarantining("broken");
             fs::create_directories(l.task.watch / "_quillmat_failed");
             fs::rename(l.source, l.task.watch / "_quillmat_failed" / "a.jpg");
             write_file(l.source, "a new picture");
         },
         false, "fail", "", {"a.webp"}, false, true},
        {"QuarantineNotYetMoved",
         [](history::HistoryDb&, file_steps::FileSteps& steps, const Layout&) { steps.quarantining("broken"); }, false,
         "", "", {"a.webp"}},
        // The output's id is carried by a file this program never wrote: its number was given
        // again, or the folder's file system numbers its files afresh at every mount.
        {"OutputsIdNowAnotherFiles",
         [](history::HistoryDb&, file_steps::FileSteps& steps, const Layout& l) {
             steps.attempt();
             placing(steps, l.output);
             std::ofstream(l.output) << "the user's own picture";
         },
         false, "", "", {"a.webp"}},
        // Of the same size, too: its time alone tells it from the output.
        {"OutputsIdNowAnotherFileOfTheSameSize",
         [](history::HistoryDb&, file_steps::FileSteps& steps, const Layout& l) {
             steps.attempt();
             placing(steps, l.output);
             const auto pinned = pin_of(l.output);
             std::ofstream(l.output) << "own";
             const timespec times[2] = {{0, UTIME_OMIT}, {pinned.mtime_ns / 1'000'000'000 + 1, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, l.output.c_str(), times, 0), 0);
             ASSERT_EQ(pin_of(l.output).size, pinned.size);
         },
         false, "", "", {"a.webp"}},
        // The same for the source: the file under its name is not the one the run started on. The
        // run that ended keeps its row, and that file goes through as a new one.
        {"SourcesIdNowAnotherFiles",
         [](history::HistoryDb& db, file_steps::FileSteps& steps, const Layout& l) {
             placed_output(db, steps, l);
             std::ofstream(l.source) << "another picture";
         },
         false, "ok", "o/a.webp", {"a.webp"}, false, true},
        // The source in the archive carries the pin the record has, yet the record does not say
        // its run ended: a run archives only after that, so another hand put it there, and the
        // half goes as it does for a source taken anywhere else. The archived file stays.
        {"OperationsNotEndedSourceArchivedByAnother",
         [](history::HistoryDb&, file_steps::FileSteps& steps, const Layout& l) {
             placed_then_archived_by_another(steps, l, "a.jpg");
         },
         true, "", "", {}, true},
        // Another picture of the name was archived before, so this one took a numbered name.
        {"OperationsNotEndedSourceArchivedByAnotherUnderANumberedName",
         [](history::HistoryDb&, file_steps::FileSteps& steps, const Layout& l) {
             write_file(l.task.watch / "_originals/a.jpg", "an older picture");
             placed_then_archived_by_another(steps, l, "a-1.jpg");
         },
         true, "", "", {}, true},
        {"OperationsNotEndedSourceArchivedByAnotherAndANewFileArrived",
         [](history::HistoryDb&, file_steps::FileSteps& steps, const Layout& l) {
             placed_then_archived_by_another(steps, l, "a.jpg");
             write_file(l.source, "a new picture");
         },
         true, "", "", {}, false, true},
        // The archive holds a copy of the source, bytes and time alike, but not the file the run
        // started on, which was taken away half done.
        {"OperationsNotEndedACopyOfTheSourceInTheArchive",
         [](history::HistoryDb&, file_steps::FileSteps& steps, const Layout& l) {
             steps.attempt();
             placing(steps, l.output);
             fs::create_directories(l.task.watch / "_originals");
             const auto copy = l.task.watch / "_originals/a.jpg";
             fs::copy_file(l.source, copy);
             const auto pinned = pin_of(l.source);
             const timespec times[2] = {{0, UTIME_OMIT},
                                        {pinned.mtime_ns / 1'000'000'000, pinned.mtime_ns % 1'000'000'000}};
             ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
             fs::remove(l.source);
         },
         true, "", "", {}, true},
        // The same for a record that pins its source by id alone, as earlier versions did.
        {"EarlierVersionsRecordNotEndedSourceArchived",
         [](history::HistoryDb& db, file_steps::FileSteps& steps, const Layout& l) {
             placed_then_archived_by_another(steps, l, "a.jpg");
             auto locked = db.lock();
             ASSERT_EQ(sqlite3_exec(locked.conn, "UPDATE file_steps SET src_size = NULL, src_mtime = NULL", nullptr,
                                    nullptr, nullptr),
                       SQLITE_OK);
         },
         true, "", "", {}},
    };
    TempDir data;
    quillmat::logging::init(data.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const Layout l{root.path(), testsupport::make_task(root / "w", root / "o", "t"), root / "w/a.jpg",
                       root / "o/a.webp"};
        write_file(l.source, "source");
        write_file(l.output, "out");
        in_dead_process(l, [&](history::HistoryDb& db, file_steps::FileSteps& steps) { c.died_after(db, steps, l); });

        auto db = history::open(root / "history.db");
        ASSERT_TRUE(db.ok());
        const auto recovered = file_steps::finish_interrupted(*db);
        EXPECT_EQ(recovered.finished, 1u);
        // A source left where it was with nothing recorded for it is handed back, to go through
        // again, and so is a file at its place that is not the one the run started on.
        const bool again = fs::exists(l.source) && (c.source_changed || (!c.archived && c.row.empty()));
        ASSERT_EQ(recovered.again.size(), again ? 1u : 0u);
        if (again) {
            EXPECT_EQ(recovered.again[0].source, l.source);
            EXPECT_EQ(recovered.again[0].task, "t");
            EXPECT_EQ(recovered.again[0].watch, l.task.watch);
            EXPECT_EQ(recovered.again[0].changed, c.source_changed);
        }
        EXPECT_EQ(fs::exists(root / "w/_originals/a.jpg"), c.archived);
        EXPECT_EQ(fs::exists(l.source), c.source_changed || !(c.archived || c.row == "fail" || c.source_taken_away));
        EXPECT_EQ(testsupport::tree(root / "o"), c.outputs);
        auto rows = history::list_all(*db, 10);
        ASSERT_TRUE(rows.ok());
        if (c.row.empty()) {
            EXPECT_TRUE(rows->empty());
        } else {
            ASSERT_EQ(rows->size(), 1u);
            EXPECT_EQ((*rows)[0].status, c.row);
            EXPECT_EQ((*rows)[0].src, l.source.string());
            EXPECT_EQ((*rows)[0].result, c.row == "ok" ? (root / c.result).string() : "");
            EXPECT_EQ((*rows)[0].error, c.row == "ok" ? "" : "broken");
        }
        // Finished once: a second start finds nothing.
        EXPECT_EQ(file_steps::finish_interrupted(*db).finished, 0u);
    }
}

// Whether the end of a run is on record decides whether its source may go into the archive. A
// refused write is no end, and neither is one with no record to carry it after a step could not
// be noted: an output may be out there that the record does not know. With nothing noted, there
// is nothing to undo, and the end needs no record.
TEST(FileSteps, EndedSaysWhetherTheEndIsOnRecord) {
    testsupport::FullDisk::install();  // before any connection of this test opens
    TempDir data;
    quillmat::logging::init(data.path());
    enum class Full { never, at_the_end, at_the_end_but_for_the_room_kept, at_the_output };
    struct Case {
        std::string name;
        bool placed;
        Full full;
        bool on_record;
        std::vector<std::int64_t> records;  // the `ended` of each record afterwards
    };
    const std::vector<Case> cases = {
        {"Written", true, Full::never, true, {1}},
        {"Refused", true, Full::at_the_end, false, {0}},
        {"RefusedUntilTheRoomKeptIsGivenBack", true, Full::at_the_end_but_for_the_room_kept, true, {1}},
        {"NoRecordAfterTheOutputCouldNotBeNoted", true, Full::at_the_output, false, {}},
        {"NothingNoted", false, Full::never, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const Layout l{root.path(), testsupport::make_task(root / "w", root / "o", "t"), root / "w/a.jpg",
                       root / "o/a.webp"};
        write_file(l.source, "source");
        write_file(l.output, "out");
        const auto reserve = std::make_shared<quillmat::DiskReserve>(root / "space.reserve", 1 << 20);
        auto db = history::open(root / "history.db", reserve);
        ASSERT_TRUE(db.ok());
        file_steps::FileSteps steps(*db, l.task, l.source, 6, std::nullopt);
        steps.attempt();
        if (c.full == Full::at_the_output) testsupport::FullDisk::refuse(SQLITE_FULL);
        if (c.placed) placing(steps, l.output);
        testsupport::FullDisk::writable();
        if (c.full == Full::at_the_end) testsupport::FullDisk::refuse(SQLITE_FULL);
        if (c.full == Full::at_the_end_but_for_the_room_kept) {
            testsupport::FullDisk::refuse_until_empty(reserve->file(), SQLITE_FULL);
        }
        const bool on_record = steps.ended();
        testsupport::FullDisk::writable();
        EXPECT_EQ(on_record, c.on_record);
        EXPECT_EQ(testsupport::step_records(root.path()).value_or(std::vector<std::int64_t>{}), c.records);
        steps.finished();
    }
}

// A process that still runs (here: this one) is in the middle of the file: its record is its own.
TEST(FileSteps, RecordsOfRunningProcessesAreLeftAlone) {
    TempDir data;
    quillmat::logging::init(data.path());
    TempDir root;
    const Layout l{root.path(), testsupport::make_task(root / "w", root / "o", "t"), root / "w/a.jpg", root / "o/a.webp"};
    write_file(l.source, "source");
    write_file(l.output, "out");
    auto db = history::open(root / "history.db");
    ASSERT_TRUE(db.ok());
    file_steps::FileSteps steps(*db, l.task, l.source, 6, std::nullopt);
    placed_output(*db, steps, l);

    EXPECT_EQ(file_steps::finish_interrupted(*db).finished, 0u);
    EXPECT_TRUE(file_steps::in_hand(*db, l.source));
    EXPECT_FALSE(file_steps::in_hand(*db, root / "w/b.jpg"));
    // Another file has taken the name since: the record is not about it.
    write_file(root / "w/new.jpg", "another");
    fs::rename(root / "w/new.jpg", l.source);
    EXPECT_FALSE(file_steps::in_hand(*db, l.source));
    EXPECT_TRUE(fs::exists(l.source));
    auto rows = history::list_all(*db, 10);
    ASSERT_TRUE(rows.ok());
    EXPECT_TRUE(rows->empty());
    steps.finished();
}

}  // namespace

namespace {

std::string read_line(const fs::path& p) {
    std::string line;
    std::getline(std::ifstream(p), line);
    return line;
}

int set_owner(history::HistoryDb& db, const std::string& owner) {
    auto locked = db.lock();
    const auto sql = "UPDATE file_steps SET owner = '" + owner + "'";
    EXPECT_EQ(sqlite3_exec(locked.conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    return sqlite3_changes(locked.conn);
}

std::string owner_of_record(history::HistoryDb& db) {
    std::string owner;
    auto locked = db.lock();
    sqlite3_exec(
        locked.conn, "SELECT owner FROM file_steps",
        [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) = values[0];
            return 0;
        },
        &owner, nullptr);
    return owner;
}

}  // namespace

// A record names its owner by machine, boot, process id and start time. After a reboot another
// process may carry the id and start time of the dead owner; the boot tells them apart. Records
// written before the boot was part of the owner are still judged by process and start time.
TEST(FileSteps, AnOwnerOfAnEarlierBootIsGone) {
    TempDir data;
    quillmat::logging::init(data.path());
    const std::string boot = read_line("/proc/sys/kernel/random/boot_id");
    ASSERT_FALSE(boot.empty());
    const std::string other_boot = boot.starts_with('f') ? "e" + boot.substr(1) : "f" + boot.substr(1);
    const std::string machine(fileops::machine_tag());
    const std::string pid = std::to_string(::getpid());
    struct Case {
        std::string name;
        std::function<std::string(const std::string& start)> owner;
        bool gone;
    };
    const std::vector<Case> cases = {
        {"ThisBootAndRunning", [&](const std::string& start) { return machine + ":" + boot + ":" + pid + ":" + start; },
         false},
        {"EarlierBoot", [&](const std::string& start) { return machine + ":" + other_boot + ":" + pid + ":" + start; },
         true},
        {"OlderRecordOfARunningProcess", [&](const std::string& start) { return machine + ":" + pid + ":" + start; },
         false},
        {"OlderRecordOfAGoneProcess", [&](const std::string& start) { return machine + ":" + pid + ":" + start + "0"; },
         true},
        {"AnotherMachine",
         [&](const std::string& start) { return "0000000000zz:" + other_boot + ":" + pid + ":" + start + "0"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const Layout l{root.path(), testsupport::make_task(root / "w", root / "o", "t"), root / "w/a.jpg",
                       root / "o/a.webp"};
        write_file(l.source, "source");
        write_file(l.output, "out");
        auto db = history::open(root / "history.db");
        ASSERT_TRUE(db.ok());
        file_steps::FileSteps steps(*db, l.task, l.source, 6, std::nullopt);
        placing(steps, l.output);
        const std::string mine = owner_of_record(*db);
        const std::string start = mine.substr(mine.rfind(':') + 1);
        ASSERT_EQ(mine, machine + ":" + boot + ":" + pid + ":" + start);
        ASSERT_EQ(set_owner(*db, c.owner(start)), 1);
        EXPECT_EQ(file_steps::finish_interrupted(*db).finished, c.gone ? 1u : 0u);
        steps.finished();
    }
}

// A record an earlier version left: no end of the operations, only the newest output, and an
// owner without the boot. Its file goes through again when its source is still there; a source
// that has left was archived after its operations ended, and the output is its result. The
// columns later versions added are written at the first start, which may meet a disk full but for
// the room kept on it.
TEST(FileSteps, RecordsOfThePreviousVersionAreFinished) {
    testsupport::FullDisk::install();  // before any connection opens
    TempDir data;
    quillmat::logging::init(data.path());
    struct Case {
        bool archived;
        bool full;
    };
    for (const auto [archived, full] : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(archived ? "source archived" : "source in place");
        SCOPED_TRACE(full ? "disk full but for the room kept" : "room on the disk");
        TempDir root;
        const Layout l{root.path(), testsupport::make_task(root / "w", root / "o", "t"), root / "w/a.jpg",
                       root / "o/a.webp"};
        write_file(l.source, "source");
        write_file(l.output, "out");
        const auto src = id_of(l.source);
        const auto out = id_of(l.output);
        if (archived) {
            fs::create_directories(root / "w/_originals");
            fs::rename(l.source, root / "w/_originals/a.jpg");
        }
        const auto reserve = std::make_shared<quillmat::DiskReserve>(root / "space.reserve", 1 << 20);
        auto db = history::open(root / "history.db", reserve);
        ASSERT_TRUE(db.ok());
        {
            auto locked = db->lock();
            const auto sql = fmt::format(
                "CREATE TABLE file_steps (id INTEGER PRIMARY KEY, owner TEXT NOT NULL, task TEXT NOT NULL,"
                " watch BLOB NOT NULL, src BLOB NOT NULL, src_dev INTEGER NOT NULL, src_ino INTEGER NOT NULL,"
                " orig_bytes INTEGER NOT NULL, after_id INTEGER NOT NULL, placing_dir BLOB, placing_dev INTEGER,"
                " placing_ino INTEGER, result BLOB, result_bytes INTEGER NOT NULL DEFAULT 0, error TEXT,"
                " listed_dev INTEGER, listed_ino INTEGER);"
                "INSERT INTO file_steps (owner, task, watch, src, src_dev, src_ino, orig_bytes, after_id, placing_dir,"
                " placing_dev, placing_ino) VALUES ('{}:1:never', 't', '{}', '{}', {}, {}, 6, 0, '{}', {}, {});",
                fileops::machine_tag(), l.task.watch.string(), l.source.string(), src.dev, src.ino,
                l.output.parent_path().string(), out.dev, out.ino);
            ASSERT_EQ(sqlite3_exec(locked.conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        }
        if (full) testsupport::FullDisk::refuse_until_empty(reserve->file(), SQLITE_FULL);
        const auto recovered = file_steps::finish_interrupted(*db);
        testsupport::FullDisk::writable();
        EXPECT_EQ(reserve->held(), !full);
        EXPECT_EQ(recovered.finished, 1u);
        // Known by its id alone, which another file may carry by now, the output is never removed.
        EXPECT_TRUE(fs::exists(l.output));
        EXPECT_EQ(fs::exists(l.source), !archived);
        EXPECT_EQ(recovered.again.size(), archived ? 0u : 1u);
        auto rows = history::list_all(*db, 10);
        ASSERT_TRUE(rows.ok());
        ASSERT_EQ(rows->size(), archived ? 1u : 0u);
        if (archived) {
            EXPECT_EQ((*rows)[0].result, l.output.string());
        }
        EXPECT_EQ(file_steps::finish_interrupted(*db).finished, 0u);
    }
}
