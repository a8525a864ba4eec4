// The daily file itself: a line cut short is ended where it stands and nothing else is ever taken
// out, a new day starts a new file, and the last lines read from the end are the records a reading
// of the whole file would give.
#include "core/base/log_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <random>

#include "core/base/utf8.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace logging = quillmat::logging;
using Clock = std::chrono::system_clock;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

const std::string FIRST = "2026-12-17 13:55:25.371 ERROR quillmat_core::logging: first\n";
const std::string NEXT = "2026-12-17 13:55:25.373  INFO quillmat_core::logging: next\n";

fs::path file_of(const TempDir& dir, Clock::time_point t) {
    return dir / logging::daily_file_name("app", Clock::to_time_t(t));
}

// The whole file read at once and split, as the log view has always read it, keeping only whole
// records: a line is one unless it ends what a write cut short (the mark 0x18 before its line
// feed, a byte no record holds unescaped).
std::vector<std::string> whole_file_lines(const std::string& bytes) {
    const std::string text = quillmat::utf8::lossy(bytes);
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        auto nl = text.find('\n', pos);
        const bool has_nl = nl != std::string::npos;
        if (!has_nl) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        if (has_nl && line.ends_with('\r')) line.pop_back();
        if (line.find('\x18') == std::string::npos) lines.push_back(std::move(line));
        pos = nl + 1;
    }
    return lines;
}

std::string repeated(const std::string& text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

std::vector<std::string> last_of(std::vector<std::string> lines, std::size_t n) {
    if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
    return lines;
}

// Lines of every length from empty to several blocks, with carriage returns, Chinese text and
// bytes that are not UTF-8, some of them cut by a line feed half way through a sequence.
std::string varied_lines(unsigned seed, std::size_t count) {
    std::minstd_rand random(seed);
    const std::string pieces[] = {"x", "中文", "\xff", "\xe4\xb8", "\r", " ", "\t", "\xe2\x80\xa8"};
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t length = random() % 9 == 0 ? random() % 150'000 : random() % 400;
        std::string line = "line " + std::to_string(i) + " ";
        while (line.size() < length) line += pieces[random() % std::size(pieces)];
        out += line + (random() % 7 == 0 ? "\r\n" : "\n");
    }
    return out;
}

}  // namespace

TEST(LogFile, AWriteTheDiskCutsShortIsEndedWhereItStandsAndReadersSkipIt) {
    const std::string line = "2026-12-17 13:55:25.372 ERROR quillmat_core::logging: Failed to write history: "
                             "database or disk is full\n";
    struct Case {
        const char* label;
        std::size_t room;       // bytes of `line` the disk takes
        std::string left;       // what stays of it in the file
        const char* error;      // the append's error, or null when it is written
        std::vector<std::string> shown;  // what the log view shows between FIRST and NEXT
    };
    const std::string torn = "\x18\n";
    const Case cases[] = {
        {"no room at all", 0, "", "log line not written: File too large", {}},
        {"room for one byte", 1, "\n", "log line not written: cut short", {""}},
        {"room for half of it", line.size() / 2, line.substr(0, line.size() / 2 - 2) + torn,
         "log line not written: cut short", {}},
        {"room for all but the line feed", line.size() - 1, line.substr(0, line.size() - 3) + torn,
         "log line not written: cut short", {}},
        {"room for all of it", line.size(), line, nullptr, {line.substr(0, line.size() - 1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const auto now = Clock::now();
        logging::DailyFile file(dir.path(), "app");
        ASSERT_TRUE(file.open(now));
        ASSERT_TRUE(file.append(FIRST, now));
        {
            testsupport::FileSizeLimit disk(FIRST.size() + c.room);
            const auto appended = file.append(line, now);
            EXPECT_EQ(appended.ok(), c.error == nullptr);
            if (!appended && c.error) {
                EXPECT_EQ(appended.error().chain(), c.error);
            }
        }
        EXPECT_EQ(read_file(file_of(dir, now)), FIRST + c.left);
        ASSERT_TRUE(file.append(NEXT, now));
        EXPECT_EQ(read_file(file_of(dir, now)), FIRST + c.left + NEXT);
        const auto records = logging::last_lines(file_of(dir, now), 10);
        ASSERT_TRUE(records.has_value());
        std::vector<std::string> shown{FIRST.substr(0, FIRST.size() - 1)};
        shown.insert(shown.end(), c.shown.begin(), c.shown.end());
        shown.push_back(NEXT.substr(0, NEXT.size() - 1));
        EXPECT_EQ(*records, shown);
    }
}

TEST(LogFile, OpeningEndsAnUnfinishedLastLineAndRemovesNothing) {
    const std::pair<std::string, bool> cases[] = {
        {"", false},
        {FIRST, false},
        {FIRST + "2026-12-17 13:55:25.372 ERROR quillmat_core::logging: database or disk i", true},
        {"a fragment with no line feed at all", true},
        {"a\r\n\n", false},
        {"a\n" + std::string(200'000, 'y'), true},
    };
    for (const auto& [before, unfinished] : cases) {
        TempDir dir;
        const auto now = Clock::now();
        write_file(file_of(dir, now), before);
        logging::DailyFile file(dir.path(), "app");
        const auto opened = file.open(now);
        ASSERT_TRUE(opened) << opened.error().chain();
        ASSERT_TRUE(file.append(NEXT, now));
        const std::string after = before + (unfinished ? "\x18\n" : "") + NEXT;
        EXPECT_EQ(read_file(file_of(dir, now)), after) << before.substr(0, 80);
        const auto records = logging::last_lines(file_of(dir, now), 1);
        ASSERT_TRUE(records.has_value());
        EXPECT_EQ(*records, whole_file_lines(NEXT)) << before.substr(0, 80);
    }
}

// Two processes append to one day's file, one of them on a disk that fills up part way: it keeps
// appending (and failing) for as long as the other one writes, and every line of the other one is
// still there, whole, at the end.
TEST(LogFile, AProcessThatMeetsAFullDiskRemovesNoLineOfAnother) {
    TempDir dir;
    const auto now = Clock::now();
    const auto record = [](const char* who, long i) {
        return "2026-12-17 13:55:25.371  INFO quillmat_core::logging: " + std::string(who) + " " +
               std::to_string(i) + "\n";
    };
    constexpr long OTHER_LINES = 20'000;
    // Reached part way through the other process's lines, so the full one meets it while both write.
    constexpr rlim_t ROOM = 256 * 1024;

    int go[2], stop[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(stop), 0);
    const auto await_eof = [](int fd) {
        char c;
        while (::read(fd, &c, 1) != 0) {
        }
    };
    const pid_t full = ::fork();
    ASSERT_GE(full, 0);
    if (full == 0) {
        ::close(go[1]);
        ::close(stop[1]);
        ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
        testsupport::FileSizeLimit disk(ROOM);
        logging::DailyFile file(dir.path(), "app");
        await_eof(go[0]);
        bool refused = false;
        char c;
        for (long i = 0; ::read(stop[0], &c, 1) < 0 && errno == EAGAIN; ++i) refused |= !file.append(record("full", i), now);
        ::_exit(refused ? 0 : 2);
    }
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::close(go[1]);
        ::close(stop[1]);
        logging::DailyFile file(dir.path(), "app");
        await_eof(go[0]);
        for (long i = 0; i < OTHER_LINES; ++i) {
            if (!file.append(record("other", i), now)) ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(go[0]);
    ::close(stop[0]);
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(stop[1]);
    ASSERT_EQ(::waitpid(full, &status, 0), full);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the full process never met the limit";

    const std::string bytes = read_file(file_of(dir, now));
    std::vector<std::string> others;
    for (const auto& line : whole_file_lines(bytes)) {
        if (line.find(" other ") != std::string::npos) others.push_back(line + "\n");
    }
    ASSERT_EQ(others.size(), static_cast<std::size_t>(OTHER_LINES));
    for (long i = 0; i < OTHER_LINES; ++i) EXPECT_EQ(others[static_cast<std::size_t>(i)], record("other", i));
    // Whatever the full process left of a line it could not finish, the log view shows only whole ones
    // (or, where the disk took one byte of it, the empty line its line feed made).
    const auto shown = logging::last_lines(file_of(dir, now), std::numeric_limits<std::size_t>::max());
    ASSERT_TRUE(shown.has_value());
    for (const auto& line : *shown) {
        if (line.empty()) continue;
        EXPECT_TRUE(line.starts_with("2026-12-17 13:55:25.371  INFO quillmat_core::logging: ")) << line;
    }
}

TEST(LogFile, ALineOfANewDayStartsThatDaysFile) {
    TempDir dir;
    const auto today = Clock::now();
    const auto tomorrow = today + std::chrono::hours(25);
    logging::DailyFile file(dir.path(), "app");
    ASSERT_TRUE(file.open(today));
    ASSERT_TRUE(file.append(FIRST, today));
    ASSERT_TRUE(file.append(NEXT, tomorrow));
    ASSERT_NE(file_of(dir, today), file_of(dir, tomorrow));
    EXPECT_EQ(read_file(file_of(dir, today)), FIRST);
    EXPECT_EQ(read_file(file_of(dir, tomorrow)), NEXT);
}

TEST(LogFile, LastLinesAreTheLinesOfTheWholeFile) {
    std::vector<std::pair<std::string, std::string>> files = {
        {"empty", ""},
        {"small", "one\r\ntwo\n\nfour"},
        {"only line feeds", "\n\n\n"},
        {"carriage return without a line feed at the end", "a\nb\r"},
        {"varied, ends with a line feed", varied_lines(1, 150)},
        {"varied, ends in the middle of a line", varied_lines(2, 120) + "unfinished \xe4\xb8"},
        {"varied, ends with an empty line", varied_lines(3, 120) + "\n"},
        {"one line larger than many blocks", std::string(300'000, 'z')},
        {"lines cut short among whole ones", "one\ntwo cut \x18\n\nthree\n\x18\nfour\r\n"},
        {"more lines cut short than asked for", "one\ntwo\n" + repeated("cut \x18\n", 5'000) + "three\n"},
    };
    // A line feed on either side of the point where one read of the end gives way to the next.
    for (std::size_t tail : {65'534u, 65'535u, 65'536u, 65'537u}) {
        files.emplace_back("tail of " + std::to_string(tail), "first\nsecond\n" + std::string(tail, 'y'));
        files.emplace_back("tail of " + std::to_string(tail) + " with a line feed",
                           "first\nsecond\n" + std::string(tail - 1, 'y') + "\n");
    }
    for (const auto& [label, bytes] : files) {
        TempDir dir;
        write_file(dir / "app.log", bytes);
        const auto all = whole_file_lines(bytes);
        for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{200},
                              all.size() - 1, all.size(), all.size() + 1, std::numeric_limits<std::size_t>::max()}) {
            const auto got = logging::last_lines(dir / "app.log", n);
            ASSERT_TRUE(got.has_value()) << label;
            EXPECT_EQ(*got, last_of(all, n)) << label << ", last " << n;
        }
    }
}

TEST(LogFile, AFileThatCannotBeReadHasNoLines) {
    TempDir dir;
    fs::create_directories(dir / "a-folder");
    EXPECT_EQ(logging::last_lines(dir / "missing", 10), std::nullopt);
    EXPECT_EQ(logging::last_lines(dir / "a-folder", 10), std::nullopt);
}
