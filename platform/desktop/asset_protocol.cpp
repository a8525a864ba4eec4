#include "platform/desktop/asset_protocol.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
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
    encoded = encoded.substr(0, encoded.find_first_of("?#"));

    std::string decoded;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            decoded += encoded[i];
            continue;
        }
        if (i + 2 >= encoded.size()) return std::nullopt;
        const int hi = hex(encoded[i + 1]);
        const int lo = hex(encoded[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        decoded += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (decoded.find('\0') != std::string::npos || decoded.empty()) return std::nullopt;
    if (decoded.front() != '/') decoded.insert(decoded.begin(), '/');
    return std::filesystem::path(decoded).lexically_normal();
}

Result<AssetFile> open_asset_file(const std::filesystem::path& file) {
    // Non-blocking so that a FIFO's open returns at once; it is refused below anyway.
    UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return Error("cannot open " + file.string(), std::strerror(errno));
    struct stat st{};
    if (fstat(fd.get(), &st) != 0) return Error("cannot inspect " + file.string(), std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return Error("not a regular file: " + file.string());
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

    char head[4096];
    ssize_t got;
    do {
        got = pread(fd.get(), head, sizeof head, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return Error("cannot read " + file.string(), std::strerror(errno));

    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(file.c_str(), reinterpret_cast<const guchar*>(head),
                                       static_cast<gsize>(got), &uncertain);
    gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    AssetFile out{std::move(fd), static_cast<std::uint64_t>(st.st_size),
                  mime ? mime : "application/octet-stream"};
    g_free(mime);
    g_free(type);
    return out;
}

}  // namespace quillmat::platform
