/*
 * Identifies image files, opens them through libvips and renders them upright into memory. Opening
 * reads a short head from a regular file and derives the format from its signature, or from the
 * extension when no signature matches. That format then selects one named loader, which sets up a
 * lazy image. Materialising pulls the pixels through in strips from top to bottom, the order
 * sequential loaders need, and applies the EXIF orientation on the way. Loading reports failures
 * as a Result, whereas materialising throws VError, so its callers must catch.
 */
#include "imaging/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/base/unique_fd.h"
#include "core/base/utf8.h"
#include "imaging/vips_errors.h"

namespace quillmat::transcode::detail {

namespace fs = std::filesystem;

namespace {

// Upper bound on what format detection sees: brands of a file-type box beyond this many bytes are
// not considered.
constexpr std::size_t HEAD_BYTES = 512;


// The length test comes first, so a head too short for the magic at this offset is a mismatch and
// is not read past its end.
bool starts_with(const std::vector<unsigned char>& head, std::string_view magic, std::size_t at = 0) {
    return head.size() >= at + magic.size() && std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
}

// Needs four readable bytes at p; the caller checks the length beforehand.
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The brands of a leading file-type box: the major brand, then the compatible ones.
std::vector<std::string> ftyp_brands(const std::vector<unsigned char>& head) {
    std::vector<std::string> brands;
    // Layout: box size at byte 0, "ftyp" at 4, major brand at 8, minor version at 12, compatible
    // brands from 16. The minor version is no brand and is skipped.
    if (head.size() < 16 || !starts_with(head, "ftyp", 4)) return brands;
    // The declared size is clamped to the bytes at hand. A size of 24 yields the major brand plus
    // those at 16 and 20; a size below 20 yields the major brand alone.
    const std::size_t size = std::min<std::size_t>(be32(head.data()), head.size());
    brands.emplace_back(reinterpret_cast<const char*>(head.data()) + 8, 4);
    for (std::size_t at = 16; at + 4 <= size; at += 4) {
        brands.emplace_back(reinterpret_cast<const char*>(head.data()) + at, 4);
    }
    return brands;
}

// One known brand is enough, whether major or compatible, so a file with an unfamiliar major brand
// still matches through its compatible list.
bool is_heif_family(const std::vector<unsigned char>& head) {
    static constexpr std::string_view known[] = {"mif1", "msf1", "mif2", "heic", "heix", "heim",
                                                 "heis", "hevc", "hevx", "avif", "avis"};
    for (const auto& b : ftyp_brands(head)) {
        if (std::find(std::begin(known), std::end(known), b) != std::end(known)) return true;
    }
    return false;
}

// TGA has no test here, so such a file is recognised only by its extension.
Format from_bytes(const std::vector<unsigned char>& h) {
    if (h.size() >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) return Format::Jpeg;
    if (starts_with(h, "\x89PNG\r\n\x1a\n")) return Format::Png;
    if (starts_with(h, "GIF87a") || starts_with(h, "GIF89a")) return Format::Gif;
    if (starts_with(h, "RIFF") && starts_with(h, "WEBP", 8)) return Format::WebP;
    // The explicit lengths keep the NUL bytes; built from the bare literal, the view would end at
    // the first NUL, and "MM" alone would match.
    if (starts_with(h, std::string_view("II*\0", 4)) || starts_with(h, std::string_view("MM\0*", 4)))
        return Format::Tiff;
    if (starts_with(h, "farbfeld")) return Format::Farbfeld;
    if (starts_with(h, "#?RADIANCE") || starts_with(h, "#?RGBE")) return Format::Hdr;
    if (starts_with(h, "\x76\x2f\x31\x01")) return Format::Exr;
    if (starts_with(h, "DDS ")) return Format::Dds;
    if (starts_with(h, "BM")) return Format::Bmp;
    if (starts_with(h, std::string_view("\0\0\1\0", 4))) return Format::Ico;
    if (starts_with(h, "P7")) return Format::Pam;
    if (h.size() >= 2 && h[0] == 'P' && h[1] >= '1' && h[1] <= '6') return Format::Pnm;
    if (is_heif_family(h)) return Format::Heif;
    return Format::Unknown;
}

// Case does not matter and the leading dot is dropped: "photo.JPG" is looked up as "jpg". A name
// without an extension gives Unknown.
Format from_extension(const fs::path& path) {
    std::string ext = utf8::ascii_lower(path.extension().native());
    if (!ext.empty()) ext.erase(0, 1);
    static const std::pair<std::string_view, Format> table[] = {
        {"jpg", Format::Jpeg},  {"jpeg", Format::Jpeg}, {"png", Format::Png},      {"gif", Format::Gif},
        {"webp", Format::WebP}, {"tif", Format::Tiff},  {"tiff", Format::Tiff},    {"tga", Format::Tga},
        {"dds", Format::Dds},   {"bmp", Format::Bmp},   {"ico", Format::Ico},      {"hdr", Format::Hdr},
        {"exr", Format::Exr},   {"pbm", Format::Pnm},   {"pam", Format::Pam},      {"ppm", Format::Pnm},
        {"pgm", Format::Pnm},   {"ff", Format::Farbfeld}, {"avif", Format::Heif},  {"heic", Format::Heif},
        {"heif", Format::Heif},
    };
    for (const auto& [name, format] : table) {
        if (ext == name) return format;
    }
    return Format::Unknown;
}

vips::VOption* load_options() {
    // Sequential access lets the decoder stream into the caller's buffer instead of building a
    // second full-size copy; truncated data is an error rather than a grey bottom half.
    return vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
}

// ImageMagick guesses formats from content, so the reader is named explicitly: a file that we
// took for a bitmap is never handed to any other of its coders.
vips::VImage magick(const fs::path& path, const char* coder) {
    // The prefix before the colon selects the coder, as in "BMP:/pictures/a.bmp".
    return vips::VImage::magickload((std::string(coder) + ":" + path.string()).c_str(), load_options());
}

}  // namespace

// Repeated and concurrent calls initialise libvips only once, so functions here can call this
// before their first vips operation without coordinating.
void ensure_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("quillmat") != 0) vips_error_clear();
        // Files are moved and rewritten under the same names all the time; nothing may be reused.
        vips_cache_set_max(0);
    });
}


bool exceeds_pixel_limit(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
                         std::uint64_t max_bytes) {
    // Below VIPS_MAX_COORD on both sides the product stays far inside 64 bits.
    if (width > VIPS_MAX_COORD || height > VIPS_MAX_COORD) return true;
    // A need equal to the limit still passes: 4000x3000 at 8 bytes per pixel is 96,000,000 bytes
    // and is refused only when max_bytes is smaller.
    return width * height * bytes_per_pixel > max_bytes;
}

// Reads from the descriptor's current position and advances it, looping because one read may
// return less than asked. On false, out may be partly filled.
bool read_fully(int fd, unsigned char* out, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, out, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Reaching the end is not an error to read(), so errno could hold a stale value; 0
            // tells the caller that the data was too short.
            if (n == 0) errno = 0;
            return false;
        }
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

Result<OpenedImage> open_image(const fs::path& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    const std::string open_failed = "Failed to open: " + path.string();
    if (fd.get() < 0) return Error(open_failed, os_error(errno));
    // Checking the open descriptor rather than the path ensures that the file examined is the one
    // whose head is read, even if the name is replaced meanwhile.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Error(open_failed, os_error(errno));
    if (S_ISDIR(st.st_mode)) return Error(open_failed, os_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return Error(open_failed, "not a regular file");

    OpenedImage out;
    out.head.resize(HEAD_BYTES);
    std::size_t got = 0;
    while (got < out.head.size()) {
        const ssize_t n = ::pread(fd.get(), out.head.data() + got, out.head.size() - got, static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(os_error(errno));
        }
        // End of file before the head is full is normal for a small file, not a failure.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Cut to the bytes really read; otherwise the zero fill would count as content in the
    // signature checks. An empty file ends up with an empty head.
    out.head.resize(got);
    out.format = from_bytes(out.head);
    // Content wins over the name: a PNG called "a.jpg" opens as Png. The extension decides only
    // when no signature matches.
    if (out.format == Format::Unknown) out.format = from_extension(path);
    return out;
}

// The returned image is a pipeline whose pixels are decoded on demand. Damage in the pixel data
// may therefore surface only later, as a VError while the image is materialised.
Result<vips::VImage> load_lazily(const fs::path& path, Format format) {
    ensure_vips();
    const std::string file = path.string();
    try {
        switch (format) {
            case Format::Jpeg: return vips::VImage::jpegload(file.c_str(), load_options());
            case Format::Png: return vips::VImage::pngload(file.c_str(), load_options());
            case Format::Gif: return vips::VImage::gifload(file.c_str(), load_options());
            case Format::WebP: return vips::VImage::webpload(file.c_str(), load_options());
            case Format::Tiff: return vips::VImage::tiffload(file.c_str(), load_options());
            case Format::Pnm: return vips::VImage::ppmload(file.c_str(), load_options());
            case Format::Hdr: return vips::VImage::radload(file.c_str(), load_options());
            case Format::Exr: return vips::VImage::openexrload(file.c_str(), load_options());
            case Format::Heif: return vips::VImage::heifload(file.c_str(), load_options());
            case Format::Bmp: return magick(path, "BMP");
            case Format::Ico: return magick(path, "ICO");
            case Format::Tga: return magick(path, "TGA");
            case Format::Dds: return magick(path, "DDS");
            // These formats get no loader and end in the error below; farbfeld files are read by
            // decode_farbfeld instead.
            case Format::Farbfeld:
            case Format::Pam:
            case Format::Unknown: break;
        }
    } catch (const vips::VError& e) {
        return Error(vips_error_text(e.what()));
    }
    return Error("The image format could not be determined");
}

namespace {

// Where source pixel (x, y) of a w x h image lands once turned upright by an EXIF orientation.
struct Placement {
    bool swap = false;   // a row of the source becomes a column
    bool flip_x = false; // after the swap, counted from the right
    bool flip_y = false; // after the swap, counted from the bottom

    // Orientation 6 swaps and then flips x, so source (x, y) lands at (h - 1 - y, x). In a 4x3
    // image the top left pixel (0, 0) goes to (2, 0), the top right of the 3x4 result. Values
    // outside 2 to 8 leave pixels where they are.
    static Placement of(std::uint16_t orientation) {
        switch (orientation) {
            case 2: return {false, true, false};
            case 3: return {false, true, true};
            case 4: return {false, false, true};
            case 5: return {true, false, false};
            case 6: return {true, true, false};
            case 7: return {true, true, true};
            case 8: return {true, false, true};
            default: return {};
        }
    }
};

template <std::size_t N>
void copy_pixel(VipsPel* to, const VipsPel* from) {
    // With N known at compile time this needs no call into the library for common pixel sizes.
    std::memcpy(to, from, N);
}

// Copies the source rows [top, top + rows) of `strip` into their upright places in `out`,
// pixel by pixel; a fixed pixel size lets the compiler turn each copy into a move or two.
template <std::size_t N>
void place_strip(const vips::VRegion& strip, int top, int rows, int w, int h, Placement p, VipsImage* out) {
    // Without a swap, source rows remain rows, so each is copied whole or mirrored within its
    // output row.
    if (!p.swap) {
        for (int y = top; y < top + rows; ++y) {
            const VipsPel* src = strip.addr(0, y);
            VipsPel* dst = VIPS_IMAGE_ADDR(out, 0, p.flip_y ? h - 1 - y : y);
            if (!p.flip_x) {
                std::memcpy(dst, src, N * static_cast<std::size_t>(w));
                continue;
            }
            // With w = 4, source pixel 0 goes to position 3 and pixel 3 to position 0.
            for (int x = 0; x < w; ++x) copy_pixel<N>(dst + N * static_cast<std::size_t>(w - 1 - x), src + N * x);
        }
        return;
    }
    // A source column becomes an output row. Walking the strip column by column writes each
    // output row's share as one run of consecutive pixels, while the strip stays in cache.
    std::vector<const VipsPel*> src(static_cast<std::size_t>(rows));
    // Row addresses are looked up once per strip, since the loop below visits every row again for
    // each column.
    for (int i = 0; i < rows; ++i) src[static_cast<std::size_t>(i)] = strip.addr(0, top + i);
    for (int x = 0; x < w; ++x) {
        VipsPel* row = VIPS_IMAGE_ADDR(out, 0, p.flip_y ? w - 1 - x : x);
        const std::size_t at = N * static_cast<std::size_t>(x);
        if (!p.flip_x) {
            // This strip supplies output columns top to top + rows - 1; other strips fill the rest
            // of the row.
            VipsPel* dst = row + N * static_cast<std::size_t>(top);
            for (int i = 0; i < rows; ++i, dst += N) copy_pixel<N>(dst, src[static_cast<std::size_t>(i)] + at);
        } else {
            // Flipped, source row y belongs in output column h - 1 - y, so the run is written
            // leftwards. With h = 200 and top = 64, a strip of 64 rows fills columns 135 down to
            // 72.
            VipsPel* dst = row + N * static_cast<std::size_t>(h - 1 - top);
            for (int i = 0; i < rows; ++i, dst -= N) copy_pixel<N>(dst, src[static_cast<std::size_t>(i)] + at);
        }
    }
}

// Picks the copy loop compiled for the pixel size, for example 3 for 8-bit RGB or 8 for 16-bit
// RGBA. Other sizes take the slower general loop, which must keep the same mapping.
void place_strip(const vips::VRegion& strip, int top, int rows, int w, int h, Placement p, VipsImage* out) {
    switch (VIPS_IMAGE_SIZEOF_PEL(out)) {
        case 1: return place_strip<1>(strip, top, rows, w, h, p, out);
        case 2: return place_strip<2>(strip, top, rows, w, h, p, out);
        case 3: return place_strip<3>(strip, top, rows, w, h, p, out);
        case 4: return place_strip<4>(strip, top, rows, w, h, p, out);
        case 6: return place_strip<6>(strip, top, rows, w, h, p, out);
        case 8: return place_strip<8>(strip, top, rows, w, h, p, out);
        case 12: return place_strip<12>(strip, top, rows, w, h, p, out);
        case 16: return place_strip<16>(strip, top, rows, w, h, p, out);
        default: break;
    }
    const std::size_t n = VIPS_IMAGE_SIZEOF_PEL(out);
    for (int y = top; y < top + rows; ++y) {
        for (int x = 0; x < w; ++x) {
            int ox = p.swap ? y : x, oy = p.swap ? x : y;
            // After a swap the output is h wide and w high, so each flip has to count from the
            // swapped extent.
            if (p.flip_x) ox = (p.swap ? h : w) - 1 - ox;
            if (p.flip_y) oy = (p.swap ? w : h) - 1 - oy;
            std::memcpy(VIPS_IMAGE_ADDR(out, ox, oy), strip.addr(x, y), n);
        }
    }
}

}  // namespace

// Renders the whole image into newly allocated memory. The orientation is applied to the pixels; a
// swapping one (5 to 8) also exchanges width and height.
vips::VImage materialise(const vips::VImage& image, std::uint16_t orientation) {
    const Placement placement = Placement::of(orientation);
    VipsImage* raw = vips_image_new_memory();
    vips::VImage out(raw);  // takes the reference
    VipsImage* in = image.get_image();
    // Copies the header fields from the source, so it must run before the size is adjusted below.
    if (vips_image_pipelinev(raw, VIPS_DEMAND_STYLE_THINSTRIP, in, nullptr) != 0) throw vips::VError();
    // The buffer is allocated from these fields by the write preparation that follows, so they
    // must be final by then: 4000x3000 becomes 3000x4000.
    if (placement.swap) {
        raw->Xsize = in->Ysize;
        raw->Ysize = in->Xsize;
        std::swap(raw->Xres, raw->Yres);
    }
    if (vips_image_write_prepare(raw) != 0) throw vips::VError();

    vips::VRegion region = image.region();
    // Rows per step. A height of 200 is processed as strips of 64, 64, 64 and 8 rows.
    constexpr int STRIP = 64;
    const int w = image.width(), h = image.height();
    if (orientation < 2 || orientation > 8) {
        // The last operation of the pipeline writes its pixels straight into the result.
        vips::VRegion whole = out.region();
        VipsRect all{0, 0, w, h};
        // Attaches the region to the result's own pixel buffer, so that preparing into it needs no
        // separate copy afterwards.
        if (vips_region_image(whole.get_region(), &all) != 0) throw vips::VError();
        for (int top = 0; top < h; top += STRIP) {
            VipsRect strip{0, top, w, std::min(STRIP, h - top)};
            if (vips_region_prepare_to(region.get_region(), whole.get_region(), &strip, 0, top) != 0) {
                throw vips::VError();
            }
        }
        return out;
    }
    for (int top = 0; top < h; top += STRIP) {
        const int rows = std::min(STRIP, h - top);
        // Computes the strip's pixels and throws on a decoding error. The strip must be placed
        // before the next pass, because the region is reused.
        region.prepare(0, top, w, rows);
        place_strip(region, top, rows, w, h, placement, raw);
    }
    return out;
}

// Looks at major and compatible brands alike: a file with major brand "avif" that also lists
// "mif1" counts.
bool is_heif_with_exif_brand(const std::vector<unsigned char>& head) {
    const auto brands = ftyp_brands(head);
    return std::find(brands.begin(), brands.end(), "mif1") != brands.end() ||
           std::find(brands.begin(), brands.end(), "msf1") != brands.end();
}

}  // namespace quillmat::transcode::detail
