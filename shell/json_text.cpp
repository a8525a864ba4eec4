#include "shell/json_text.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/text_escape.h"

namespace quillmat::shell {

namespace {

// Pieces start small, so a short reply stays short, and double with the text up to a size above
// the one from which the C library always maps memory of its own: a large piece freed goes
// straight back to the system instead of staying in the process.
constexpr std::size_t FIRST_PIECE_BYTES = 64 * 1024;
constexpr std::size_t LARGEST_PIECE_BYTES = 64 * 1024 * 1024;

// The most one byte of text can become: a control character written as \u00XX.
constexpr std::size_t MAX_ESCAPED_BYTES = 6;

constexpr char HEX[] = "0123456789abcdef";

}  // namespace

std::string& JsonText::room_for(std::size_t bytes) {
    if (pieces_.empty() || pieces_.back().capacity() - pieces_.back().size() < bytes) {
        std::string piece;
        piece.reserve(std::max(bytes, std::clamp(size_, FIRST_PIECE_BYTES, LARGEST_PIECE_BYTES)));
        pieces_.push_back(std::move(piece));
    }
    return pieces_.back();
}

void JsonText::raw(std::string_view text) {
    room_for(text.size()).append(text);
    size_ += text.size();
}

void JsonText::string(std::string_view text) {
    std::string& out = room_for(text.size() * MAX_ESCAPED_BYTES + 2);
    const std::size_t before = out.size();
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        if (const auto escape = short_escape(text[i]); !escape.empty()) {
            out += escape;
        } else {
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    out.append(text.substr(run));
    out += '"';
    size_ += out.size() - before;
}

void JsonText::number(std::uint64_t value) {
    const fmt::format_int digits(value);
    raw(std::string_view(digits.data(), digits.size()));
}

std::string JsonText::take() {
    std::string text;
    text.reserve(size_);
    for (auto& piece : pieces_) {
        text += piece;
        std::string().swap(piece);
    }
    pieces_.clear();
    size_ = 0;
    return text;
}

}  // namespace quillmat::shell
