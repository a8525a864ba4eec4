/*
 * Builds the page policy as an ordered list of directives and writes it out as header text. Render
 * adds a response's hashes and nonces to the text alone and leaves the directives unchanged, so
 * one policy can serve many responses.
 */
#include "config/content_policy.h"

#include "config/origins.h"

namespace quillmat::config {

std::string ContentPolicy::render(std::span<const std::string_view> script_hashes,
                                  std::span<const std::string> style_nonces) const {
    std::string out;
    for (const auto& [name, sources] : directives) {
        if (!out.empty()) out += "; ";
        out += name;
        for (const auto& s : sources) out += ' ' + s;
        // Hashes and nonces attach to directives already in the list: without a script-src entry
        // the hashes would not appear in the text.
        if (name == "script-src") {
            for (auto h : script_hashes) (out += ' ') += h;
        } else if (name == "style-src") {
            // Browsers that support nonces ignore 'unsafe-inline' once a nonce is listed, so a
            // page with placeholders needs one on each inline style element, while a page without
            // them keeps 'unsafe-inline' in force.
            for (const auto& n : style_nonces) out += " 'nonce-" + n + "'";
        }
    }
    return out;
}

ContentPolicy app_content_policy(std::string_view dev_server_origin) {
    const std::string asset_origin(ASSET_HTTP_ORIGIN);
    const std::string ipc_origin(IPC_HTTP_ORIGIN);
    ContentPolicy policy{{
        {"default-src", {"'self'"}},
        {"script-src", {"'self'"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"img-src", {"'self'", "asset:", asset_origin, "data:"}},
        {"media-src", {"'self'", "asset:", asset_origin}},
        {"connect-src", {"'self'", "ipc:", ipc_origin}},
        {"font-src", {"'self'", "data:"}},
        {"object-src", {"'none'"}},
        // The pages use no frames or workers; a frame inside them would share their command bridge.
        {"frame-src", {"'none'"}},
        {"child-src", {"'none'"}},
        {"base-uri", {"'self'"}},
    }};
    if (dev_server_origin.empty()) return policy;
    const std::string origin(dev_server_origin);
    std::string socket = origin;
    if (socket.starts_with("http")) socket.replace(0, 4, "ws");
    for (auto& [name, sources] : policy.directives) {
        if (name == "script-src" || name == "style-src" || name == "img-src") sources.push_back(origin);
        if (name == "connect-src") {
            sources.push_back(origin);
            sources.push_back(socket);
        }
    }
    return policy;
}

}  // namespace quillmat::config
