// Replies written piece by piece must be byte for byte what the JSON library writes for the same
// values: the pages have always parsed that text, and some compare it.
#include "shell/json_text.h"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

using quillmat::shell::JsonText;
using nlohmann::json;

namespace {

std::string library_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string every_control_character() {
    std::string out;
    for (int c = 0; c < 0x20; ++c) out += static_cast<char>(c);
    return out;
}

}  // namespace

TEST(JsonText, StringsAreEscapedAsTheJsonLibraryEscapesThem) {
    const std::string cases[] = {
        "",
        "plain /w/IMG_0001.jpg",
        "quote \" backslash \\ slash /",
        every_control_character(),
        "del \x7f c1 \xc2\x85 separators \xe2\x80\xa8\xe2\x80\xa9",
        "照片整理 /home/用户/图片/小猫 & <b>.jpg",
        "astral \xf0\x9f\x98\x80 and \xf0\x9f\x8c\x8d",
        "Failed to decode: line one\nline two\r\n\ttabbed",
        std::string("nul \0 inside", 12),
        std::string(200'000, '"'),
    };
    for (const auto& text : cases) {
        JsonText out;
        out.string(text);
        EXPECT_EQ(out.size(), library_text(text).size());
        EXPECT_EQ(out.take(), library_text(text)) << text.substr(0, 40);
    }
}

TEST(JsonText, NumbersAndRawTextAcrossManyPieces) {
    // Enough text to fill several pieces of every size, so that values land on piece boundaries.
    json expected = json::array();
    JsonText out;
    out.raw("[");
    for (std::uint64_t i = 0; i < 400'000; ++i) {
        const std::uint64_t n = i % 3 == 0 ? std::numeric_limits<std::uint64_t>::max() - i : i * 7919;
        const std::string text = "entry " + std::to_string(i) + (i % 5 == 0 ? "\n\"中\"" : "");
        if (i) out.raw(",");
        out.raw("[");
        out.number(n);
        out.raw(",");
        out.string(text);
        out.raw("]");
        expected.push_back(json::array({n, text}));
    }
    out.raw("]");
    const std::string want = library_text(expected);
    EXPECT_EQ(out.size(), want.size());
    const std::string got = out.take();
    EXPECT_TRUE(got == want) << "first difference at byte "
                             << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
    EXPECT_EQ(out.size(), 0u);
    EXPECT_EQ(out.take(), "") << "taking empties the text";
}
