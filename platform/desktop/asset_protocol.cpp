/*
 * Maps an asset URI to an absolute path, then opens that path for reading if it passes the checks.
 * The first step works on text alone and never touches the disk. The second pins the file with a
 * handle, tests scope, file type, byte size and pixel count against it, and returns a readable
 * descriptor with the size and a guessed MIME type.
 */
#include "platform/desktop/asset_protocol.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "imaging/probe.h"

namespace quillmat::platform {

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Whatever stands before the first slash is dropped: after the prefix, host/home/a%20b.png becomes
// home/a b.png, and the leading slash is then put back.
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
        // Both digits must be present; a trailing %4 rejects the whole URI.
        if (i + 2 >= encoded.size()) return std::nullopt;
        const int hi = hex(encoded[i + 1]);
        const int lo = hex(encoded[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        decoded += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // A NUL would end the C string passed to open() early, naming a different file.
    if (decoded.find('\0') != std::string::npos || decoded.empty()) return std::nullopt;
    if (decoded.front() != '/') decoded.insert(decoded.begin(), '/');
    // Resolves dot segments by text only, so /a/../b gives /b; symbolic links are left to
    // open_asset_file.
    return std::filesystem::path(decoded).lexically_normal();
}

Result<AssetFile> open_asset_file(const std::filesystem::path& file, const config::AssetScope& scope) {
    // A handle that only names the file: opening it has no effect on a device or a FIFO. The
    // scope is then judged by the file this handle holds, and the file is read through it.
    UniqueFd handle(open(file.c_str(), O_PATH | O_CLOEXEC));
    if (!handle) return Error("cannot open " + file.string(), std::strerror(errno));
    const std::string held = "/proc/self/fd/" + std::to_string(handle.get());
    std::error_code ec;
    // The link gives the location of the file actually opened, so a symbolic link is judged by its
    // target. It resolves only while the handle stays open.
    const auto opened = std::filesystem::read_symlink(held, ec);
    if (ec || !scope.contains(opened)) return Error("asset not allowed by the scope: " + file.string());
    struct stat st{};
    if (fstat(handle.get(), &st) != 0) return Error("cannot inspect " + file.string(), std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return Error("not a regular file: " + file.string());
    if (static_cast<std::uint64_t>(st.st_size) > MAX_ASSET_BYTES) {
        return Error(fmt::format("asset too large to show: {} ({} bytes, at most {})", file.string(), st.st_size,
                                 MAX_ASSET_BYTES));
    }
    // A file the probe gives no result for skips the pixel limit and carries on.
    if (auto meta = transcode::probe_image(held); meta) {
        // Widened before multiplying: 70000 x 70000 is 4,900,000,000, which does not fit in 32
        // bits.
        const std::uint64_t pixels = std::uint64_t{meta->width} * meta->height;
        if (pixels > MAX_ASSET_PIXELS) {
            return Error(fmt::format("asset too large to show: {} ({} x {} pixels, at most {} pixels)", file.string(),
                                     meta->width, meta->height, MAX_ASSET_PIXELS));
        }
    }
    // Reopening through the handle reaches the same file without walking the path again.
    UniqueFd fd(open(held.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return Error("cannot open " + file.string(), std::strerror(errno));

    char head[4096];
    ssize_t got;
    do {
        // Reading at an explicit offset leaves the descriptor's position at the start for whoever
        // receives it.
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
