// The configuration file quill_mat.toml: the `general` settings the engine reads, the legacy task
// rules of older versions, and the rewrite that keeps only `general` once those are migrated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <toml++/toml.h>

#include "core/base/error.h"

namespace quillmat::tasks {

struct General {
    std::uint32_t workers = 2;
    bool notify_default = true;
};

struct LegacyMatch {
    std::optional<std::vector<std::string>> ext;
    std::optional<std::uint32_t> min_width;
    std::optional<std::uint32_t> min_height;
    std::optional<float> min_megapixels;
    std::optional<bool> has_exif;
};

struct LegacyConvert {
    std::string format;  // "webp" or "avif"
    std::uint8_t quality = 0;
    std::optional<std::uint64_t> max_kb;
};

struct LegacyOrganize {
    std::optional<std::string> into;
};

using LegacyAction = std::variant<LegacyConvert, LegacyOrganize>;

struct LegacyRule {
    LegacyMatch match;
    std::vector<LegacyAction> actions;
};

struct LegacyTask {
    std::string name;
    std::string watch;
    bool enabled = true;
    std::optional<bool> notify;
    std::vector<LegacyRule> rules;
};

struct LegacyConfig {
    General general;
    std::vector<LegacyTask> tasks;
};

// Decodes the `general` table (defaults for what is absent).
Result<General> deserialize_general(const toml::table& general);

// Decodes a whole parsed document: `general` and the legacy `tasks` array.
Result<LegacyConfig> parse_legacy_config(const toml::table& document);

// Writes a file holding only the `general` table, in place.
Status rewrite_legacy_config(const std::filesystem::path& config_path, std::uint32_t workers, bool notify_default);

// Wraps a rewrite failure as "重写配置失败: {path}"; success stays success.
Status rewrite_error(Status result, const std::filesystem::path& config_path);

}  // namespace quillmat::tasks
