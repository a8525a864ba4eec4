/*
 * Builds TOML fragments as plain strings: quoting escapes a text byte by byte, while line assembly
 * copies its value verbatim, so string values must be quoted first.
 */
#include "core/tasks/toml_write.h"

#include <fmt/format.h>

#include "core/base/text_escape.h"
#include "core/base/utf8.h"

namespace quillmat::toml_write {

std::optional<std::string> quote(std::string_view text) {
    if (!utf8::is_valid(text)) return std::nullopt;
    std::string out = "\"";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (const auto escape = short_escape(ch); !escape.empty()) {
            out += escape;
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{:04X}", c);
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

std::string line(std::string_view key, std::string_view value) {
    return fmt::format("{} = {}\n", key, value);
}

}  // namespace quillmat::toml_write
