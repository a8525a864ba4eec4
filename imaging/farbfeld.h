// Internal to the imaging library: the farbfeld format (magic, 32-bit big-endian width and
// height, then 16-bit big-endian RGBA pixels), which libvips does not read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include <vips/vips8>

#include "core/base/error.h"

namespace quillmat::transcode::detail {

// Width and height from the first bytes of a farbfeld file.
Result<std::pair<std::uint32_t, std::uint32_t>> farbfeld_size(const std::vector<unsigned char>& head);

// The whole image as 16-bit RGBA, refused before allocation when it needs more than `max_bytes`.
Result<vips::VImage> decode_farbfeld(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace quillmat::transcode::detail
