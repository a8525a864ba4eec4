/*
 * Checks that a snapshot of file states, keyed by path, answers holds() with true only for the
 * exact state last noted. The first test changes one aspect of a state at a time. The second runs
 * rounds of note and forget over many paths, then works out from each index what must be left, so
 * the order of its loops matters.
 */
#include "platform/system/file_snapshot.h"

#include <gtest/gtest.h>

#include <string>

using quillmat::platform::FileSnapshot;
using quillmat::platform::FileState;

namespace {

// Both time fields get the same value, so a case with another `modified` changes them together.
FileState state(std::int64_t size, std::int64_t modified = 1000) { return {0100644, size, modified, modified}; }

}  // namespace

TEST(FileSnapshot, HoldsAFileOnlyAsItWasLastNoted) {
    FileSnapshot snap;
    snap.note("/card/a.jpg", state(10));
    snap.note("/card/b.jpg", state(20));
    EXPECT_TRUE(snap.holds("/card/a.jpg", state(10)));
    EXPECT_EQ(snap.files(), 2u);
    struct Case {
        const char* path;
        FileState now;
        const char* why;
    } cases[] = {
        {"/card/a.jpg", state(11), "another size"},
        {"/card/a.jpg", state(10, 1001), "other times"},
        {"/card/a.jpg", {0100600, 10, 1000, 1000}, "another mode"},
        {"/card/b.jpg", state(10), "another file's state"},
        {"/card/c.jpg", state(10), "never noted"},
    };
    for (const auto& c : cases) EXPECT_FALSE(snap.holds(c.path, c.now)) << c.why;

    // A second note for a path replaces its state and adds no file: the count ends at 1 once this
    // path is forgotten.
    snap.note("/card/a.jpg", state(11));
    EXPECT_TRUE(snap.holds("/card/a.jpg", state(11)));
    EXPECT_FALSE(snap.holds("/card/a.jpg", state(10)));
    snap.forget("/card/a.jpg");
    snap.forget("/card/never.jpg");
    EXPECT_FALSE(snap.holds("/card/a.jpg", state(11)));
    EXPECT_EQ(snap.files(), 1u);
}

// Enough files that changes are folded into the sorted part more than once, with files changed,
// forgotten and noted again on both sides of a fold.
TEST(FileSnapshot, KeepsEveryFileThroughFoldsAndLetsGoOfThoseThatWent) {
    constexpr int FILES = 50'000;
    // 12345 gives "/card/DCIM/12/IMG_12345.JPG". Paths are not noted in string order, as folder 10
    // sorts before folder 2.
    const auto path = [](int i) { return "/card/DCIM/" + std::to_string(i / 1000) + "/IMG_" + std::to_string(i) + ".JPG"; };
    FileSnapshot snap;
    for (int i = 0; i < FILES; ++i) snap.note(path(i), state(i));
    EXPECT_EQ(snap.files(), static_cast<std::size_t>(FILES));
    const auto bytes_full = snap.bytes();
    for (int i = 0; i < FILES; i += 3) snap.note(path(i), state(i + 1));
    for (int i = 0; i < FILES; i += 5) snap.forget(path(i));
    for (int i = 0; i < FILES; i += 10) snap.forget(path(i));  // forgotten already
    // Multiples of 15 were changed, then forgotten, and now return with a third state.
    for (int i = 0; i < FILES; i += 15) snap.note(path(i), state(-i));

    std::size_t kept = 0;
    for (int i = 0; i < FILES; ++i) {
        FileState now = state(i % 3 == 0 ? i + 1 : i);
        // Tested before the multiples of 5, which include these: 30 is held with size -30, 10 is
        // gone, 9 has size 10.
        if (i % 15 == 0) {
            now = state(-i);
        } else if (i % 5 == 0) {
            ASSERT_FALSE(snap.holds(path(i), state(i))) << i;
            ASSERT_FALSE(snap.holds(path(i), state(i + 1))) << i;
            continue;
        }
        ASSERT_TRUE(snap.holds(path(i), now)) << i;
        ++kept;
    }
    // 50,000 less the 6,666 multiples of 5 that are not multiples of 15: 43,334.
    EXPECT_EQ(snap.files(), kept);

    for (int i = 0; i < FILES; ++i) snap.forget(path(i));
    EXPECT_EQ(snap.files(), 0u);
    // What went is let go of, but for the last changes that wait to be folded in.
    EXPECT_LT(snap.bytes(), bytes_full / 2);
}
