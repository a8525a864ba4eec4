// Each TEST runs in a process of its own (CTest runs them one by one), so every test starts
// with logging uninitialised.
#include "core/base/logging.h"
#include "core/base/version.h"

#include <gtest/gtest.h>

#include <regex>

#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace logging = quillmat::logging;
using testsupport::TempDir;

namespace {

// Matches a stamp such as 2025-01-16 09:05:03.123. It has no anchors, so it can be put inside
// longer patterns, and it checks the number of digits, not their ranges.
const std::string STAMP = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";

fs::path today_file(const TempDir& dir) { return dir / "logs" / logging::today_file_name(); }

// The flush comes before the read, so that lines still on their way to the writer are in the text.
std::string file_text(const TempDir& dir) {
    logging::flush();
    return testsupport::read_file(today_file(dir));
}

// The predicate flushes and rereads the whole file at each call, so the wait also sees lines that
// arrive after it began.
bool file_contains(const TempDir& dir, const std::string& needle) {
    return testsupport::wait_until([&] { return file_text(dir).find(needle) != std::string::npos; });
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    // The search resumes one character after a hit, not after the whole needle, so overlapping
    // matches count as well: "aa" is found twice in "aaa".
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

}  // namespace

TEST(Logging, BeforeInitWritesOneLineToStandardError) {
    testing::internal::CaptureStderr();
    logging::log(logging::Level::warn, "x");
    logging::log(logging::Level::error, "second");
    const auto err = testing::internal::GetCapturedStderr();
    // regex_match must cover the whole captured text, so these two lines, in call order, have to
    // be the only output. The level stands in brackets here, unlike in the log file.
    EXPECT_TRUE(std::regex_match(err, std::regex(STAMP + " \\[WARN\\] x\n" + STAMP + " \\[ERROR\\] second\n")))
        << err;
    EXPECT_TRUE(logging::get_logs(std::nullopt).empty());
    EXPECT_FALSE(logging::log_dir().has_value());
}

TEST(Logging, AfterInitLinesGoToTodaysFileInTheFixedLayout) {
    TempDir dir;
    logging::init(dir.path());
    // The file has to be there as soon as init returns, before the test logs anything itself.
    ASSERT_TRUE(fs::exists(today_file(dir)));

    testing::internal::CaptureStderr();
    logging::log(logging::Level::warn, "x");
    logging::log(logging::Level::info, "an info line");
    logging::log(logging::Level::error, "bad");
    // This is the last line logged, and lines are written in order, so once it shows up the two
    // before it are in the file too.
    EXPECT_TRUE(file_contains(dir, "bad"));
    // The capture stays open until the lines have reached the file, so a copy sent to standard
    // error would have been caught.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    const auto text = file_text(dir);
    const std::string origin = " quillmat_core::logging: ";
    std::string escaped_version;
    // The dots are escaped because a bare dot in the pattern would match any character, and 1.2
    // would then accept 1x2.
    for (char c : quillmat::APP_VERSION) escaped_version += c == '.' ? std::string("\\.") : std::string(1, c);
    // The level is padded on the left to five characters, which gives two spaces before INFO and
    // WARN and one before ERROR. The start line may be the first in the file, hence the (^|\n);
    // the later lines must follow a newline.
    EXPECT_TRUE(std::regex_search(text, std::regex("(^|\n)" + STAMP + "  INFO" + origin + "app start version=" + escaped_version + "\n")));
    EXPECT_TRUE(std::regex_search(text, std::regex("\n" + STAMP + "  WARN" + origin + "x\n")));
    EXPECT_TRUE(std::regex_search(text, std::regex("\n" + STAMP + "  INFO" + origin + "an info line\n")));
    EXPECT_TRUE(std::regex_search(text, std::regex("\n" + STAMP + " ERROR" + origin + "bad\n")));
    EXPECT_EQ(logging::log_dir(), dir / "logs");
}

TEST(Logging, OtherOriginsPassOnlyFromWarn) {
    TempDir dir;
    logging::init(dir.path());
    logging::log_from("app::tray_menu", logging::Level::info, "filtered out");
    logging::log_from("app::tray_menu", logging::Level::warn, "let through");
    logging::log(logging::Level::info, "core info");
    // The core line is logged last. Once it is in the file, the earlier info line would be there
    // too had it passed the filter, which gives the check for its absence below its meaning.
    ASSERT_TRUE(file_contains(dir, "core info"));
    ASSERT_TRUE(file_contains(dir, "let through"));
    const auto text = file_text(dir);
    EXPECT_EQ(text.find("filtered out"), std::string::npos);
    EXPECT_NE(text.find("  WARN app::tray_menu: let through\n"), std::string::npos);
}

TEST(Logging, StartLineOnceAndSecondInitKeepsFirstFolder) {
    TempDir dir;
    TempDir other;
    logging::init(dir.path());
    logging::init(dir.path());
    // An init with another folder creates today's file there but does not redirect the output:
    // log_dir and the marker line stay with the first folder.
    logging::init(other.path());
    EXPECT_EQ(logging::log_dir(), dir / "logs");
    EXPECT_TRUE(fs::exists(other / "logs" / logging::today_file_name()));  // touched by every call
    logging::log(logging::Level::info, "marker");
    ASSERT_TRUE(file_contains(dir, "marker"));
    EXPECT_EQ(count(file_text(dir), "app start version=" + std::string(quillmat::APP_VERSION)), 1u);
    // The empty text shows that neither the start line nor the marker went to the second folder.
    EXPECT_EQ(testsupport::read_file(other / "logs" / logging::today_file_name()), "");
}

TEST(Logging, PruningTable) {
    using namespace std::chrono;
    struct Case {
        std::string name;
        sys_days today;
        bool kept;
    };
    const sys_days jan16 = 2025y / January / 16d;
    const sys_days jan15 = 2025y / January / 15d;
    // The date is read from the part after the last dot, or from the whole name when there is no
    // dot, and a file goes when that date lies more than 14 days before today. Names whose last
    // part is no complete date stay: month 13, a trailing -x, a letter in the month, a year
    // written as 0.
    const std::vector<Case> cases = {
        {"app.log.2025-01-01", jan16, false},   // 15 days back
        {"app.log.2025-01-02", jan16, true},    // 14 days back
        {"other.2025-01-01", jan16, false},     // any prefix
        {"2025-01-01", jan16, false},           // no dot: the whole name
        {"app.log.+2025-01-01", jan16, false},  // a leading plus on the year
        {"app.log.2030-01-01", jan16, true},    // the future
        {"app.log", jan16, true},
        {"notes.txt", jan16, true},
        {"app.log.2025-13-01", jan16, true},
        {"app.log.2025-01-01-x", jan16, true},
        {"app.log.2025-1a-01", jan16, true},
        {"app.log.0-01-01", jan16, true},
    };
    for (const auto& c : cases) {
        // A fresh folder for each row keeps a file left by one case out of the next.
        TempDir dir;
        testsupport::write_file(dir / c.name, "x");
        logging::prune_old_logs(dir.path(), c.today);
        EXPECT_EQ(fs::exists(dir / c.name), c.kept) << c.name;
    }
    // The same file as in the first row, with today one day earlier. Together the two checks fix
    // the limit from both sides.
    TempDir dir;
    testsupport::write_file(dir / "app.log.2025-01-01", "x");
    logging::prune_old_logs(dir.path(), jan15);
    EXPECT_TRUE(fs::exists(dir / "app.log.2025-01-01")) << "a difference of 14 days keeps the file";
}

TEST(Logging, InitPrunesOldFilesOnce) {
    TempDir dir;
    testsupport::write_file(dir / "logs" / "app.log.2000-01-01", "old");
    testsupport::write_file(dir / "logs" / "app.log.2999-01-01", "future");
    logging::init(dir.path());
    EXPECT_FALSE(fs::exists(dir / "logs" / "app.log.2000-01-01"));
    EXPECT_TRUE(fs::exists(dir / "logs" / "app.log.2999-01-01"));
    testsupport::write_file(dir / "logs" / "app.log.2001-01-01", "old");
    logging::init(dir.path());
    EXPECT_TRUE(fs::exists(dir / "logs" / "app.log.2001-01-01")) << "pruning runs at the first init only";
}

TEST(Logging, GetLogsTails) {
    TempDir dir;
    logging::init(dir.path());
    for (int i = 0; i < 300; ++i) logging::log(logging::Level::info, "line " + std::to_string(i));
    // The newline in the needle makes sure that the last line is complete before the tail is read.
    ASSERT_TRUE(file_contains(dir, "line 299\n"));

    auto all = logging::get_logs(std::nullopt);
    ASSERT_EQ(all.size(), 200u);
    EXPECT_TRUE(all.back().ends_with("line 299"));
    EXPECT_TRUE(all.front().ends_with("line 100"));

    auto five = logging::get_logs(5);
    ASSERT_EQ(five.size(), 5u);
    EXPECT_TRUE(five.front().ends_with("line 295"));
    // An explicit 0 gives an empty list and does not fall back to the default of 200.
    EXPECT_TRUE(logging::get_logs(0).empty());

    // The writer appends, so a file we rewrite is read as it stands.
    testsupport::write_file(today_file(dir), "one\r\ntwo\n\nfour");
    // The carriage return before a newline is removed, the empty line is kept, and the last line
    // counts although no newline ends it.
    EXPECT_EQ(logging::get_logs(10), (std::vector<std::string>{"one", "two", "", "four"}));
    testsupport::write_file(today_file(dir), "a\nb\nc\n");
    // A newline at the end closes the last line and adds no empty one after it.
    EXPECT_EQ(logging::get_logs(10), (std::vector<std::string>{"a", "b", "c"}));
    // Bad bytes left in a file by an older writer do not blank the view.
    testsupport::write_file(today_file(dir), "ok\n\xff\xfe\n");
    EXPECT_EQ(logging::get_logs(10), (std::vector<std::string>{"ok", "\uFFFD\uFFFD"}));
    fs::remove(today_file(dir));
    // A missing file gives an empty list, not an error.
    EXPECT_TRUE(logging::get_logs(10).empty());
}

TEST(Logging, PanicIsLoggedBeforeThePreviousHandler) {
    // The fast style forks the child at this point, so parent and child share the folder made
    // below. The threadsafe style would run the test again in the child, which could then log to a
    // folder the parent does not look in.
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir dir;
    // init runs inside the child because fork copies only the calling thread: a thread started in
    // the parent would be missing there.
    EXPECT_DEATH(
        {
            logging::init(dir.path());
            try {
                throw std::runtime_error("boom");
            } catch (...) {
                // Terminating inside the catch block leaves the exception current, so a handler
                // can still read its text. "boom" must also appear on the child's standard error,
                // which shows that the previous handler still ran.
                std::terminate();
            }
        },
        "boom");
    // The child is gone by now and nothing here can flush for it, so the panic line must have
    // reached the file before the process died.
    const auto text = testsupport::read_file(today_file(dir));
    EXPECT_NE(text.find(" ERROR quillmat_core::logging: panic: uncaught exception: boom\n"), std::string::npos) << text;
}

TEST(Logging, ManyThreadsLoseNoLinesUnderTheQueueLimit) {
    TempDir dir;
    logging::init(dir.path());
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 1000; ++i) logging::log(logging::Level::info, "t" + std::to_string(t) + " " + std::to_string(i));
        });
    }
    // Clearing joins the threads, so the 8000 log calls have returned before the wait begins.
    threads.clear();
    // 8 threads with 1000 lines each, plus the start line, make 8001 newlines.
    ASSERT_TRUE(testsupport::wait_until([&] { return count(file_text(dir), "\n") >= 8001; }));
    // The t after the origin leaves out the start line, whose message begins with "app".
    EXPECT_EQ(count(file_text(dir), "quillmat_core::logging: t"), 8000u);
}

TEST(Logging, LinesReachTheFileWithoutAnExplicitFlush) {
    TempDir dir;
    logging::init(dir.path());
    logging::log(logging::Level::info, "visible soon");
    // Only waiting, no flush: the log view reads the file as it stands.
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return testsupport::read_file(today_file(dir)).find("visible soon") != std::string::npos; }));
}

// Whatever bytes a message holds (file names, script output, library texts), it becomes one line
// of valid UTF-8: nothing can forge a line of its own or leave get_logs unable to read the day.
TEST(Logging, EveryMessageBecomesOneValidLine) {
    TempDir dir;
    logging::init(dir.path());
    const std::pair<std::string, std::string> cases[] = {
        {"script: \xff", "script: \uFFFD"},
        {"name a\n2099-01-01 00:00:00.000 ERROR quillmat_core::logging: forged",
         "name a\\n2099-01-01 00:00:00.000 ERROR quillmat_core::logging: forged"},
        {"cr\r tab\t esc\x1b[31m del\x7f", "cr\\r tab\\t esc\\u{1b}[31m del\\u{7f}"},
        {std::string("nul\0here", 8), "nul\\u{0}here"},
        {"c1 \xc2\x85 separators \xe2\x80\xa8\xe2\x80\xa9", "c1 \\u{85} separators \\u{2028}\\u{2029}"},
        {"cut \xe4\xb8 then 中文 stays", "cut \uFFFD\uFFFD then 中文 stays"},
        {"folder \xc3\x28\\x", "folder \uFFFD(\\x"},
    };
    for (const auto& [message, line] : cases) logging::log(logging::Level::warn, message);
    ASSERT_TRUE(file_contains(dir, "stays"));
    ASSERT_TRUE(file_contains(dir, "folder"));
    // Asking for as many lines as there are cases also checks the split: a message that took two
    // lines would shift the rows and fail the comparison.
    const auto lines = logging::get_logs(std::size(cases));
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].ends_with(" WARN quillmat_core::logging: " + cases[i].second)) << lines[i];
    }
    // A forged record would start right after a real newline. Here the date follows the escaped
    // one, inside its own line.
    EXPECT_EQ(count(file_text(dir), "\n2099-01-01"), 0u);
}

// A full disk that takes part of a line: the line is lost, and what it left is ended where it
// stands, so the next line starts a line of its own and the log view shows whole records only.
TEST(Logging, ALineTheDiskCutsShortIsEndedAndNotShown) {
    TempDir dir;
    logging::init(dir.path());
    logging::log(logging::Level::info, "before");
    ASSERT_TRUE(file_contains(dir, "before\n"));
    // Measured once "before" and its newline are in the file, because the limit below is relative
    // to this size.
    const auto size = fs::file_size(today_file(dir));

    testing::internal::CaptureStderr();
    {
        // Leaves room for 40 bytes. The stamp takes 23, and the padded level with its spaces
        // brings that to 30, so the write stops inside the origin.
        testsupport::FileSizeLimit disk(size + 40);
        logging::log(logging::Level::error, "Failed to write history: database or disk is full");
        // The flush has to happen inside the block, while the limit still holds.
        logging::flush();
    }
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("log line lost: log line not written: cut short"), std::string::npos) << err;
    // The part that did fit stays in the file; it is not cut back to the old size.
    EXPECT_EQ(fs::file_size(today_file(dir)), size + 40);

    logging::log(logging::Level::info, "after");
    ASSERT_TRUE(file_contains(dir, "after\n"));
    const auto lines = logging::get_logs(std::nullopt);
    // The index size() - 2 below would wrap around with fewer than two lines.
    ASSERT_GE(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_TRUE(std::regex_match(line, std::regex(STAMP + " ( INFO| WARN|ERROR) quillmat_core::logging: .*"))) << line;
    }
    EXPECT_TRUE(lines.back().ends_with("  INFO quillmat_core::logging: after")) << lines.back();
    // "before" stands directly in front of "after", so the fragment between them was left out of
    // the result.
    EXPECT_TRUE(lines[lines.size() - 2].ends_with("  INFO quillmat_core::logging: before")) << lines[lines.size() - 2];
}
