// How a request on the pages' scheme is answered from the embedded files: the lookup with its
// fallbacks, the per-response style nonces and the Content-Security-Policy header of pages.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/asset_table.h"
#include "config/content_policy.h"

namespace quillmat::config {

struct AssetResponse {
    std::string path;  // the table key that answered
    std::string body;
    std::string mime;
    std::optional<std::string> policy;  // for pages only
};

using NonceSource = std::function<std::uint64_t()>;

// A 64-bit number from the system's random source.
std::uint64_t system_nonce();

// nullopt only when neither the path, its fallbacks nor "/index.html" are in the table.
std::optional<AssetResponse> serve_asset(const AssetTable& table, const ContentPolicy& policy,
                                         std::string_view request_path,
                                         const NonceSource& nonce = system_nonce);

std::string_view mime_for(std::string_view path);

}  // namespace quillmat::config
