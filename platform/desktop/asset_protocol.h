// The file an address of the asset scheme names: "asset://localhost/<percent-encoded path>".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/unique_fd.h"

namespace quillmat::platform {

// The decoded, lexically normalised absolute path; nullopt for another scheme, a broken
// percent-escape or an embedded NUL. Whether the file may be served is the asset scope's call.
std::optional<std::filesystem::path> asset_path_from_uri(std::string_view uri);

// A file ready to be streamed: positioned at its start, with its size and media type (guessed
// from its name and first bytes). Only regular files are served; opening never waits on a FIFO
// or a device. It reads from the disk, so it belongs on a worker thread.
struct AssetFile {
    UniqueFd fd;
    std::uint64_t size = 0;
    std::string mime;
};
Result<AssetFile> open_asset_file(const std::filesystem::path& file);

}  // namespace quillmat::platform
