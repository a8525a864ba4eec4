// UTF-8 helpers for text that arrives from file names, files and users.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmat::utf8 {

bool is_valid(std::string_view text);

// Code points of valid UTF-8 text; nullopt when the text is not valid UTF-8.
std::optional<std::vector<char32_t>> decode(std::string_view text);

std::string encode(char32_t cp);

// Unicode White_Space property.
bool is_space(char32_t cp);

// The text with Unicode white space removed from both ends (the text must be valid UTF-8).
std::string_view trim(std::string_view text);

// Invalid sequences replaced by U+FFFD, as lossy conversions of file names do.
std::string lossy(std::string_view bytes);

// A path as text for messages and scripts: its bytes, lossy as above.
std::string path_text(const std::filesystem::path& path);

// Folds A-Z to a-z and leaves every other byte alone, whatever the locale.
std::string ascii_lower(std::string_view text);

// Lossy as above, and every control character (C0 and C1, DEL, the line and paragraph separators)
// written as an escape ("\n", "\r", "\t", else "\u{1b}"), so the text cannot leave its line.
std::string one_line(std::string_view bytes);

}  // namespace quillmat::utf8
