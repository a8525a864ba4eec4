// Internal to the imaging library: opening an image file, telling its format and reading its
// header through libvips (or our farbfeld reader), shared by the probe and the decoder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <vips/vips8>

#include "core/base/error.h"

namespace quillmat::transcode::detail {

enum class Format { Unknown, Jpeg, Png, Gif, WebP, Tiff, Bmp, Ico, Tga, Pnm, Pam, Hdr, Exr, Dds, Farbfeld, Heif };

// Starts libvips once per process; every entry point of the library calls it first.
void ensure_vips();


// Whether an image of this size is too big to decode: a side beyond what libvips can hold, or
// more than `max_bytes` of pixels. Never overflows, whatever a header claims.
bool exceeds_pixel_limit(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
                         std::uint64_t max_bytes);

// Reads exactly `size` bytes; false with errno 0 at a premature end of file.
bool read_fully(int fd, unsigned char* out, std::size_t size);

struct OpenedImage {
    Format format = Format::Unknown;
    std::vector<unsigned char> head;  // the first bytes of the file
};

// Opens a regular file without blocking and reads its first bytes. Errors: "Failed to open: {}"
// with the system's error (also for folders, FIFOs and devices), or the bare system error when
// the first bytes cannot be read.
Result<OpenedImage> open_image(const std::filesystem::path& path);

// The image with its header read and no pixels decoded yet. Error text: the library's.
Result<vips::VImage> load_lazily(const std::filesystem::path& path, Format format);

// Computes every pixel of `image` into a new memory image on the calling thread, strip by strip,
// turned upright by an EXIF orientation (2 to 8; others leave it as it is) on the way, so a
// sequentially read file is never held twice. Errors of the loader (a truncated file, say)
// surface here, as a VError, every time: libvips's worker pool may finish a write although a
// loader thread reported a failure.
vips::VImage materialise(const vips::VImage& image, std::uint16_t orientation = 1);

// Whether the head is an ISO base media file of the HEIF family (mif1 or msf1 brand).
bool is_heif_with_exif_brand(const std::vector<unsigned char>& head);

}  // namespace quillmat::transcode::detail
