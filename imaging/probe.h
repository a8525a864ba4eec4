// What the engine and task scripts learn about an image without decoding its pixels.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/error.h"

namespace quillmat::transcode {

struct ExifDate {
    std::uint16_t y = 0;
    std::uint8_t m = 0;
    std::uint8_t d = 0;
    friend bool operator==(const ExifDate&, const ExifDate&) = default;
};

struct ImageMeta {
    std::optional<std::string> camera;  // EXIF make and model, trimmed, joined by one space
    std::optional<ExifDate> date;       // date part of the EXIF capture date-time
    std::uint32_t width = 0;            // as stored in the header, before orientation (HEIF: after
    std::uint32_t height = 0;           // its irot/imir boxes, which libheif always applies)
    std::uint16_t orientation = 1;      // EXIF value as read; 1 when there is none, and for HEIF
    bool has_exif = false;
};

// Reads the header and the EXIF block only.
Result<ImageMeta> probe_image(const std::filesystem::path& path);

}  // namespace quillmat::transcode
