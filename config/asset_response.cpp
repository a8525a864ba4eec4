/*
 * Turns a request path into a response: serve_asset tries a short series of table keys and takes
 * the first that can be unpacked. In an HTML page it writes a fresh nonce over each style
 * placeholder and renders the policy with those same nonces, so body and policy belong together
 * and must be sent as a pair. Other files get a type by suffix and no policy.
 */
#include "config/asset_response.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <vector>

#include "config/origins.h"

namespace quillmat::config {

std::uint64_t system_nonce() {
    std::uint64_t value = 0;
    auto* out = reinterpret_cast<unsigned char*>(&value);
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes at the first unfilled byte.
    while (got < sizeof value) {
        const ssize_t n = getrandom(out + got, sizeof value - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (errno != EINTR) std::abort();  // no random source: a nonce must never be guessable
    }
    return value;
}

std::string_view mime_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> types{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".wasm", "application/wasm"},
    }};
    for (const auto& [ext, type] : types) {
        if (path.ends_with(ext)) return type;
    }
    return "application/octet-stream";
}

std::optional<AssetResponse> serve_asset(const AssetTable& table, const ContentPolicy& policy,
                                         std::string_view request_path, const NonceSource& nonce) {
    std::string key(request_path.substr(0, request_path.find_first_of("?#")));
    if (key.empty() || key.front() != '/') key.insert(key.begin(), '/');

    // For "/about?x=1" the keys are /about, /about.html, /about/index.html and /index.html, so an
    // unknown path is answered with the start page.
    const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html",
                                                "/index.html"};
    for (const auto& candidate : candidates) {
        auto body = lookup(table, candidate);
        if (!body) continue;

        // The type follows the key that answered, not the request: when /x.js falls back to the
        // start page, it is sent as text/html.
        AssetResponse response{candidate, std::move(*body), std::string(mime_for(candidate)), {}};
        if (candidate.ends_with(".html")) {
            std::vector<std::string> nonces;
            std::string& text = response.body;
            for (auto at = text.find(STYLE_NONCE_PLACEHOLDER); at != std::string::npos;
                 at = text.find(STYLE_NONCE_PLACEHOLDER, at)) {
                nonces.push_back(std::to_string(nonce()));
                text.replace(at, STYLE_NONCE_PLACEHOLDER.size(), nonces.back());
                // Continues behind the inserted digits, which keeps the nonces in page order.
                at += nonces.back().size();
            }
            const auto hashes = hashes_for_page(table, candidate);
            response.policy = policy.render(hashes, nonces);
        }
        return response;
    }
    return std::nullopt;
}

}  // namespace quillmat::config
