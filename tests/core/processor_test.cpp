// The per-file processor: retry, quarantine, history rows, notifications, log lines, and what
// survives when the process dies in the middle of a file.
#include "core/engine/processor.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdlib>
#include <future>
#include <latch>
#include <thread>

#include <fmt/format.h>

#include "core/process/executor.h"
#include "core/process/file_steps.h"
#include "core/base/fileops.h"
#include "core/base/logging.h"
#include "imaging/probe.h"
#include "imaging/transcode.h"
#include "tests/support/full_disk_vfs.h"
#include "tests/support/processing_fixtures.h"
#include "tests/support/rename_faults.h"
#include "tests/support/step_records.h"

namespace fs = std::filesystem;
namespace processor = quillmat::processor;
namespace history = quillmat::history;
using quillmat::Error;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

struct Note {
    std::string title;
    std::string body;
    friend bool operator==(const Note&, const Note&) = default;
};

class RecordingNotifier : public quillmat::notifier::Notifier {
public:
    void notify(const std::string& title, const std::string& body) override {
        std::lock_guard lock(m_);
        notes_.push_back({title, body});
    }
    std::vector<Note> notes() {
        std::lock_guard lock(m_);
        return notes_;
    }

private:
    std::mutex m_;
    std::vector<Note> notes_;
};

class Processor : public ::testing::Test {
protected:
    void SetUp() override {
        quillmat::logging::init(data_.path());
        auto db = history::open(data_ / "history.db");
        ASSERT_TRUE(db.ok()) << db.error().chain();
        db_.emplace(std::move(*db));
        fs::create_directories(root_ / "w");
        fs::create_directories(root_ / "o");
        task_ = testsupport::make_task(root_ / "w", root_ / "o", "t");
    }

    bool process(const fs::path& path, const std::string& body, bool notify_default = true) {
        return processor::process_file(task_, testsupport::script_with_body(body), path, *db_, notifier_,
                                       notify_default);
    }

    std::vector<history::HistoryEntry> rows() {
        auto rows = history::list_all(*db_, 100);
        EXPECT_TRUE(rows.ok());
        return rows.ok() ? *rows : std::vector<history::HistoryEntry>{};
    }

    // Lines the processor wrote at `level` (the start-up lines of logging itself are INFO).
    std::vector<std::string> log_lines(const std::string& level) {
        quillmat::logging::flush();
        std::vector<std::string> out;
        const std::string tag = fmt::format("{:>5} {}: ", level, quillmat::logging::CORE_ORIGIN);
        for (const auto& line : quillmat::logging::get_logs(10000)) {
            const auto at = line.find(tag);
            if (at != std::string::npos) out.push_back(line.substr(at + tag.size()));
        }
        return out;
    }

    TempDir root_;
    TempDir data_;
    std::optional<history::HistoryDb> db_;
    RecordingNotifier notifier_;
    quillmat::tasks::Task task_;
};

const std::string ABSOLUTE_DIR = "return { { op = 'save', dir = '/abs' } }";
const std::string ABSOLUTE_DIR_ERROR = "save.dir must be a relative path, got an absolute path \"/abs\"";

TEST_F(Processor, BothAttemptsFailQuarantinesRecordsAndReports) {
    const auto src = root_ / "w/a.jpg";
    write_file(src, "twelve bytes");
    write_file(root_ / "w/_quillmat_failed/a.jpg", "an earlier failure");

    EXPECT_TRUE(process(src, ABSOLUTE_DIR));

    const auto moved = root_ / "w/_quillmat_failed/a-1.jpg";
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(testsupport::read_file(moved), "twelve bytes");
    EXPECT_EQ(testsupport::read_file(root_ / "w/_quillmat_failed/a.jpg"), "an earlier failure");

    const auto combined = ABSOLUTE_DIR_ERROR + " (first error: " + ABSOLUTE_DIR_ERROR + ")";
    const auto note = "quarantined to _quillmat_failed: " + moved.string();
    EXPECT_EQ(log_lines("WARN"),
              std::vector<std::string>{"First attempt failed, retrying: " + src.string() + ": " + ABSOLUTE_DIR_ERROR});
    EXPECT_EQ(log_lines("ERROR"), std::vector<std::string>{"Processing failed (" + note + "): " + combined});

    const auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].task, "t");
    EXPECT_EQ(r[0].src, src.string());
    EXPECT_EQ(r[0].result, "");
    EXPECT_EQ(r[0].orig_bytes, 12u);
    EXPECT_EQ(r[0].result_bytes, 0u);
    EXPECT_EQ(r[0].status, "fail");
    EXPECT_EQ(r[0].error, combined);

    const std::vector<Note> expected{{"Birch Run processing failed", src.string() + " " + note + ": " + combined}};
    EXPECT_EQ(notifier_.notes(), expected);
}

TEST_F(Processor, QuarantineThatFailsIsNotedAndStillRecorded) {
    const auto src = root_ / "w/a.jpg";
    write_file(src, "x");
    write_file(root_ / "w/_quillmat_failed", "a file where the folder should be");

    EXPECT_TRUE(process(src, ABSOLUTE_DIR));

    EXPECT_TRUE(fs::exists(src));
    const auto errors = log_lines("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Processing failed (quarantine failed (file left in place): "
                                      "Failed to create reserved directory: "))
        << errors[0];
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].status, "fail");
}

TEST_F(Processor, QuarantineFolderThatIsALinkIsNotFollowed) {
    const auto src = root_ / "w/a.jpg";
    write_file(src, "x");
    TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), root_ / "w/_quillmat_failed");

    EXPECT_TRUE(process(src, ABSOLUTE_DIR));

    EXPECT_TRUE(fs::exists(src));
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    const auto errors = log_lines("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("_quillmat_failed is a symbolic link, not a real directory"), std::string::npos)
        << errors[0];
}

TEST(RetryError, JoinsBothChainsWithoutCausesOfItsOwn) {
    const Error first("first", Error("first cause"));
    const Error second("second", Error("second cause", Error("deeper")));
    const Error joined = processor::retry_error(first, second);
    EXPECT_EQ(joined.message(), "second: second cause: deeper (first error: first: first cause)");
    EXPECT_EQ(joined.chain(), joined.message());
}

// The first attempt saves a marker beside its output and then fails; the second attempt finds
// the marker with the probe and takes the plain path.
TEST_F(Processor, FirstAttemptFailsSecondSucceeds) {
    const auto src = root_ / "w/a.jpg";
    testsupport::write_jpeg(src, 64, 48);
    const auto body = fmt::format(R"(
  if quillmat.probe("{}") == nil then
    return {{ {{ op = 'save', name = 'marker' }}, {{ op = 'save', dir = '/abs' }} }}
  end
  return {{ {{ op = 'convert', format = 'webp', quality = 80 }} }})",
                                  (root_ / "o/marker.jpg").string());

    EXPECT_TRUE(process(src, body));

    EXPECT_EQ(log_lines("WARN").size(), 1u);
    EXPECT_TRUE(log_lines("ERROR").empty());
    const auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, "ok");
    EXPECT_EQ(r[0].result, (root_ / "o/a.webp").string());
    EXPECT_EQ(r[0].result_bytes, testsupport::size_of(root_ / "o/a.webp"));
    EXPECT_TRUE(fs::exists(root_ / "w/_originals/a.jpg"));
    ASSERT_EQ(notifier_.notes().size(), 1u);
    EXPECT_EQ(notifier_.notes()[0].title, "Birch Run processing done");
    const auto processed = log_lines("INFO");
    ASSERT_FALSE(processed.empty());
    EXPECT_EQ(processed.back(), "Processed: " + notifier_.notes()[0].body);
}

TEST_F(Processor, DoneWithNoteWarnsAndRecordsSizes) {
    const auto src = root_ / "w/a.jpg";
    fs::create_directories(src.parent_path());
    testsupport::photo_like(256, 256).jpegsave(src.string().c_str());
    const auto size = testsupport::size_of(src);

    EXPECT_TRUE(process(src, "return { { op = 'convert', format = 'webp', quality = 90, max_kb = 1 } }"));

    const auto out = root_ / "o/a.webp";
    EXPECT_EQ(log_lines("WARN"),
              std::vector<std::string>{src.string() + ": Target size not reached, quality reduced to 40"});
    const auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].orig_bytes, size);
    EXPECT_EQ(r[0].result_bytes, testsupport::size_of(out));
    EXPECT_EQ(r[0].error, "");
    const std::vector<Note> expected{
        {"Birch Run processing done", processor::done_body(src, out, size, testsupport::size_of(out))}};
    EXPECT_EQ(notifier_.notes(), expected);
}

TEST_F(Processor, SkipWritesNothing) {
    const auto src = root_ / "w/a.jpg";
    write_file(src, "x");
    EXPECT_FALSE(process(src, "return nil"));
    EXPECT_FALSE(process(src, "return {}"));
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(notifier_.notes().empty());
    EXPECT_TRUE(log_lines("WARN").empty());
    EXPECT_TRUE(log_lines("ERROR").empty());
    for (const auto& line : log_lines("INFO")) EXPECT_EQ(line.find(src.string()), std::string::npos) << line;
    EXPECT_EQ(testsupport::tree(root_.path()), std::vector<std::string>{"w/a.jpg"});
}

TEST_F(Processor, IgnoredPathsLeaveNoTrace) {
    const std::vector<std::string> ignored = {"w/_originals/a.jpg", "w/sub/_quillmat_failed/a.jpg",
                                              "w/a.jpg.quillmat-tmp", "w/folder.jpg"};
    for (const auto& rel : ignored) {
        if (rel == "w/folder.jpg") {
            fs::create_directories(root_ / rel);
        } else {
            write_file(root_ / rel, "x");
        }
    }
    for (const auto& rel : ignored) EXPECT_FALSE(process(root_ / rel, "return { { op = 'save' } }")) << rel;
    EXPECT_FALSE(process(root_ / "w/missing.jpg", "return { { op = 'save' } }"));
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(notifier_.notes().empty());
    EXPECT_TRUE(log_lines("WARN").empty());
    EXPECT_TRUE(log_lines("ERROR").empty());
    EXPECT_FALSE(fs::exists(root_ / "o/a.jpg"));
}

struct NotifyCase {
    std::optional<bool> task_notify;
    bool notify_default;
    bool shown;
};

class NotifySetting : public Processor, public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(NotifySetting, DecidesWhetherTheNotifierHearsOfTheFile) {
    const auto& c = GetParam();
    task_.notify = c.task_notify;
    write_file(root_ / "w/ok.txt", "ok");
    write_file(root_ / "w/bad.txt", "bad");
    EXPECT_TRUE(process(root_ / "w/ok.txt", "return { { op = 'save' } }", c.notify_default));
    EXPECT_TRUE(process(root_ / "w/bad.txt", ABSOLUTE_DIR, c.notify_default));
    EXPECT_EQ(notifier_.notes().size(), c.shown ? 2u : 0u);
    EXPECT_EQ(rows().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Table, NotifySetting,
                         ::testing::Values(NotifyCase{std::nullopt, true, true}, NotifyCase{std::nullopt, false, false},
                                           NotifyCase{true, false, true}, NotifyCase{true, true, true},
                                           NotifyCase{false, true, false}, NotifyCase{false, false, false}));

// The script reports what it was told through its log line.
TEST_F(Processor, FileInfoFromThePath) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Photo.JPG", "Photo.JPG|Photo|jpg|5"},
        {".profile", ".profile|.profile||5"},
        {"archive.tar.GZ", "archive.tar.GZ|archive.tar|gz|5"},
        {"name.", "name.|name||5"},
    };
    const std::string body =
        "quillmat.log(table.concat({ file.path, file.name, file.stem, file.ext, tostring(file.size) }, '|'))\n"
        "return nil";
    for (const auto& [name, expect] : cases) {
        const auto src = root_ / "w" / name;
        write_file(src, "12345");
        EXPECT_FALSE(process(src, body)) << name;
        const auto lines = log_lines("INFO");
        EXPECT_NE(std::find(lines.begin(), lines.end(), "script: " + src.string() + "|" + expect), lines.end())
            << name;
    }
}

TEST(DoneBody, SavedKilobytes) {
    struct Row {
        std::uint64_t source, result;
        std::string tail;
    };
    const std::vector<Row> table = {
        {3'000'000, 1'000'000, "(saved 1953 KB)"}, {1'000'000, 3'000'000, "(saved 0 KB)"},
        {2047, 1024, "(saved 0 KB)"},               {2048, 1024, "(saved 1 KB)"},
        {5000, 5000, "(saved 0 KB)"},               {0, 0, "(saved 0 KB)"},
    };
    for (const auto& row : table) {
        EXPECT_EQ(processor::done_body("/w/a.jpg", "/o/a.webp", row.source, row.result), "/w/a.jpg -> /o/a.webp " + row.tail);
    }
}

// A notifier that holds the first file's processing open until told to let go.
class GateNotifier : public quillmat::notifier::Notifier {
public:
    void notify(const std::string&, const std::string&) override {
        entered.count_down();
        release.wait();
    }
    std::latch entered{1};
    std::latch release{1};
};

TEST_F(Processor, SamePathIsNotProcessedTwiceAtOnce) {
    task_.output = task_.watch;  // the save is the source itself: the file stays for a second look
    const auto src = root_ / "w/a.jpg";
    write_file(src, "x");
    const auto script = testsupport::script_with_body("return { { op = 'save' } }");
    GateNotifier gate;

    std::future<bool> first = std::async(std::launch::async, [&] {
        return processor::process_file(task_, script, src, *db_, gate, true);
    });
    gate.entered.wait();
    const bool second = processor::process_file(task_, script, src, *db_, notifier_, true);
    gate.release.count_down();

    EXPECT_TRUE(first.get());
    EXPECT_FALSE(second);
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_TRUE(notifier_.notes().empty());
    // Once the first is through, the path is free again.
    EXPECT_TRUE(processor::process_file(task_, script, src, *db_, notifier_, true));
    EXPECT_EQ(rows().size(), 2u);
}

TEST_F(Processor, WorkerLoopRunsEveryJobUntilClosed) {
    auto jobs = std::make_shared<quillmat::engine::JobQueue>();
    auto task = std::make_shared<const quillmat::tasks::Task>(task_);
    auto script = std::make_shared<const quillmat::script::CompiledScript>(
        testsupport::script_with_body("return { { op = 'save' } }"));
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        write_file(root_ / "w" / name, name);
        jobs->send({root_ / "w" / name, task, script});
    }
    jobs->close();
    auto recording = std::make_unique<RecordingNotifier>();
    auto* seen = recording.get();
    auto shared_db = std::make_shared<history::HistoryDb>(std::move(*db_));
    std::thread worker(processor::worker_loop, jobs, shared_db, std::move(recording), true);
    worker.join();
    auto r = history::list_all(*shared_db, 10);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), 3u);
    (void)seen;
    EXPECT_EQ(testsupport::tree(root_ / "o"), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
}

namespace {

class ExplodingNotifier final : public quillmat::notifier::Notifier {
public:
    void notify(const std::string&, const std::string&) override { throw std::runtime_error("notifier exploded"); }
};

}  // namespace

TEST_F(Processor, WorkerLoopLogsWhatBrokeAndGoesOn) {
    auto jobs = std::make_shared<quillmat::engine::JobQueue>();
    auto task = std::make_shared<const quillmat::tasks::Task>(task_);
    auto script = std::make_shared<const quillmat::script::CompiledScript>(
        testsupport::script_with_body("return { { op = 'save' } }"));
    for (const char* name : {"a.txt", "b.txt"}) {
        write_file(root_ / "w" / name, name);
        jobs->send({root_ / "w" / name, task, script});
    }
    jobs->close();
    auto shared_db = std::make_shared<history::HistoryDb>(std::move(*db_));
    std::thread worker(processor::worker_loop, jobs, shared_db, std::make_unique<ExplodingNotifier>(), true);
    worker.join();
    EXPECT_EQ(log_lines("ERROR"),
              (std::vector<std::string>{
                  "Panic while processing a file; the file was not completed: " + (root_ / "w" / "a.txt").string() +
                      ": notifier exploded",
                  "Panic while processing a file; the file was not completed: " + (root_ / "w" / "b.txt").string() +
                      ": notifier exploded"}));
}

// ---- a process killed while it encodes ----

constexpr int START_FD = 100;
const char* const KILL_SCRIPT = "return { { op = 'convert', format = 'webp', quality = 80 }, { op = 'save' } }";
// Two outputs from one source: the file is done only once both are there.
const char* const TWO_SAVES_SCRIPT =
    "return { { op = 'scale', max_edge = 640 }, { op = 'convert', format = 'webp', quality = 80 },"
    " { op = 'save', dir = 'small' }, { op = 'scale', max_edge = 160 }, { op = 'save', dir = 'thumb' } }";

namespace faults = testsupport::rename_faults;

// Where the child dies by itself (BIRCH_KILL_AT): just before or just after the output takes its
// final name, or the source its place in the archive; during the second attempt at the file; or
// half way through a claim on a file system that lacks the no-replace rename (after the hard
// link, or after the placeholder).
void die_at(const std::string& point) {
    const auto is_save = [](const faults::Move& m) { return m.to == "big.webp"; };
    const auto is_archive = [](const faults::Move& m) { return m.from == "big.jpg"; };
    if (point == "second-attempt") {
        // The thumbnail cannot be placed the first time (the move, then the copy); the second
        // attempt dies as it tries.
        faults::before = [calls = 0](const faults::Move& m) mutable -> int {
            if (!m.to.ends_with("-scaled.webp")) return 0;
            if (++calls <= 2) return EIO;
            ::raise(SIGKILL);
            return 0;
        };
    } else if (point == "after-link" || point.ends_with("after-placeholder")) {
        faults::before = [=](const faults::Move& m) -> int {
            if (m.call == faults::Call::renameat2) return EINVAL;
            if (m.call == faults::Call::linkat && point != "after-link") return EPERM;
            if (m.call == faults::Call::renameat && (point == "archive-after-placeholder" ? is_archive(m) : is_save(m))) {
                ::raise(SIGKILL);
            }
            return 0;
        };
        // Dies after a link within one folder, which leaves both names side by side.
        faults::after = [](const faults::Move& m, int rc) {
            if (rc == 0 && m.call == faults::Call::linkat && !m.between_folders()) ::raise(SIGKILL);
        };
    } else if (point == "before-save" || point == "before-archive") {
        faults::before = [=](const faults::Move& m) -> int {
            if (point == "before-save" ? is_save(m) : is_archive(m)) ::raise(SIGKILL);
            return 0;
        };
    } else {
        faults::after = [=](const faults::Move& m, int rc) {
            if (rc == 0 && (point == "after-save" ? is_save(m) : is_archive(m))) ::raise(SIGKILL);
        };
    }
}

// Two copies of one output: the second save writes its file in the folder it saves to.
const char* const TWO_COPIES_SCRIPT =
    "return { { op = 'convert', format = 'webp', quality = 80 }, { op = 'save', dir = 'a' }, { op = 'save', dir = 'b' } }";

const char* script_named(const char* name) {
    const std::string_view n = name ? name : "";
    return n == "two-saves" ? TWO_SAVES_SCRIPT : n == "two-copies" ? TWO_COPIES_SCRIPT : KILL_SCRIPT;
}

// Run by the test below in a process of its own: processes BIRCH_KILL_SOURCE with the script
// BIRCH_KILL_SCRIPT names and says when it starts.
TEST(ProcessorChild, EncodeUntilKilled) {
    const char* source = std::getenv("BIRCH_KILL_SOURCE");
    if (!source) GTEST_SKIP() << "only run as the child of the kill test";
    if (const char* point = std::getenv("BIRCH_KILL_AT")) die_at(point);
    const fs::path src(source);
    const auto root = src.parent_path().parent_path();
    auto task = testsupport::make_task(root / "w", root / "o");
    auto db = history::open(root / "history.db");
    ASSERT_TRUE(db.ok());
    quillmat::notifier::SilentNotifier silent;
    const auto script = testsupport::script_with_body(script_named(std::getenv("BIRCH_KILL_SCRIPT")));
    ASSERT_EQ(::write(START_FD, "go", 2), 2);
    processor::process_file(task, script, src, *db, silent, false);
}

bool decodes(const fs::path& p) {
    auto meta = quillmat::transcode::probe_image(p);
    if (!meta) return false;
    auto img = quillmat::transcode::decode_image(p, meta->orientation);
    return img.ok();
}

bool temp_file_below(const fs::path& root) {
    for (const auto& rel : testsupport::tree(root)) {
        if (rel.ends_with(".quillmat-tmp")) return true;
    }
    return false;
}

// Waits until the child has ended, leaving it to be reaped later, so its id stays its own.
void wait_for_exit(pid_t pid) {
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

// Runs the child on a fresh copy of the source and kills it `when` decides; returns how long the
// child ran after it said it started.
std::chrono::milliseconds run_and_kill(const fs::path& original, const fs::path& root,
                                       const std::function<void(pid_t)>& when, const std::string& die_at = "",
                                       const std::string& script = "") {
    fs::create_directories(root / "w");
    fs::create_directories(root / "o");
    const auto src = root / "w/big.jpg";
    fs::copy_file(original, src);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        // The start signal goes through its own descriptor; the child's own output goes nowhere.
        ::dup2(pipe_fds[1], START_FD);
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
        ::setenv("BIRCH_KILL_SOURCE", src.c_str(), 1);
        if (!die_at.empty()) ::setenv("BIRCH_KILL_AT", die_at.c_str(), 1);
        if (!script.empty()) ::setenv("BIRCH_KILL_SCRIPT", script.c_str(), 1);
        ::execl("/proc/self/exe", "child", "--gtest_filter=ProcessorChild.EncodeUntilKilled", nullptr);
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    char buf[2] = {};
    const bool started = ::read(pipe_fds[0], buf, 2) == 2;
    ::close(pipe_fds[0]);
    const auto t0 = std::chrono::steady_clock::now();
    if (started) when(pid);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(started) << "the child never started";
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

// `empty_claim`: a claim on a file system without the no-replace rename may hold a name with an
// empty file when the process dies.
void expect_nothing_lost(const fs::path& root, const std::string& original_bytes, bool empty_claim = false) {
    const auto src = root / "w/big.jpg";
    const auto archived = root / "w/_originals/big.jpg";
    const auto there = [&](const fs::path& p) { return fs::exists(p) && !(empty_claim && fs::file_size(p) == 0); };
    // The source is in exactly one place, whole.
    EXPECT_NE(there(src), there(archived));
    EXPECT_EQ(testsupport::read_file(there(src) ? src : archived), original_bytes);
    // Every file under a final name is complete.
    for (const auto& rel : testsupport::tree(root)) {
        if (rel.ends_with(".quillmat-tmp") || rel.starts_with("history.db")) continue;
        if (empty_claim && fs::file_size(root / rel) == 0) continue;
        EXPECT_TRUE(decodes(root / rel)) << rel << " is not a whole image";
    }
}

std::vector<std::string> outputs(const fs::path& root) { return testsupport::tree(root / "o"); }

// How many records of unfinished steps the database holds.
int rows_of_steps(history::HistoryDb& db) {
    int left = -1;
    auto locked = db.lock();
    sqlite3_exec(
        locked.conn, "SELECT COUNT(*) FROM file_steps",
        [](void* out, int, char** values, char**) {
            *static_cast<int*>(out) = std::atoi(values[0]);
            return 0;
        },
        &left, nullptr);
    return left;
}

// What the next start does after a kill: the engine finishes the files the dead process left
// half done and clears its temporary files, then the source, if still there, goes through again.
// Whatever the moment of the kill, the source then has exactly the outputs of an uninterrupted
// run and one history row.
struct Outputs {
    std::string script;  // as BIRCH_KILL_SCRIPT names it
    std::vector<std::string> files;  // below the output folder
    std::string result;  // the history row's
};
const Outputs ONE_SAVE{"", {"big.webp"}, "big.webp"};
const Outputs TWO_SAVES{"two-saves", {"small/big.webp", "thumb/big-scaled.webp"}, "thumb/big-scaled.webp"};
const Outputs TWO_COPIES{"two-copies", {"a/big.webp", "b/big.webp"}, "b/big.webp"};

void expect_next_run_clean(const fs::path& root, const Outputs& expected = ONE_SAVE) {
    auto db = history::open(root / "history.db");
    ASSERT_TRUE(db.ok());
    quillmat::file_steps::finish_interrupted(*db);
    quillmat::fileops::remove_stale_temps(root / "w", false);
    quillmat::fileops::remove_stale_temps(root / "o", true);
    for (const auto& rel : testsupport::tree(root)) EXPECT_FALSE(rel.ends_with(".quillmat-tmp")) << rel;

    quillmat::notifier::SilentNotifier silent;
    const auto task = testsupport::make_task(root / "w", root / "o");
    const auto script = testsupport::script_with_body(script_named(expected.script.c_str()));
    for (const auto& entry : fs::directory_iterator(root / "w")) {
        processor::process_file(task, script, entry.path(), *db, silent, false);
    }
    EXPECT_EQ(testsupport::tree(root / "w"), std::vector<std::string>{"_originals/big.jpg"});
    EXPECT_EQ(outputs(root), expected.files);
    for (const auto& rel : expected.files) EXPECT_TRUE(decodes(root / "o" / rel)) << rel;
    auto rows = history::list_all(*db, 10);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].src, (root / "w/big.jpg").string());
    EXPECT_EQ((*rows)[0].result, (root / "o" / expected.result).string());
    EXPECT_EQ((*rows)[0].status, "ok");
    std::error_code ec;
    EXPECT_EQ((*rows)[0].result_bytes, fs::file_size(root / "o" / expected.result, ec));
    // Every file is finished: no record of unfinished steps is left behind.
    EXPECT_EQ(rows_of_steps(*db), 0);
}

TEST(ProcessorKill, NoSourceLostNoHalfWrittenOutput) {
    TempDir scratch;
    const auto original = scratch / "big.jpg";
    testsupport::photo_like(2000, 1500).jpegsave(original.string().c_str());
    const auto original_bytes = testsupport::read_file(original);

    // Left alone, the child runs to its end; that run also sets the scale for the kills below.
    std::chrono::milliseconds whole{};
    {
        TempDir root;
        whole = run_and_kill(original, root.path(), wait_for_exit);
        expect_nothing_lost(root.path(), original_bytes);
        EXPECT_TRUE(fs::exists(root / "o/big.webp"));
    }
    for (double share : {0.0, 0.3, 0.6, 0.9}) {
        SCOPED_TRACE(share);
        TempDir root;
        run_and_kill(original, root.path(), [&](pid_t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(whole.count() * share)));
        });
        expect_nothing_lost(root.path(), original_bytes);
        expect_next_run_clean(root.path());
    }
    // Killed the moment a write is under way, the moment the intermediate is there (between the
    // convert and the save), and the moment the output is there.
    const std::vector<std::function<bool(const fs::path&)>> moments = {
        temp_file_below,
        [](const fs::path& root) {
            for (const auto& rel : testsupport::tree(root / "w")) {
                if (rel.ends_with(".quillmat-tmp") && decodes(root / "w" / rel)) return true;
            }
            return false;
        },
        [](const fs::path& root) { return fs::exists(root / "o/big.webp"); },
    };
    for (std::size_t i = 0; i < moments.size(); ++i) {
        SCOPED_TRACE(i);
        TempDir root;
        run_and_kill(original, root.path(), [&](pid_t pid) {
            while (!moments[i](root.path()) && ::waitpid(pid, nullptr, WNOHANG) == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
        expect_nothing_lost(root.path(), original_bytes);
        expect_next_run_clean(root.path());
    }
}

// The child dies by itself at one exact step, whatever the machine's speed.
TEST(ProcessorKill, EveryStepBetweenSaveAndHistoryRowIsFinishedOnce) {
    TempDir scratch;
    const auto original = scratch / "big.jpg";
    testsupport::photo_like(800, 600).jpegsave(original.string().c_str());
    const auto original_bytes = testsupport::read_file(original);
    struct Point {
        std::string at;
        const Outputs& shape;
        std::string first_output;  // below the output folder: there before the next run
        bool archived_before_next_run;
    };
    const std::vector<Point> points = {
        {"before-save", ONE_SAVE, "", false},
        {"after-save", ONE_SAVE, "big.webp", false},
        {"before-archive", ONE_SAVE, "big.webp", false},
        {"after-archive", ONE_SAVE, "big.webp", true},
        // The first of two outputs is there, the second is not made yet.
        {"after-save", TWO_SAVES, "small/big.webp", false},
        {"before-archive", TWO_SAVES, "small/big.webp", false},
        // The first attempt placed the first output and failed; the second dies on its way.
        {"second-attempt", TWO_SAVES, "small/big.webp", false},
        // The second copy holds its final name and its temporary one.
        {"after-link", TWO_COPIES, "a/big.webp", false},
        // An empty file holds the output's name; the output is still under its temporary one.
        {"after-placeholder", ONE_SAVE, "big.webp", false},
        // The same for the source's place in the archive.
        {"archive-after-placeholder", ONE_SAVE, "big.webp", false},
    };
    for (const auto& p : points) {
        SCOPED_TRACE(p.at + " " + p.shape.script);
        TempDir root;
        run_and_kill(original, root.path(), wait_for_exit, p.at, p.shape.script);
        expect_nothing_lost(root.path(), original_bytes, p.at.ends_with("after-placeholder"));
        if (!p.first_output.empty()) {
            EXPECT_TRUE(fs::exists(root / "o" / p.first_output));
        }
        EXPECT_EQ(testsupport::tree(root / "o").empty(), p.first_output.empty());
        const auto archived = root / "w/_originals/big.jpg";
        EXPECT_EQ(fs::exists(archived) && fs::file_size(archived) > 0, p.archived_before_next_run);
        expect_next_run_clean(root.path(), p.shape);
    }
}

// ---- history rows that meet a full disk, then a stop ----

// Every history row meets a full disk while the rest of the database is written, as the small
// writes of a file's steps find room that a row does not: the refusal starts with the row's
// insert and ends when its transaction is rolled back.
void history_rows_meet_a_full_disk(history::HistoryDb& db, std::atomic<bool>& full) {
    auto locked = db.lock();
    sqlite3_update_hook(
        locked.conn,
        [](void* on, int op, const char*, const char* table, sqlite3_int64) {
            if (*static_cast<std::atomic<bool>*>(on) && op == SQLITE_INSERT && std::string_view(table) == "history") {
                testsupport::FullDisk::refuse(SQLITE_FULL);
            }
        },
        &full);
    sqlite3_rollback_hook(locked.conn, [](void*) { testsupport::FullDisk::writable(); }, nullptr);
}

// The same, and the end of a file's operations as well: the record of its steps cannot say that
// its run ended.
void ends_and_history_rows_meet_a_full_disk(history::HistoryDb& db) {
    auto locked = db.lock();
    sqlite3_update_hook(
        locked.conn,
        [](void*, int op, const char*, const char* table, sqlite3_int64) {
            const std::string_view t(table);
            if ((op == SQLITE_INSERT && t == "history") || (op == SQLITE_UPDATE && t == "file_steps")) {
                testsupport::FullDisk::refuse(SQLITE_FULL);
            }
        },
        nullptr);
    sqlite3_rollback_hook(locked.conn, [](void*) { testsupport::FullDisk::writable(); }, nullptr);
}

const char* const FULL_DISK_FILES[] = {"a.jpg", "bad.jpg", "b.jpg"};

// Run by the test below in a process of its own: processes the files of BIRCH_FULL_ROOT/w while
// their history rows meet a full disk, then ends as BIRCH_FULL_END says; or, for "a start while
// full", finishes what an earlier process left while the rows still meet the full disk.
TEST(ProcessorChild, ProcessWhileHistoryRowsMeetAFullDisk) {
    const char* root_text = std::getenv("BIRCH_FULL_ROOT");
    if (!root_text) GTEST_SKIP() << "only run as the child of the full-disk stop test";
    const std::string end = std::getenv("BIRCH_FULL_END");
    const fs::path root(root_text);
    testsupport::FullDisk::install();  // before the connection opens
    const auto task = testsupport::make_task(root / "w", root / "o");
    const auto script = testsupport::script_with_body(KILL_SCRIPT);
    quillmat::notifier::SilentNotifier silent;
    std::atomic<bool> full{true};
    auto db = history::open(root / "history.db");
    ASSERT_TRUE(db.ok());
    if (end == "the end refused, stop") {
        ends_and_history_rows_meet_a_full_disk(*db);
        processor::process_file(task, script, root / "w/big.jpg", *db, silent, false);
        return;
    }
    history_rows_meet_a_full_disk(*db, full);
    if (end == "a start while full") {
        quillmat::file_steps::finish_interrupted(*db);
        return;
    }
    for (const char* name : FULL_DISK_FILES) processor::process_file(task, script, root / "w" / name, *db, silent, false);
    if (end == "kill") ::raise(SIGKILL);
    // Otherwise the process stops: the rows get a last attempt as the database closes.
    if (end == "room before the stop") full = false;
    if (end == "room, one more file, stop") {
        full = false;
        processor::process_file(task, script, root / "w/d.jpg", *db, silent, false);
    }
}

// Runs the child above on `root`, to the end `end` names.
void run_full_disk_child(const fs::path& root, const std::string& end) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
        ::setenv("BIRCH_FULL_ROOT", root.c_str(), 1);
        ::setenv("BIRCH_FULL_END", end.c_str(), 1);
        ::execl("/proc/self/exe", "child", "--gtest_filter=ProcessorChild.ProcessWhileHistoryRowsMeetAFullDisk", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (end == "kill") {
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// The disk is full as the file's operations end: neither their end nor the row gets through, and
// the source stays where it is instead of going into the archive, as the stop leaves it. The next
// start finds a run whose end is not on record, removes its output and makes the file again, and
// the file gets its one row.
TEST(ProcessorFullDisk, AFileWhoseEndWasNotRecordedIsMadeAgainAndGetsItsRow) {
    TempDir scratch;
    const auto original = scratch / "big.jpg";
    testsupport::photo_like(64, 48).jpegsave(original.string().c_str());
    TempDir root;
    fs::create_directories(root / "w");
    fs::create_directories(root / "o");
    fs::copy_file(original, root / "w/big.jpg");

    run_full_disk_child(root.path(), "the end refused, stop");
    EXPECT_EQ(testsupport::tree(root / "w"), std::vector<std::string>{"big.jpg"});
    EXPECT_EQ(outputs(root.path()), ONE_SAVE.files);
    {
        auto db = history::open(root / "history.db");
        ASSERT_TRUE(db.ok());
        auto rows = history::list_all(*db, 10);
        ASSERT_TRUE(rows.ok());
        EXPECT_TRUE(rows->empty());
    }
    EXPECT_EQ(testsupport::step_records(root.path()), std::vector<std::int64_t>{0});
    expect_next_run_clean(root.path());
}

// Files whose history rows waited for disk space when the process ended (a stop with the disk
// still full, a kill, a stop after room came back) each get their row exactly once by the next start.
TEST(ProcessorFullDisk, RowsWaitingAtTheEndAreWrittenOnceByTheNextStart) {
    TempDir scratch;
    const auto original = scratch / "small.jpg";
    testsupport::photo_like(64, 48).jpegsave(original.string().c_str());
    for (const std::string end :
         {"stop", "kill", "room before the stop", "room, one more file, stop", "stop, still full at the first start"}) {
        SCOPED_TRACE(end);
        TempDir root;
        fs::create_directories(root / "w");
        fs::create_directories(root / "o");
        for (const char* name : {"a.jpg", "b.jpg", "d.jpg"}) fs::copy_file(original, root / "w" / name);
        write_file(root / "w/bad.jpg", "not an image");

        run_full_disk_child(root.path(), end);
        const bool one_more = end == "room, one more file, stop";
        EXPECT_EQ(outputs(root.path()), one_more ? (std::vector<std::string>{"a.webp", "b.webp", "d.webp"})
                                                 : (std::vector<std::string>{"a.webp", "b.webp"}));

        if (end == "stop, still full at the first start") {
            // That start's rows wait too, and their records stay for the start after it.
            run_full_disk_child(root.path(), "a start while full");
            auto first = history::open(root / "history.db");
            ASSERT_TRUE(first.ok());
            auto none = history::list_all(*first, 10);
            ASSERT_TRUE(none.ok());
            EXPECT_TRUE(none->empty());
            EXPECT_EQ(rows_of_steps(*first), 3);
        }
        // The next start, with room on the disk.
        auto db = history::open(root / "history.db");
        ASSERT_TRUE(db.ok());
        quillmat::file_steps::finish_interrupted(*db);
        auto rows = history::list_all(*db, 10);
        ASSERT_TRUE(rows.ok());
        std::vector<std::string> got;
        for (const auto& row : *rows) {
            got.push_back(fs::path(row.src).filename().string() + " " + row.status + " " +
                          fs::path(row.result).filename().string());
        }
        std::sort(got.begin(), got.end());
        std::vector<std::string> want = {"a.jpg ok a.webp", "b.jpg ok b.webp", "bad.jpg fail "};
        if (one_more) want.push_back("d.jpg ok d.webp");
        EXPECT_EQ(got, want);
        EXPECT_EQ(rows_of_steps(*db), 0);
    }
}

}  // namespace
