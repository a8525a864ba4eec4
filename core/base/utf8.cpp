/*
 * Checks, decodes, encodes and cleans UTF-8 text. Whatever walks over text rests on one strict
 * decoder, which reports a bad sequence as length 0. The strict functions stop there, while the
 * lossy ones put U+FFFD in its place and go on with the next byte.
 */
#include "core/base/utf8.h"

#include <fmt/format.h>

namespace quillmat::utf8 {

namespace {

// Decodes one code point starting at i; returns its length, or 0 when the bytes there are not
// a valid, shortest-form UTF-8 sequence of a scalar value.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2; cp = b0 & 0x1F; min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3; cp = b0 & 0x0F; min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4; cp = b0 & 0x07; min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, and this check keeps the loop below
    // inside the view.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
        // sign.
        cp = (cp << 6) | (b & 0x3F);
    }
    // `min` rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
    // Surrogates and values past U+10FFFF are no scalar values.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return len;
}

// Hands `each` every code point with its bytes; a byte that starts no valid sequence is handed
// over as U+FFFD with the replacement's own bytes, which is what makes the lossy forms lossy.
template <typename Each>
void for_each_sequence(std::string_view bytes, Each each) {
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp;
        const auto n = decode_one(bytes, i, cp);
        if (n == 0) {
            each(char32_t{0xFFFD}, std::string_view("\xEF\xBF\xBD"));
            // Only one byte is skipped, so a valid sequence right after a bad byte is still found.
            // A cut-off E2 82 therefore becomes two replacements.
            ++i;
        } else {
            each(cp, bytes.substr(i, n));
            i += n;
        }
    }
}

}  // namespace

bool is_valid(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        const auto n = decode_one(text, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::optional<std::vector<char32_t>> decode(std::string_view text) {
    std::vector<char32_t> out;
    // There are never more code points than bytes, so this is room enough.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        const auto n = decode_one(text, i, cp);
        if (n == 0) return std::nullopt;
        out.push_back(cp);
        i += n;
    }
    return out;
}

// `cp` must be a scalar value; the range is not checked here.
std::string encode(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

bool is_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// One pass: `begin` stays at the first character that is not white space and `end` moves behind
// each later one. " a b " gives begin 1 and end 4, so "a b". The result points into `text`, and is
// empty when there is only white space.
std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seen = false;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        auto n = decode_one(text, i, cp);
        if (n == 0) n = 1, cp = 0xFFFD;
        if (!is_space(cp)) {
            if (!seen) begin = i, seen = true;
            end = i + n;
        }
        i += n;
    }
    return seen ? text.substr(begin, end - begin) : std::string_view{};
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for_each_sequence(bytes, [&](char32_t, std::string_view sequence) { out.append(sequence); });
    return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy(path.native()); }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A backslash in the input is left as it is, so the result is for reading and cannot be turned
// back.
std::string one_line(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for_each_sequence(bytes, [&](char32_t cp, std::string_view sequence) {
        if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
            out.append(sequence);
        }
    });
    return out;
}

}  // namespace quillmat::utf8
