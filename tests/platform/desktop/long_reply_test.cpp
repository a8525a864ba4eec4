#include "platform/desktop/long_reply.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using quillmat::platform::LongReplies;

namespace {

// Everything the page takes for `handle`, asking as many times as the handle says.
std::vector<std::string> take_all(LongReplies& replies, const LongReplies::Handle& handle, const std::string& owner) {
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < handle.pieces; ++i) {
        auto piece = replies.next(handle.token, owner);
        if (!piece) break;
        pieces.push_back(*piece);
    }
    return pieces;
}

bool starts_inside_character(const std::string& piece) {
    return !piece.empty() && (static_cast<unsigned char>(piece[0]) & 0xC0) == 0x80;
}

std::string repeated(const std::string& unit, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += unit;
    return text;
}

}  // namespace

struct PieceCase {
    const char* name;
    std::size_t piece_bytes;
    std::string text;
};

void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.name; }

class LongReplyPieces : public testing::TestWithParam<PieceCase> {};

// The page joins the pieces in the order it gets them: they must give back the text, each piece
// within the size and none cut inside a character (each becomes a script string on its own).
TEST_P(LongReplyPieces, ArriveWholeInOrderAndCutBetweenCharacters) {
    const PieceCase& c = GetParam();
    LongReplies replies(c.piece_bytes);
    std::string text = c.text;
    const auto handle = replies.keep(std::move(text), "main").value();
    const auto pieces = take_all(replies, handle, "main");
    ASSERT_EQ(pieces.size(), handle.pieces);
    std::string joined;
    for (const auto& piece : pieces) {
        EXPECT_FALSE(piece.empty());
        EXPECT_LE(piece.size(), c.piece_bytes);
        EXPECT_FALSE(starts_inside_character(piece)) << piece;
        joined += piece;
    }
    EXPECT_EQ(joined, c.text);
    EXPECT_FALSE(replies.holds(handle.token)) << "the reply is let go once its last piece is out";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LongReplyPieces,
    testing::Values(PieceCase{"exact_multiple", 4, "[1,2,3,45]12"},
                    PieceCase{"one_short_piece", 64, "[\"a\"]"},
                    // Three-byte characters that straddle every boundary of a four-byte piece.
                    PieceCase{"chinese_across_boundaries", 4, "[\"" + repeated("图", 9) + "\"]"},
                    // A four-byte character and two-byte ones, each offset from the last.
                    PieceCase{"mixed_widths", 5, "\"a\xF0\x9F\x90\xA6" "b\xC3\xA9\xC3\xA9" "cd\xE4\xB8\xAD\""},
                    PieceCase{"large", 1024 * 1024,
                              "[" + repeated("{\"src\":\"/home/u/in/图-00001.jpg\",\"status\":\"ok\"},", 60000) +
                                  "null]"}),
    [](const testing::TestParamInfo<PieceCase>& info) { return std::string(info.param.name); });

// A handle is good for one reply, once, and only for the window that was answered with it.
TEST(LongReplies, HandleServesItsOwnWindowOnceAndCannotBeReused) {
    LongReplies replies(4);
    const auto first = replies.keep("[\"one\",\"two\"]", "main").value();
    const auto second = replies.keep("[\"one\",\"two\"]", "main").value();
    EXPECT_NE(first.token, second.token);
    EXPECT_EQ(first.token.size(), 32u);

    EXPECT_EQ(replies.next(first.token, "tray"), std::nullopt) << "another window cannot take it";
    const auto pieces = take_all(replies, first, "main");
    EXPECT_EQ(pieces.size(), first.pieces) << "asking from another window took nothing";
    EXPECT_EQ(replies.next(first.token, "main"), std::nullopt) << "a used handle names nothing";
    EXPECT_EQ(replies.next("", "main"), std::nullopt);

    EXPECT_TRUE(replies.holds(second.token)) << "the other reply is untouched";
    EXPECT_EQ(replies.next(second.token, "main"), "[\"on");
}
