// Image files into pixels and pixels into WebP or AVIF bytes: decoding with the EXIF orientation
// applied, the Lanczos3 resize, and encoding with an optional size cap that lowers the quality.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <vips/vips8>

#include "core/base/error.h"

namespace quillmat::transcode {

enum class OutputFormat { Webp, Avif };

// A decoded image held in memory. Its pixels keep the file's own colour type: grey, grey with
// alpha, RGB or RGBA at 8 or 16 bits per channel, or RGB / RGBA with float channels.
struct Image {
    vips::VImage pixels;

    Image() = default;
    Image(vips::VImage p) : pixels(std::move(p)) {}
    Image(const Image&) = default;
    Image& operator=(const Image&) = default;
    // libvips images only copy their reference; moving leaves the source empty, so handing an
    // image on (to encode_image, say) really lets its pixels go when the receiver is done.
    Image(Image&& other) noexcept : pixels(other.pixels) { other.pixels = vips::VImage(); }
    Image& operator=(Image&& other) noexcept {
        if (this != &other) {
            pixels = other.pixels;
            other.pixels = vips::VImage();
        }
        return *this;
    }

    std::uint32_t width() const { return static_cast<std::uint32_t>(pixels.width()); }
    std::uint32_t height() const { return static_cast<std::uint32_t>(pixels.height()); }
};

struct EncodedImage {
    std::vector<std::uint8_t> bytes;  // the complete WebP or AVIF file
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t quality = 0;  // the quality these bytes were encoded at
};

// Images whose decoded pixels would need more than this are refused from their header alone.
inline constexpr std::uint64_t DECODE_LIMIT_BYTES = 512ULL * 1024 * 1024;

// What a decode is about to hold: the bytes of its pixels and the upright image's size.
struct DecodeSize {
    std::uint64_t bytes = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
// Called once the header is read and accepted, before any pixel is decoded; the farbfeld and PAM
// readers, which decode as they read the header, call it right after. A file the decoder refuses
// never calls it.
using BeforePixels = std::function<void(const DecodeSize&)>;

// Decodes the whole file and turns it upright by an EXIF orientation (2 to 8; others do nothing).
// HEIF and AVIF pixels come upright from libheif already and are never turned again.
Result<Image> decode_image(const std::filesystem::path& path, std::uint16_t orientation,
                           const BeforePixels& before_pixels = {});

// Encodes at `quality` (1 to 100). With `max_kb`, encodes again at lower qualities until the bytes
// fit in max_kb * 1024 or the floor of 40 is reached; the result says which quality it used.
// Taking the image lets its pixels go once the encoder holds its own copy: move it in when it
// is no longer needed.
Result<EncodedImage> encode_image(Image image, OutputFormat format, std::uint8_t quality,
                                  std::optional<std::uint64_t> max_kb);

// A capped encode lowers the quality by SIZE_SEARCH_STEP at a time and stops at SIZE_SEARCH_FLOOR:
// below it images lose more than a size cap is worth, so the smallest try there is the answer.
inline constexpr int SIZE_SEARCH_FLOOR = 40;
inline constexpr int SIZE_SEARCH_STEP = 5;

// The qualities a capped encode tries, in order, starting from `quality`.
std::vector<std::uint8_t> size_search_qualities(std::uint8_t quality);

// The AVIF colour quantizer for a quality, on the 0 (best) to 255 (worst) scale.
std::uint8_t avif_quantizer(std::uint8_t quality);

// Resamples to exactly `width` x `height` with the Lanczos3 filter; the colour type is kept.
Result<Image> resize_lanczos3(const Image& image, std::uint32_t width, std::uint32_t height);

}  // namespace quillmat::transcode
