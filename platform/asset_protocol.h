// The file an address of the asset scheme names: "asset://localhost/<percent-encoded path>".
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quillmat::platform {

// The decoded, lexically normalised absolute path; nullopt for another scheme, a broken
// percent-escape or an embedded NUL. Whether the file may be served is the asset scope's call.
std::optional<std::filesystem::path> asset_path_from_uri(std::string_view uri);

}  // namespace quillmat::platform
