// The file an address of the asset scheme names: "asset://localhost/<percent-encoded path>".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/asset_scope.h"
#include "core/base/error.h"
#include "core/base/unique_fd.h"

namespace quillmat::platform {

// The decoded, lexically normalised absolute path; nullopt for another scheme, a broken
// percent-escape or an embedded NUL. Whether the file may be served is the asset scope's call.
std::optional<std::filesystem::path> asset_path_from_uri(std::string_view uri);

// The most a page is served: beyond this it would stall decoding what no window can show.
inline constexpr std::uint64_t MAX_ASSET_BYTES = 256ull * 1024 * 1024;
inline constexpr std::uint64_t MAX_ASSET_PIXELS = 150'000'000;

// A file ready to be streamed: positioned at its start, with its size and media type (guessed
// from its name and first bytes). Only regular files below the scope are served, judged by the
// file actually opened (so a link swapped in after the check cannot redirect it), and only up to
// the limits above (an image by its header's pixel count). Opening never waits on a FIFO or a
// device. It reads from the disk, so it belongs on a worker thread.
struct AssetFile {
    UniqueFd fd;
    std::uint64_t size = 0;
    std::string mime;
};
Result<AssetFile> open_asset_file(const std::filesystem::path& file, const config::AssetScope& scope);

}  // namespace quillmat::platform
