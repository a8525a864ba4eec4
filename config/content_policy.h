// The content-security policy under which the embedded pages run, as ordered directives, and its
// text for one response with that response's script hashes and style nonces added.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmat::config {

struct ContentPolicy {
    std::vector<std::pair<std::string, std::vector<std::string>>> directives;

    // "name src src; name src; ..." with the hashes appended to script-src and one
    // 'nonce-N' source per nonce appended to style-src.
    std::string render(std::span<const std::string_view> script_hashes = {},
                       std::span<const std::string> style_nonces = {}) const;
};

// The policy of the application's pages; a development build that loads them from a local
// development server admits that one origin (and its live-reload socket) as well.
ContentPolicy app_content_policy(std::string_view dev_server_origin = {});

}  // namespace quillmat::config
