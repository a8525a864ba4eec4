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
    // A whole request; none for downloads, whose time depends on their length (below).
    std::optional<std::chrono::milliseconds> total_timeout;
    // Fails a transfer whose average speed stays under `min_bytes_per_second` for `slow_window`.
    std::size_t min_bytes_per_second = 1;
    std::chrono::seconds slow_window{30};
    // Once the server has given the length, a transfer may last at most `base` plus the time the
    // length takes at `bytes_per_second`, so a trickle just above the floor still ends.
    struct LengthAllowance {
        std::chrono::seconds base;
        std::size_t bytes_per_second;
    };
    std::optional<LengthAllowance> length_allowance;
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
