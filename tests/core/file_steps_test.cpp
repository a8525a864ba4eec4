// What the next start makes of the steps a process recorded for a file before it died.
#include "core/process/file_steps.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "core/base/logging.h"
#include "tests/support/processing_fixtures.h"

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

void placed_output(history::HistoryDb&, file_steps::FileSteps& steps, const Layout& l) {
    auto out = fileops::open_below(l.output.parent_path(), "", false);
    steps.placing(*out, id_of(l.output));
    steps.placed(l.output, 3);
}

TEST(FileSteps, TheNextStartFinishesWhatADeadProcessLeft) {
    struct Case {
        std::string name;
        std::function<void(history::HistoryDb&, file_steps::FileSteps&, const Layout&)> died_after;
        bool archived;
        std::string row;  // status of the one row expected, or empty for none
    };
    const std::vector<Case> cases = {
        {"OutputPlacedSourceNotArchived", placed_output, true, "ok"},
        {"OutputRenamedBeforeItsNameWasNoted",
         [](history::HistoryDb&, file_steps::FileSteps& steps, const Layout& l) {
             auto out = fileops::open_below(l.output.parent_path(), "", false);
             steps.placing(*out, id_of(l.output));
         },
         true, "ok"},
        {"OutputStillUnderItsTemporaryName",
         [](history::HistoryDb&, file_steps::FileSteps& steps, const Layout& l) {
             const auto temp = l.output.string() + ".x.quillmat-tmp";
             fs::rename(l.output, temp);
             auto out = fileops::open_below(l.output.parent_path(), "", false);
             steps.placing(*out, id_of(temp));
         },
         false, ""},
        {"ArchivedAndRecordedBeforeTheRecordWent",
         [](history::HistoryDb& db, file_steps::FileSteps& steps, const Layout& l) {
             placed_output(db, steps, l);
             fs::create_directories(l.task.watch / "_originals");
             fs::rename(l.source, l.task.watch / "_originals" / "a.jpg");
             history::insert(l.task, db, l.source.string(), l.output.string(), 6, 3, "ok", "");
         },
         true, "ok"},
        {"QuarantineMoved",
         [](history::HistoryDb&, file_steps::FileSteps& steps, const Layout& l) {
             steps.quarantining("broken");
             fs::create_directories(l.task.watch / "_quillmat_failed");
             fs::rename(l.source, l.task.watch / "_quillmat_failed" / "a.jpg");
         },
         false, "fail"},
        {"QuarantineNotYetMoved",
         [](history::HistoryDb&, file_steps::FileSteps& steps, const Layout&) { steps.quarantining("broken"); }, false,
         ""},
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
        EXPECT_EQ(file_steps::finish_interrupted(*db), 1u);
        EXPECT_EQ(fs::exists(root / "w/_originals/a.jpg"), c.archived);
        auto rows = history::list_all(*db, 10);
        ASSERT_TRUE(rows.ok());
        if (c.row.empty()) {
            EXPECT_TRUE(rows->empty());
        } else {
            ASSERT_EQ(rows->size(), 1u);
            EXPECT_EQ((*rows)[0].status, c.row);
            EXPECT_EQ((*rows)[0].src, l.source.string());
            EXPECT_EQ((*rows)[0].result, c.row == "ok" ? l.output.string() : "");
            EXPECT_EQ((*rows)[0].error, c.row == "ok" ? "" : "broken");
        }
        // Finished once: a second start finds nothing.
        EXPECT_EQ(file_steps::finish_interrupted(*db), 0u);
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

    EXPECT_EQ(file_steps::finish_interrupted(*db), 0u);
    EXPECT_TRUE(fs::exists(l.source));
    auto rows = history::list_all(*db, 10);
    ASSERT_TRUE(rows.ok());
    EXPECT_TRUE(rows->empty());
    steps.finished();
}

}  // namespace
