// Where the shell serves what: the pages' scheme, the asset scheme and the command transport,
// and the local HTTP origins that the policy admits for the latter two.
#pragma once

#include <string_view>

namespace quillmat::config {

inline constexpr std::string_view APP_SCHEME = "app";
inline constexpr std::string_view APP_ORIGIN = "app://localhost";
inline constexpr std::string_view ASSET_SCHEME = "asset";
inline constexpr std::string_view ASSET_HTTP_ORIGIN = "http://asset.localhost";
inline constexpr std::string_view IPC_SCHEME = "ipc";
inline constexpr std::string_view IPC_HTTP_ORIGIN = "http://ipc.localhost";

// Replaced in a served page by a fresh nonce for each occurrence and each response.
inline constexpr std::string_view STYLE_NONCE_PLACEHOLDER = "__BIRCH_STYLE_NONCE__";

}  // namespace quillmat::config
