/*
 * Loads and saves the AI settings as four TOML strings and turns them into JSON for the pages.
 * Loading fills a set of defaults from the file and gives back the plain defaults if anything is
 * wrong. Saving builds the complete text before the file is touched, so a value that cannot be
 * written leaves the old file as it was.
 */
#include "shell/ai_settings.h"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "core/base/fileops.h"
#include "core/base/text_file.h"
#include "core/tasks/toml_write.h"
#include "shell/llm.h"

namespace quillmat::ai_settings {

namespace fs = std::filesystem;

namespace {

// Any key present must hold a string; a missing one keeps the default.
bool take_string(const toml::table& tbl, std::string_view key, std::string& field) {
    // True means the field is usable, whether filled or left alone; false means the key holds
    // something other than a string.
    const auto* node = tbl.get(key);
    if (!node) return true;
    const auto* s = node->as_string();
    if (!s) return false;
    field = s->get();
    return true;
}

std::optional<AiSettings> parse(std::string_view text) {
    toml::table tbl;
    try {
        tbl = toml::parse(text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
    auto settings = AiSettings::defaults();
    // All or nothing: if model is a number, a valid api_base read before it is dropped as well,
    // and load_ai_settings returns the defaults.
    if (!take_string(tbl, "api_base", settings.api_base) || !take_string(tbl, "api_key", settings.api_key) ||
        !take_string(tbl, "model", settings.model) || !take_string(tbl, "api_protocol", settings.api_protocol)) {
        return std::nullopt;
    }
    return settings;
}

}  // namespace

AiSettings AiSettings::defaults() {
    return AiSettings{std::string(llm::DEFAULT_API_BASE), "", "gpt-4o-mini", "openai"};
}

AiSettings load_ai_settings(const fs::path& data_dir) {
    auto text = read_text_file(data_dir / FILE_NAME);
    if (!text) return AiSettings::defaults();
    return parse(*text).value_or(AiSettings::defaults());
}

Result<std::string> settings_toml_text(const AiSettings& settings) {
    std::string text;
    for (const auto& [key, value] : {std::pair<std::string_view, const std::string&>{"api_base", settings.api_base},
                                     {"api_key", settings.api_key},
                                     {"model", settings.model},
                                     {"api_protocol", settings.api_protocol}}) {
        // Quoting handles the characters TOML treats specially, so a quote or line break in a
        // value cannot end its line early.
        const auto quoted = toml_write::quote(value);
        if (!quoted) return Error("ai_settings.toml 序列化失败");
        text += toml_write::line(key, *quoted);
    }
    return text;
}

Status save_ai_settings(const fs::path& data_dir, const AiSettings& settings) {
    std::error_code ec;
    // An existing folder is not an error here, so this can run on every save.
    fs::create_directories(data_dir, ec);
    if (ec) return Error(fmt::format("Failed to create data directory: {}", data_dir.string()), ec.message());

    auto text = settings_toml_text(settings);
    if (!text) return std::move(text).error();

    // Owner-only from the first byte: the file holds the key.
    return fileops::replace_file(data_dir / FILE_NAME, *text, 0600);
}

nlohmann::ordered_json to_json(const AiSettings& settings) {
    // The ordered type keeps insertion order; the plain json type would sort the members by name.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["api_base"] = settings.api_base;
    j["api_key"] = settings.api_key;
    j["model"] = settings.model;
    j["api_protocol"] = settings.api_protocol;
    return j;
}

}  // namespace quillmat::ai_settings
