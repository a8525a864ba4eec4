// Pieces of TOML text for the files we write ourselves in a fixed key order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmat::toml_write {

// A TOML basic string with its quotes; nullopt when the text is not valid UTF-8.
std::optional<std::string> quote(std::string_view text);

// `key = value` plus a line feed.
std::string line(std::string_view key, std::string_view value);

inline std::string boolean(bool b) { return b ? "true" : "false"; }

}  // namespace quillmat::toml_write
