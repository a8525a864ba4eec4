// Internal to the imaging library: the PAM format ("P7", then KEY value lines up to ENDHDR, then
// big-endian samples of one or two bytes), which libvips does not read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>

#include <vips/vips8>

#include "core/base/error.h"

namespace quillmat::transcode::detail {

// Width and height from the header.
Result<std::pair<std::uint32_t, std::uint32_t>> pam_size(const std::filesystem::path& path);

// The whole image as grey, grey with alpha, RGB or RGBA (by its depth of 1 to 4) at 8 bits, or
// 16 bits when the maximum value exceeds 255; samples are stretched to the full range. Refused
// before allocation when it needs more than `max_bytes`.
Result<vips::VImage> decode_pam(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace quillmat::transcode::detail
