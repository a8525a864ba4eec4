// The escapes that JSON and TOML strings share: a quote, a backslash and five control
// characters, each written as a backslash and one character.
#pragma once

#include <string_view>

namespace quillmat {

// "\\\"" for a quote, "\\n" for a line feed and so on; empty for every other byte.
constexpr std::string_view short_escape(char c) {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\b': return "\\b";
        case '\t': return "\\t";
        case '\n': return "\\n";
        case '\f': return "\\f";
        case '\r': return "\\r";
        default: return {};
    }
}

}  // namespace quillmat
