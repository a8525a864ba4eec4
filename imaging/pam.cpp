/*
 * Reads PAM images: a text header parsed from a growing buffer, then the samples, row by row, into
 * a libvips memory image. Both entry points go through open_pam, so the size query and the decoder
 * accept and refuse the same headers. Header reading runs ahead into the samples, and the decoder
 * therefore seeks back before it reads pixels. The memory limit is checked between header and
 * allocation, while the sizes are still plain numbers from the file.
 */
#include "imaging/pam.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/unique_fd.h"
#include "imaging/image_file.h"
#include "imaging/vips_errors.h"

namespace quillmat::transcode::detail {

namespace fs = std::filesystem;

namespace {

// A header is a handful of short lines; the bound only stops a file of endless comments.
constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;
// The 64 KiB bound is tested between reads, so the buffer can grow to at most 65535 + 4096 = 69631
// bytes.
constexpr std::size_t READ_CHUNK_BYTES = 4096;
constexpr std::uint32_t MAX_DEPTH = 4;  // grey, grey with alpha, RGB, RGBA
constexpr std::uint32_t MAX_MAXVAL = 65535;

// Zero stands for "not given", which lets parse_header catch missing keys and explicit zeros with
// one test.
struct Header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t depth = 0;
    std::uint32_t maxval = 0;
    std::size_t length = 0;  // bytes up to and including the ENDHDR line
};

// Covers a wrong first line, a file that ends before ENDHDR and a header that outgrows the bound.
const Error DAMAGED("PAM header is truncated or damaged");

// No '\n' here, since parse_header has already cut the lines at it; '\r' makes headers with CRLF
// line ends work.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The whole trimmed text must be one decimal number that fits 32 bits: "", "-1", "12x" and "1 2"
// all fail. `out` may already be changed on failure, so the caller drops the header then.
bool parse_number(std::string_view text, std::uint32_t& out) {
    text = trim(text);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// The header when `bytes` holds all of it, nothing when more bytes are needed.
std::optional<Result<Header>> parse_header(std::string_view bytes) {
    // Parsing restarts at the first byte on each call, so a line cut off by the end of one chunk
    // is simply seen whole next time.
    Header header;
    bool first = true;
    for (std::size_t at = 0;;) {
        const std::size_t eol = bytes.find('\n', at);
        // An ENDHDR without its newline counts as incomplete too, because the samples start right
        // after that newline.
        if (eol == std::string_view::npos) return std::nullopt;
        const std::string_view line = trim(bytes.substr(at, eol - at));
        at = eol + 1;
        if (first) {
            if (line != "P7") return Result<Header>(DAMAGED);
            first = false;
            continue;
        }
        if (line.empty() || line.front() == '#') continue;
        // Without a blank in the line find_first_of gives npos, and min turns that into the line's
        // length: "ENDHDR" is all key. "WIDTH 640" splits into "WIDTH" and " 640", whose blank
        // parse_number trims.
        const std::string_view key = line.substr(0, std::min(line.size(), line.find_first_of(" \t")));
        const std::string_view value = line.substr(key.size());
        std::uint32_t* field = key == "WIDTH"    ? &header.width
                               : key == "HEIGHT" ? &header.height
                               : key == "DEPTH"  ? &header.depth
                               : key == "MAXVAL" ? &header.maxval
                                                 : nullptr;
        if (field) {
            // A repeated key overwrites the earlier value, so the last one counts.
            if (!parse_number(value, *field)) return Result<Header>(Error("PAM header has a bad " + std::string(key)));
        } else if (key == "ENDHDR") {
            // `at` is already past the newline, which makes it the file offset of the first sample
            // byte.
            header.length = at;
            break;
        }
        // TUPLTYPE and unknown keys: the depth alone says how the samples are laid out.
    }
    // Also keeps a zero maxval from reaching the division in stretch.
    if (header.width == 0 || header.height == 0 || header.depth == 0 || header.maxval == 0) {
        return Result<Header>(Error("PAM header lacks a WIDTH, HEIGHT, DEPTH or MAXVAL above 0"));
    }
    if (header.depth > MAX_DEPTH) {
        return Result<Header>(Error("PAM images of depth " + std::to_string(header.depth) + " are not supported"));
    }
    // Larger values would not fit the two bytes a sample can have.
    if (header.maxval > MAX_MAXVAL) return Result<Header>(Error("PAM header has a bad MAXVAL"));
    return Result<Header>(header);
}

Result<Header> read_header(int fd) {
    std::string bytes;
    char chunk[READ_CHUNK_BYTES];
    for (;;) {
        // A filled optional ends the loop whether it holds a header or a parse error. Parsing
        // before the bound check means a header completed by the last read still counts.
        if (auto header = parse_header(bytes)) return std::move(*header);
        if (bytes.size() >= MAX_HEADER_BYTES) return DAMAGED;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error(os_error(errno));
        if (n == 0) return DAMAGED;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

// O_NONBLOCK keeps the open from waiting on a FIFO without a writer. The returned descriptor
// stands wherever the last chunk ended, not at the first sample.
Result<std::pair<UniqueFd, Header>> open_pam(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return Error(os_error(errno));
    auto header = read_header(fd.get());
    if (!header) return std::move(header).error();
    return std::make_pair(std::move(fd), *header);
}

// Stretches a sample from 0..maxval to 0..full, rounding to the nearest.
template <typename T>
T stretch(std::uint32_t v, std::uint32_t maxval, std::uint32_t full) {
    // Samples above maxval become full, so the result always fits T.
    if (v >= maxval) return static_cast<T>(full);
    // Adding half the divisor rounds halves up: 50 of 100 stretched to 255 gives (12750 + 50) /
    // 100 = 128.
    return static_cast<T>((std::uint64_t{v} * full + maxval / 2) / maxval);
}

}  // namespace

Result<std::pair<std::uint32_t, std::uint32_t>> pam_size(const fs::path& path) {
    auto opened = open_pam(path);
    if (!opened) return std::move(opened).error();
    return std::make_pair(opened->second.width, opened->second.height);
}

Result<vips::VImage> decode_pam(const fs::path& path, std::uint64_t max_bytes) {
    auto opened = open_pam(path);
    if (!opened) return std::move(opened).error();
    // Still owned by `opened`, which must live until the last row is read.
    const int fd = opened->first.get();
    const Header h = opened->second;

    const bool wide = h.maxval > 255;
    const std::uint64_t sample_bytes = wide ? 2 : 1;
    // For example, 640 pixels of RGB with maxval 65535 take 640 * 3 * 2 = 3840 bytes.
    const std::uint64_t row_bytes = std::uint64_t{h.width} * h.depth * sample_bytes;
    // Has to come before the casts to int and the allocations below, which rely on sides libvips
    // can hold.
    if (exceeds_pixel_limit(h.width, h.height, h.depth * sample_bytes, max_bytes)) {
        return Error("image of " + std::to_string(h.width) + "x" + std::to_string(h.height) +
                     " pixels exceeds the memory limit");
    }
    if (::lseek(fd, static_cast<off_t>(h.length), SEEK_SET) < 0) return Error(os_error(errno));

    ensure_vips();
    const auto interpretation = h.depth <= 2 ? (wide ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W)
                                             : (wide ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB);
    VipsImage* raw = vips_image_new_memory();
    vips_image_init_fields(raw, static_cast<int>(h.width), static_cast<int>(h.height), static_cast<int>(h.depth),
                           wide ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR, VIPS_CODING_NONE, interpretation, 1.0, 1.0);
    // From here on an early return releases the image; `raw` stays valid only as long as `image`
    // holds it.
    vips::VImage image(raw);  // takes the reference
    // Allocates the pixels from the fields set above, so it must follow them and precede
    // VIPS_IMAGE_ADDR.
    if (vips_image_write_prepare(raw) != 0) return Error(vips_error_text(vips_error_buffer()));

    const std::size_t samples = static_cast<std::size_t>(std::uint64_t{h.width} * h.depth);
    std::vector<unsigned char> row(static_cast<std::size_t>(row_bytes));
    for (std::uint32_t y = 0; y < h.height; ++y) {
        if (!read_fully(fd, row.data(), row.size())) {
            // errno tells a failed read from a file that ended early, so it is looked at before
            // anything else can change it.
            return Error(errno ? os_error(errno) : std::string("PAM pixel data is truncated"));
        }
        auto* out = VIPS_IMAGE_ADDR(raw, 0, y);
        if (wide) {
            auto* px = reinterpret_cast<std::uint16_t*>(out);
            for (std::size_t i = 0; i < samples; ++i) {
                // Shifting works on any host byte order: the bytes 0x12 0x34 become 0x1234.
                const std::uint32_t v = (std::uint32_t{row[i * 2]} << 8) | row[i * 2 + 1];
                px[i] = stretch<std::uint16_t>(v, h.maxval, 65535);
            }
        } else {
            for (std::size_t i = 0; i < samples; ++i) out[i] = stretch<std::uint8_t>(row[i], h.maxval, 255);
        }
    }
    return image;
}

}  // namespace quillmat::transcode::detail
