#include "imaging/transcode.h"

#include <avif/avif.h>
#include <webp/encode.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base/free.h"
#include "imaging/encoder_threads.h"
#include "imaging/farbfeld.h"
#include "imaging/image_file.h"
#include "imaging/pam.h"
#include "imaging/vips_errors.h"

namespace quillmat::transcode {

namespace fs = std::filesystem;
using detail::Format;

namespace {

std::uint64_t bytes_per_pixel(const vips::VImage& image) {
    return static_cast<std::uint64_t>(image.bands()) * vips_format_sizeof(image.format());
}

// Brings whatever the loader produced into one of the colour types the rest of the engine
// knows. All of it is lazy: nothing is decoded until the pixels are asked for.
vips::VImage normalise(vips::VImage image) {
    if (image.coding() == VIPS_CODING_RAD) image = image.rad2float();
    if (image.coding() == VIPS_CODING_LABQ) image = image.LabQ2sRGB();
    switch (image.interpretation()) {
        case VIPS_INTERPRETATION_CMYK:
        case VIPS_INTERPRETATION_LAB:
        case VIPS_INTERPRETATION_LABS:
        case VIPS_INTERPRETATION_XYZ:
            image = image.colourspace(VIPS_INTERPRETATION_sRGB);
            break;
        default:
            break;
    }
    if (image.bands() > 4) image = image.extract_band(0, vips::VImage::option()->set("n", 4));
    switch (image.format()) {
        case VIPS_FORMAT_UCHAR:
        case VIPS_FORMAT_USHORT:
        case VIPS_FORMAT_FLOAT:
            break;
        case VIPS_FORMAT_CHAR:
            image = image.cast(VIPS_FORMAT_UCHAR);
            break;
        case VIPS_FORMAT_SHORT:
        case VIPS_FORMAT_UINT:
        case VIPS_FORMAT_INT:
            image = image.cast(VIPS_FORMAT_USHORT);
            break;
        default:
            image = image.cast(VIPS_FORMAT_FLOAT);
            break;
    }
    // Float pixels exist only as RGB and RGBA.
    if (image.format() == VIPS_FORMAT_FLOAT && image.bands() <= 2) {
        vips::VImage grey = image.extract_band(0);
        vips::VImage rgb = vips::VImage::bandjoin({grey, grey, grey});
        image = image.bands() == 2 ? rgb.bandjoin(image.extract_band(1)) : rgb;
    }
    return image;
}

std::uint8_t to8(std::uint16_t v) { return static_cast<std::uint8_t>((v + 128u) / 257u); }
std::uint8_t to8(float v) {
    if (!(v > 0.0f)) return 0;  // also NaN
    if (v >= 1.0f) return 255;
    return static_cast<std::uint8_t>(std::lround(v * 255.0f));
}
std::uint8_t to8(std::uint8_t v) { return v; }

// 8-bit RGBA of the rows [top, top + rows) of a decoded image: 16-bit channels scaled down,
// floats clamped to 0..1, grey copied into all three colours, a missing alpha made opaque.
template <typename T>
void rgba8_rows(const vips::VImage& image, int top, int rows, std::uint8_t* dst) {
    const int w = image.width(), bands = image.bands();
    VipsImage* raw = image.get_image();
    const T max_alpha = std::is_same_v<T, float> ? T(1) : std::numeric_limits<T>::max();
    for (int y = top; y < top + rows; ++y) {
        const T* src = reinterpret_cast<const T*>(VIPS_IMAGE_ADDR(raw, 0, y));
        for (int x = 0; x < w; ++x, src += bands, dst += 4) {
            if (bands <= 2) {
                dst[0] = dst[1] = dst[2] = to8(src[0]);
                dst[3] = to8(bands == 2 ? src[1] : max_alpha);
            } else {
                dst[0] = to8(src[0]);
                dst[1] = to8(src[1]);
                dst[2] = to8(src[2]);
                dst[3] = to8(bands == 4 ? src[3] : max_alpha);
            }
        }
    }
}

void rgba8_rows(const vips::VImage& image, int top, int rows, std::uint8_t* dst) {
    switch (image.format()) {
        case VIPS_FORMAT_UCHAR: rgba8_rows<std::uint8_t>(image, top, rows, dst); break;
        case VIPS_FORMAT_USHORT: rgba8_rows<std::uint16_t>(image, top, rows, dst); break;
        default: rgba8_rows<float>(image, top, rows, dst); break;
    }
}

std::vector<std::uint8_t> to_rgba8(const vips::VImage& image) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(image.width()) * image.height() * 4);
    rgba8_rows(image, 0, image.height(), out.data());
    return out;
}

template <typename T>
bool any_alpha_below_full(const vips::VImage& image) {
    const int w = image.width(), h = image.height(), bands = image.bands();
    VipsImage* raw = image.get_image();
    for (int y = 0; y < h; ++y) {
        const T* src = reinterpret_cast<const T*>(VIPS_IMAGE_ADDR(raw, 0, y)) + (bands - 1);
        for (int x = 0; x < w; ++x, src += bands) {
            if (to8(*src) != 255) return true;
        }
    }
    return false;
}

// Whether any pixel is less than opaque once brought to 8 bits.
bool has_transparency(const vips::VImage& image) {
    if (image.bands() != 2 && image.bands() != 4) return false;
    switch (image.format()) {
        case VIPS_FORMAT_UCHAR: return any_alpha_below_full<std::uint8_t>(image);
        case VIPS_FORMAT_USHORT: return any_alpha_below_full<std::uint16_t>(image);
        default: return any_alpha_below_full<float>(image);
    }
}

const char* webp_error_text(WebPEncodingError code) {
    switch (code) {
        case VP8_ENC_ERROR_OUT_OF_MEMORY: return "out of memory";
        case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory while flushing the bitstream";
        case VP8_ENC_ERROR_NULL_PARAMETER: return "a pointer parameter is null";
        case VP8_ENC_ERROR_INVALID_CONFIGURATION: return "invalid configuration";
        case VP8_ENC_ERROR_BAD_DIMENSION: return "picture has invalid width or height";
        case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "partition is bigger than 512k";
        case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "partition is bigger than 16M";
        case VP8_ENC_ERROR_BAD_WRITE: return "error while flushing bytes";
        case VP8_ENC_ERROR_FILE_TOO_BIG: return "file is bigger than 4G";
        case VP8_ENC_ERROR_USER_ABORT: return "abort request by user";
        default: return "unknown error";
    }
}

void free_picture(WebPPicture* p) {
    WebPPictureFree(p);
    delete p;
}
using Picture = std::unique_ptr<WebPPicture, Free<free_picture>>;

Result<Picture> new_picture() {
    Picture picture(new WebPPicture);
    if (!WebPPictureInit(picture.get())) return Error("Failed to build webp encoder: libwebp version mismatch");
    return picture;
}

// The encoder's own copy of the pixels, made the way cwebp makes it from an 8-bit RGB(A) buffer.
Result<Picture> webp_picture(const vips::VImage& image) {
    auto picture = new_picture();
    if (!picture) return std::move(picture).error();
    WebPPicture& pic = **picture;
    pic.width = image.width();
    pic.height = image.height();

    const bool direct = image.format() == VIPS_FORMAT_UCHAR && (image.bands() == 3 || image.bands() == 4);
    int imported;
    if (direct) {
        const auto* data = static_cast<const std::uint8_t*>(image.data());
        const int stride = image.width() * image.bands();
        imported = image.bands() == 3 ? WebPPictureImportRGB(&pic, data, stride)
                                      : WebPPictureImportRGBA(&pic, data, stride);
    } else {
        const auto rgba = to_rgba8(image);
        imported = WebPPictureImportRGBA(&pic, rgba.data(), image.width() * 4);
    }
    if (!imported) return Error(std::string("Failed to build webp encoder: ") + webp_error_text(pic.error_code));
    return picture;
}

Result<std::vector<std::uint8_t>> encode_webp(WebPPicture& picture, std::uint8_t quality) {
    WebPConfig config;
    if (!WebPConfigInit(&config)) return Error("Failed to build webp encoder: libwebp version mismatch");
    config.quality = static_cast<float>(quality);
    if (!WebPValidateConfig(&config)) return Error("Failed to build webp encoder: invalid configuration");

    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    const std::unique_ptr<WebPMemoryWriter, Free<WebPMemoryWriterClear>> writer_guard(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    if (!WebPEncode(&config, &picture)) return Error("WebP encoding failed", webp_error_text(picture.error_code));
    return std::vector<std::uint8_t>(writer.mem, writer.mem + writer.size);
}

using AvifImage = std::unique_ptr<avifImage, Free<avifImageDestroy>>;

// The conversion marks the planes it writes as owned by the image it writes to; a view that only
// borrows them gives that ownership up again.
void disown_planes(avifImage* view) {
    view->imageOwnsYUVPlanes = AVIF_FALSE;
    view->imageOwnsAlphaPlane = AVIF_FALSE;
}

// The encoder's 10-bit YUV 4:4:4 planes (and alpha plane when something is transparent), filled
// a strip at a time: without chroma subsampling every pixel converts on its own, so strips give
// exactly the planes one whole-image conversion would, with only a strip of 8-bit RGBA on the side
// per thread. The strips are shared out among `threads` threads (the encoding's share of the
// processors), so the conversion does not hold the encode up on one core.
Result<AvifImage> avif_planes(const vips::VImage& image, unsigned threads) {
    const std::uint32_t w = static_cast<std::uint32_t>(image.width());
    const std::uint32_t h = static_cast<std::uint32_t>(image.height());
    const bool has_alpha = has_transparency(image);

    AvifImage avif(avifImageCreate(w, h, 10, AVIF_PIXEL_FORMAT_YUV444));
    if (!avif) return Error("AVIF encoding failed", "out of memory");
    avif->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT601;
    avif->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
    avif->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
    avif->yuvRange = AVIF_RANGE_FULL;
    avif->alphaPremultiplied = AVIF_FALSE;
    if (avifResult r = avifImageAllocatePlanes(avif.get(), has_alpha ? AVIF_PLANES_ALL : AVIF_PLANES_YUV);
        r != AVIF_RESULT_OK) {
        return Error("AVIF encoding failed", avifResultToString(r));
    }

    constexpr std::uint32_t STRIP = 64;
    std::atomic<std::uint32_t> next{0};
    std::mutex failure_mutex;
    std::optional<Error> failure;
    const auto fail = [&](Error e) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::move(e);
        next = h;  // the others stop at their next strip
    };
    const auto convert_strips = [&] {
        AvifImage view(avifImageCreateEmpty());
        if (!view) return fail(Error("AVIF encoding failed", "out of memory"));
        // The view only borrows the planes of `avif`.
        const std::unique_ptr<avifImage, Free<disown_planes>> disown_view(view.get());
        std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * std::min(STRIP, h) * 4);
        for (std::uint32_t top = next.fetch_add(STRIP); top < h; top = next.fetch_add(STRIP)) {
            const std::uint32_t rows = std::min(STRIP, h - top);
            rgba8_rows(image, static_cast<int>(top), static_cast<int>(rows), rgba.data());
            if (has_alpha) {
                for (std::size_t i = 3; i < static_cast<std::size_t>(w) * rows * 4; i += 4) {
                    // Colour under full transparency is never seen: make it uniform so it costs nothing.
                    if (rgba[i] == 0) rgba[i - 3] = rgba[i - 2] = rgba[i - 1] = 0;
                }
            }
            const avifCropRect rect{0, top, w, rows};
            if (avifResult r = avifImageSetViewRect(view.get(), avif.get(), &rect); r != AVIF_RESULT_OK) {
                return fail(Error("AVIF encoding failed", avifResultToString(r)));
            }
            avifRGBImage rgb;
            avifRGBImageSetDefaults(&rgb, view.get());
            rgb.depth = 8;
            rgb.format = AVIF_RGB_FORMAT_RGBA;
            rgb.ignoreAlpha = has_alpha ? AVIF_FALSE : AVIF_TRUE;
            rgb.pixels = rgba.data();
            rgb.rowBytes = w * 4;
            const avifResult r = avifImageRGBToYUV(view.get(), &rgb);
            disown_planes(view.get());
            if (r != AVIF_RESULT_OK) return fail(Error("AVIF encoding failed", avifResultToString(r)));
        }
    };
    const unsigned helpers = std::min(threads, (h + STRIP - 1) / STRIP);
    try {
        std::vector<std::jthread> pool;
        for (unsigned i = 1; i < helpers; ++i) pool.emplace_back(convert_strips);
        convert_strips();
    } catch (const std::system_error&) {
        // No thread to be had: whatever strips are left, this thread converts.
        convert_strips();
    }
    if (failure) return std::move(*failure);
    return avif;
}

Result<std::vector<std::uint8_t>> encode_avif(const avifImage* planes, std::uint8_t quality, unsigned threads) {
    const std::unique_ptr<avifEncoder, Free<avifEncoderDestroy>> encoder(avifEncoderCreate());
    if (!encoder) return Error("AVIF encoding failed", "out of memory");
    // libavif 0.11 takes quantizers from 0 to 63 where the rule speaks of the stream's 0 to 255;
    // libaom writes quantizer n as 4n (its last two steps are 249 and 255), so n = value / 4,
    // rounded, halves up: 121 -> 30 -> 120, 147 -> 37 -> 148.
    auto to63 = [](int q255) { return std::min(63, (q255 + 2) / 4); };
    const int colour_q = to63(avif_quantizer(quality));
    const int alpha_q = to63(121);
    encoder->minQuantizer = encoder->maxQuantizer = colour_q;
    encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = alpha_q;
    encoder->speed = 6;
    encoder->maxThreads = static_cast<int>(threads);

    avifRWData out = AVIF_DATA_EMPTY;
    const std::unique_ptr<avifRWData, Free<avifRWDataFree>> out_guard(&out);
    if (avifResult r = avifEncoderWrite(encoder.get(), planes, &out); r != AVIF_RESULT_OK) {
        return Error("AVIF encoding failed", avifResultToString(r));
    }
    return std::vector<std::uint8_t>(out.data, out.data + out.size);
}

}  // namespace

namespace {

void announce(const BeforePixels& before_pixels, const vips::VImage& image, std::uint16_t orientation) {
    if (!before_pixels) return;
    const auto w = static_cast<std::uint32_t>(image.width());
    const auto h = static_cast<std::uint32_t>(image.height());
    const bool swaps = orientation >= 5 && orientation <= 8;
    before_pixels({static_cast<std::uint64_t>(w) * h * bytes_per_pixel(image), swaps ? h : w, swaps ? w : h});
}

}  // namespace

Result<Image> decode_image(const fs::path& path, std::uint16_t orientation, const BeforePixels& before_pixels) {
    detail::begin_vips_operation();
    auto opened = detail::open_image(path);
    if (!opened) return std::move(opened).error();
    const std::string failed = "Failed to decode: " + path.string();
    // libheif hands HEIF and AVIF pixels over already turned (see probe_image).
    if (opened->format == Format::Heif) orientation = 1;

    vips::VImage decoded;
    if (opened->format == Format::Farbfeld || opened->format == Format::Pam) {
        auto image = opened->format == Format::Farbfeld ? detail::decode_farbfeld(path, DECODE_LIMIT_BYTES)
                                                        : detail::decode_pam(path, DECODE_LIMIT_BYTES);
        if (!image) return Error(failed, std::move(image).error());
        decoded = std::move(*image);
        announce(before_pixels, decoded, orientation);
    } else {
        auto lazy = detail::load_lazily(path, opened->format);
        if (!lazy) return Error(failed, std::move(lazy).error());
        try {
            vips::VImage image = normalise(*lazy);
            const std::uint64_t need = static_cast<std::uint64_t>(image.width()) *
                                       static_cast<std::uint64_t>(image.height()) * bytes_per_pixel(image);
            if (need > DECODE_LIMIT_BYTES) {
                return Error(failed, "image of " + std::to_string(image.width()) + "x" +
                                         std::to_string(image.height()) + " pixels needs " + std::to_string(need) +
                                         " bytes, more than the memory limit of " +
                                         std::to_string(DECODE_LIMIT_BYTES));
            }
            announce(before_pixels, image, orientation);
            return Image{detail::materialise(image, orientation)};
        } catch (const vips::VError& e) {
            return Error(failed, detail::vips_error_text(e.what()));
        }
    }

    if (orientation < 2 || orientation > 8) return Image{decoded};
    try {
        return Image{detail::materialise(decoded, orientation)};
    } catch (const vips::VError& e) {
        return Error(failed, detail::vips_error_text(e.what()));
    }
}

std::vector<std::uint8_t> size_search_qualities(std::uint8_t quality) {
    std::vector<std::uint8_t> out{quality};
    for (int q = quality; q > SIZE_SEARCH_FLOOR;) {
        q = std::max(q - SIZE_SEARCH_STEP, SIZE_SEARCH_FLOOR);
        out.push_back(static_cast<std::uint8_t>(q));
    }
    return out;
}

std::uint8_t avif_quantizer(std::uint8_t quality) {
    const float x = static_cast<float>(quality) / 100.0f;
    float f;
    if (x >= 0.82f) f = (1.0f - x) * 2.6f;
    else if (x > 0.25f) f = 0.875f - 0.5f * x;
    else f = 1.0f - x;
    return static_cast<std::uint8_t>(std::min(255L, std::lround(255.0f * f)));
}

Result<EncodedImage> encode_image(Image image, OutputFormat format, std::uint8_t quality,
                                  std::optional<std::uint64_t> max_kb) {
    std::optional<std::uint64_t> cap;
    if (max_kb) cap = *max_kb > UINT64_MAX / 1024 ? UINT64_MAX : *max_kb * 1024;
    const auto qualities = cap ? size_search_qualities(quality) : std::vector<std::uint8_t>{quality};
    EncodedImage out;
    out.width = image.width();
    out.height = image.height();

    // The encoder's copy of the pixels is made once for every quality tried, and the decoded
    // image is let go as soon as that copy exists: a convert holds both only while copying.
    Picture webp;
    AvifImage avif;
    // One share of the processors for the whole encode, every pass of a size search included.
    std::optional<detail::ThreadBudget::Lease> threads;
    if (format == OutputFormat::Avif) threads.emplace(detail::avif_thread_budget().borrow());
    if (format == OutputFormat::Webp) {
        auto picture = webp_picture(image.pixels);
        if (!picture) return std::move(picture).error();
        webp = std::move(*picture);
    } else {
        auto planes = avif_planes(image.pixels, threads->threads());
        if (!planes) return std::move(planes).error();
        avif = std::move(*planes);
    }
    image.pixels = vips::VImage();

    auto encode_at = [&](std::uint8_t q) -> Result<std::vector<std::uint8_t>> {
        if (avif) return encode_avif(avif.get(), q, threads->threads());
        if (qualities.size() == 1) return encode_webp(*webp, q);
        // Encoding tidies the picture it is given (transparent areas), so each quality starts
        // from a fresh copy of the imported one.
        auto copy = new_picture();
        if (!copy) return std::move(copy).error();
        if (!WebPPictureCopy(webp.get(), copy->get())) return Error("WebP encoding failed", "out of memory");
        return encode_webp(**copy, q);
    };
    for (std::uint8_t q : qualities) {
        auto bytes = encode_at(q);
        if (!bytes) return std::move(bytes).error();
        out.bytes = std::move(*bytes);
        out.quality = q;
        if (!cap || out.bytes.size() <= *cap) break;
    }
    return out;
}

Result<Image> resize_lanczos3(const Image& image, std::uint32_t width, std::uint32_t height) {
    detail::begin_vips_operation();
    if (width == 0 || height == 0 || image.width() == 0 || image.height() == 0) {
        return Error("Failed to resize", "target size must be at least 1x1");
    }
    try {
        const double hscale = static_cast<double>(width) / image.width();
        const double vscale = static_cast<double>(height) / image.height();
        // gap 0: libvips otherwise shrinks by a box filter first and only the rest is Lanczos3.
        vips::VImage out = image.pixels.resize(
            hscale,
            vips::VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_LANCZOS3)->set("gap", 0.0));
        if (static_cast<std::uint32_t>(out.width()) != width || static_cast<std::uint32_t>(out.height()) != height) {
            out = out.embed(0, 0, static_cast<int>(width), static_cast<int>(height),
                            vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
        }
        return Image{detail::materialise(out)};
    } catch (const vips::VError& e) {
        return Error("Failed to resize", detail::vips_error_text(e.what()));
    }
}

}  // namespace quillmat::transcode
