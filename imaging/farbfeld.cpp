/*
 * Decodes a farbfeld image from a file descriptor into a libvips memory image of four 16-bit
 * channels. The 16-byte header is read and parsed first, empty or oversized images are refused,
 * and only then are the pixels allocated and filled row by row. The descriptor's position carries
 * over from header to pixels, so the reads must stay in file order.
 */
#include "imaging/farbfeld.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/base/unique_fd.h"
#include "imaging/image_file.h"
#include "imaging/vips_errors.h"

namespace quillmat::transcode::detail {

namespace {

constexpr std::size_t HEADER = 16;

std::uint32_t be32(const unsigned char* p) {
    // Widening before the shift keeps a top byte of 0x80 or more out of the sign bit of int; bytes
    // 00 00 01 02 give 258.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

Result<std::pair<std::uint32_t, std::uint32_t>> farbfeld_size(const std::vector<unsigned char>& head) {
    if (head.size() < HEADER || std::memcmp(head.data(), "farbfeld", 8) != 0) {
        return Error("farbfeld header is truncated or damaged");
    }
    return std::make_pair(be32(head.data() + 8), be32(head.data() + 12));
}

Result<vips::VImage> decode_farbfeld(const std::filesystem::path& path, std::uint64_t max_bytes) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) return Error(os_error(errno));
    const int fd = file.get();

    std::vector<unsigned char> head(HEADER);
    if (!read_fully(fd, head.data(), head.size())) return Error("farbfeld header is truncated or damaged");
    auto size = farbfeld_size(head);
    if (!size) return std::move(size).error();
    const auto [width, height] = *size;
    if (width == 0 || height == 0) return Error("farbfeld image has no pixels");
    const std::uint64_t row_bytes = std::uint64_t{width} * 8;
    // Must come before the casts to int below, as it also rejects sides above VIPS_MAX_COORD. At 8
    // bytes per pixel, 1000x1000 needs 8,000,000 bytes.
    if (exceeds_pixel_limit(width, height, 8, max_bytes)) {
        return Error("image of " + std::to_string(width) + "x" + std::to_string(height) +
                     " pixels exceeds the memory limit");
    }

    ensure_vips();
    VipsImage* raw = vips_image_new_memory();
    vips_image_init_fields(raw, static_cast<int>(width), static_cast<int>(height), 4, VIPS_FORMAT_USHORT,
                           VIPS_CODING_NONE, VIPS_INTERPRETATION_RGB16, 1.0, 1.0);
    vips::VImage image(raw);  // takes the reference
    if (vips_image_write_prepare(raw) != 0) {
        return Error(vips_error_text(vips_error_buffer()));
    }
    for (std::uint32_t y = 0; y < height; ++y) {
        auto* row = VIPS_IMAGE_ADDR(raw, 0, y);
        // An early end of file leaves errno at 0, which separates truncation from a read error.
        if (!read_fully(fd, row, row_bytes)) {
            return Error(errno ? os_error(errno) : std::string("farbfeld pixel data is truncated"));
        }
        auto* px = reinterpret_cast<std::uint16_t*>(row);
        for (std::uint64_t i = 0; i < std::uint64_t{width} * 4; ++i) {
            const auto* b = row + i * 2;
            // Converts in place: both bytes of a sample are read before the same two are
            // overwritten, so 0x12 0x34 becomes the value 0x1234.
            px[i] = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
        }
    }
    return image;
}

}  // namespace quillmat::transcode::detail
