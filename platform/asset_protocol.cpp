/*
 * Turns an asset address into the absolute path it names, working on the text alone and never
 * touching the disk. The host is skipped, the query is cut off, percent escapes are decoded and
 * the path is normalised last.
 */
#include "platform/asset_protocol.h"

#include <string>

namespace quillmat::platform {

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::filesystem::path> asset_path_from_uri(std::string_view uri) {
    constexpr std::string_view prefix = "asset://";
    if (!uri.starts_with(prefix)) return std::nullopt;
    uri.remove_prefix(prefix.size());
    const auto slash = uri.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view encoded = uri.substr(slash + 1);
    // Cut before decoding, so an escaped %3F or %23 stays part of the file name.
    encoded = encoded.substr(0, encoded.find_first_of("?#"));

    std::string decoded;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            decoded += encoded[i];
            continue;
        }
        // Both digits must exist: "a%4" has size 3 and the escape at 1, so it is refused.
        if (i + 2 >= encoded.size()) return std::nullopt;
        const int hi = hex(encoded[i + 1]);
        const int lo = hex(encoded[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        decoded += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (decoded.find('\0') != std::string::npos || decoded.empty()) return std::nullopt;
    // "%2Fhome%2Fa" and "home/a" both become "/home/a".
    if (decoded.front() != '/') decoded.insert(decoded.begin(), '/');
    return std::filesystem::path(decoded).lexically_normal();
}

}  // namespace quillmat::platform
