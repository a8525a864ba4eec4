// The daily file itself: a line reaches it whole or not at all, a new day starts a new file, and
// the last lines read from the end are the lines a reading of the whole file would give.
#include "core/base/log_file.h"

#include <gtest/gtest.h>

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

// The whole file read at once and split, as the log view has always read it.
std::vector<std::string> whole_file_lines(const std::string& bytes) {
    const std::string text = quillmat::utf8::lossy(bytes);
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        auto nl = text.find('\n', pos);
        const bool has_nl = nl != std::string::npos;
        if (!has_nl) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        if (has_nl && line.ends_with('\r')) line.pop_back();
        lines.push_back(std::move(line));
        pos = nl + 1;
    }
    return lines;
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

TEST(LogFile, AWriteTheDiskCutsShortIsTakenBackAndTheNextLineStandsAlone) {
    const std::string line = "2026-12-17 13:55:25.372 ERROR quillmat_core::logging: Failed to write history: "
                             "database or disk is full\n";
    struct Case {
        const char* label;
        std::size_t room;  // bytes of `line` the disk takes
        bool written;
    };
    const Case cases[] = {
        {"no room at all", 0, false},
        {"room for half of it", line.size() / 2, false},
        {"room for all but the line feed", line.size() - 1, false},
        {"room for all of it", line.size(), true},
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
            EXPECT_EQ(appended.ok(), c.written);
            if (!appended) {
                EXPECT_EQ(appended.error().chain(), "log line not written: File too large");
            }
        }
        EXPECT_EQ(read_file(file_of(dir, now)), c.written ? FIRST + line : FIRST);
        ASSERT_TRUE(file.append(NEXT, now));
        EXPECT_EQ(read_file(file_of(dir, now)), (c.written ? FIRST + line : FIRST) + NEXT);
    }
}

TEST(LogFile, OpeningTakesOffAnUnfinishedLastLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {FIRST, FIRST},
        {FIRST + "2026-12-17 13:55:25.372 ERROR quillmat_core::logging: database or disk i",  FIRST},
        {"a fragment with no line feed at all", ""},
        {"a\r\n\n", "a\r\n\n"},
        {"a\n" + std::string(200'000, 'y'), "a\n"},
    };
    for (const auto& [before, kept] : cases) {
        TempDir dir;
        const auto now = Clock::now();
        write_file(file_of(dir, now), before);
        logging::DailyFile file(dir.path(), "app");
        const auto opened = file.open(now);
        ASSERT_TRUE(opened) << opened.error().chain();
        ASSERT_TRUE(file.append(NEXT, now));
        EXPECT_EQ(read_file(file_of(dir, now)), kept + NEXT) << before.substr(0, 80);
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
