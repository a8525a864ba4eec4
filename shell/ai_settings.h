// The AI service settings: which chat service the assistant talks to. They live in
// <data>/ai_settings.toml and are read afresh on every use; a missing or damaged file means the
// defaults. The file holds the user's API key, so it is kept readable by its owner only.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.h"

namespace quillmat::ai_settings {

inline constexpr std::string_view FILE_NAME = "ai_settings.toml";

// Kept exactly as the user entered them; the chat client trims at use.
struct AiSettings {
    std::string api_base;
    std::string api_key;
    std::string model;
    std::string api_protocol;

    // The service's default base URL, no key, "gpt-4o-mini", "openai".
    static AiSettings defaults();

    friend bool operator==(const AiSettings&, const AiSettings&) = default;
};

// Never fails: anything short of a valid document with string values gives the defaults.
AiSettings load_ai_settings(const std::filesystem::path& data_dir);

// The four `key = "value"` lines; an error when a value is not valid UTF-8.
Result<std::string> settings_toml_text(const AiSettings& settings);

// Creates the data folder if needed and replaces the file in one step (owner-only temporary
// file, then rename).
Status save_ai_settings(const std::filesystem::path& data_dir, const AiSettings& settings);

// The JSON object the pages see, members in field order.
nlohmann::ordered_json to_json(const AiSettings& settings);

}  // namespace quillmat::ai_settings
