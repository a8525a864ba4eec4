// One HTTPS GET for the updater: TLS always verified, redirects refused rather than followed,
// the body held in memory up to a cap, with optional progress callbacks. Blocking; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/base/error.h"

namespace quillmat::platform {

struct HttpsOptions {
    std::chrono::milliseconds connect_timeout{15'000};
    // A whole request; none for downloads, which the stall limit guards instead.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Fails a transfer that moves no byte for this long.
    std::chrono::milliseconds stall_timeout{30'000};
    std::size_t max_bytes = 0;  // 0: no cap
    // Trust anchors instead of the system's; only tests set it.
    std::filesystem::path ca_file;
};

struct TransferEvents {
    // Before the first byte of the body; the length when the server gave one.
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::size_t chunk_length)> chunk;
};

Result<std::string> https_get(const std::string& url, const HttpsOptions& options,
                              const TransferEvents& events = {});

}  // namespace quillmat::platform
