#include "imaging/transcode.h"

#include <avif/avif.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <string>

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

vips::VImage orient(const vips::VImage& image, std::uint16_t orientation) {
    switch (orientation) {
        case 2: return image.flip(VIPS_DIRECTION_HORIZONTAL);
        case 3: return image.rot(VIPS_ANGLE_D180);
        case 4: return image.flip(VIPS_DIRECTION_VERTICAL);
        case 5: return image.rot(VIPS_ANGLE_D90).flip(VIPS_DIRECTION_HORIZONTAL);
        case 6: return image.rot(VIPS_ANGLE_D90);
        case 7: return image.rot(VIPS_ANGLE_D270).flip(VIPS_DIRECTION_HORIZONTAL);
        case 8: return image.rot(VIPS_ANGLE_D270);
        default: return image;
    }
}

std::uint8_t to8(std::uint16_t v) { return static_cast<std::uint8_t>((v + 128u) / 257u); }
std::uint8_t to8(float v) {
    if (!(v > 0.0f)) return 0;  // also NaN
    if (v >= 1.0f) return 255;
    return static_cast<std::uint8_t>(std::lround(v * 255.0f));
}
std::uint8_t to8(std::uint8_t v) { return v; }

template <typename T>
void rgba8_rows(const vips::VImage& image, std::vector<std::uint8_t>& out) {
    const int w = image.width(), h = image.height(), bands = image.bands();
    VipsImage* raw = image.get_image();
    const T max_alpha = std::is_same_v<T, float> ? T(1) : std::numeric_limits<T>::max();
    std::uint8_t* dst = out.data();
    for (int y = 0; y < h; ++y) {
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

// 8-bit RGBA copy of a decoded image: 16-bit channels scaled down, floats clamped to 0..1,
// grey copied into all three colours, a missing alpha made opaque.
std::vector<std::uint8_t> to_rgba8(const vips::VImage& image) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(image.width()) * image.height() * 4);
    switch (image.format()) {
        case VIPS_FORMAT_UCHAR: rgba8_rows<std::uint8_t>(image, out); break;
        case VIPS_FORMAT_USHORT: rgba8_rows<std::uint16_t>(image, out); break;
        default: rgba8_rows<float>(image, out); break;
    }
    return out;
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

Result<std::vector<std::uint8_t>> encode_webp(const vips::VImage& image, std::uint8_t quality) {
    WebPConfig config;
    if (!WebPConfigInit(&config)) return Error("Failed to build webp encoder: libwebp version mismatch");
    config.quality = static_cast<float>(quality);
    if (!WebPValidateConfig(&config)) return Error("Failed to build webp encoder: invalid configuration");

    WebPPicture picture;
    if (!WebPPictureInit(&picture)) return Error("Failed to build webp encoder: libwebp version mismatch");
    struct PictureGuard {
        WebPPicture* p;
        ~PictureGuard() { WebPPictureFree(p); }
    } picture_guard{&picture};
    picture.width = image.width();
    picture.height = image.height();

    const bool direct = image.format() == VIPS_FORMAT_UCHAR && (image.bands() == 3 || image.bands() == 4);
    int imported;
    if (direct) {
        const auto* data = static_cast<const std::uint8_t*>(image.data());
        const int stride = image.width() * image.bands();
        imported = image.bands() == 3 ? WebPPictureImportRGB(&picture, data, stride)
                                      : WebPPictureImportRGBA(&picture, data, stride);
    } else {
        const auto rgba = to_rgba8(image);
        imported = WebPPictureImportRGBA(&picture, rgba.data(), image.width() * 4);
    }
    if (!imported) return Error(std::string("Failed to build webp encoder: ") + webp_error_text(picture.error_code));

    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    struct WriterGuard {
        WebPMemoryWriter* w;
        ~WriterGuard() { WebPMemoryWriterClear(w); }
    } writer_guard{&writer};
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    if (!WebPEncode(&config, &picture)) return Error("WebP encoding failed", webp_error_text(picture.error_code));
    return std::vector<std::uint8_t>(writer.mem, writer.mem + writer.size);
}

Result<std::vector<std::uint8_t>> encode_avif(const vips::VImage& image, std::uint8_t quality) {
    const std::uint32_t w = static_cast<std::uint32_t>(image.width());
    const std::uint32_t h = static_cast<std::uint32_t>(image.height());
    auto rgba = to_rgba8(image);
    bool has_alpha = false;
    for (std::size_t i = 3; i < rgba.size(); i += 4) {
        if (rgba[i] != 255) {
            has_alpha = true;
            // Colour under full transparency is never seen: make it uniform so it costs nothing.
            if (rgba[i] == 0) rgba[i - 3] = rgba[i - 2] = rgba[i - 1] = 0;
        }
    }

    struct ImageGuard {
        avifImage* p;
        ~ImageGuard() { avifImageDestroy(p); }
    } avif{avifImageCreate(w, h, 10, AVIF_PIXEL_FORMAT_YUV444)};
    if (!avif.p) return Error("AVIF encoding failed", "out of memory");
    avif.p->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT601;
    avif.p->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
    avif.p->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
    avif.p->yuvRange = AVIF_RANGE_FULL;
    avif.p->alphaPremultiplied = AVIF_FALSE;

    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, avif.p);
    rgb.depth = 8;
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.ignoreAlpha = has_alpha ? AVIF_FALSE : AVIF_TRUE;
    rgb.pixels = rgba.data();
    rgb.rowBytes = w * 4;
    if (avifResult r = avifImageRGBToYUV(avif.p, &rgb); r != AVIF_RESULT_OK) {
        return Error("AVIF encoding failed", avifResultToString(r));
    }
    struct EncoderGuard {
        avifEncoder* p;
        ~EncoderGuard() { avifEncoderDestroy(p); }
    } encoder{avifEncoderCreate()};
    if (!encoder.p) return Error("AVIF encoding failed", "out of memory");
    // libavif 0.11 takes quantizers from 0 to 63 where the rule speaks of the stream's 0 to 255;
    // libaom writes quantizer n as 4n (its last two steps are 249 and 255), so n = value / 4,
    // rounded, halves up: 121 -> 30 -> 120, 147 -> 37 -> 148.
    auto to63 = [](int q255) { return std::min(63, (q255 + 2) / 4); };
    const int colour_q = to63(avif_quantizer(quality));
    const int alpha_q = to63(121);
    encoder.p->minQuantizer = encoder.p->maxQuantizer = colour_q;
    encoder.p->minQuantizerAlpha = encoder.p->maxQuantizerAlpha = alpha_q;
    encoder.p->speed = 6;
    const auto threads = detail::avif_thread_budget().borrow();
    encoder.p->maxThreads = static_cast<int>(threads.threads());

    avifRWData out = AVIF_DATA_EMPTY;
    struct DataGuard {
        avifRWData* d;
        ~DataGuard() { avifRWDataFree(d); }
    } out_guard{&out};
    if (avifResult r = avifEncoderWrite(encoder.p, avif.p, &out); r != AVIF_RESULT_OK) {
        return Error("AVIF encoding failed", avifResultToString(r));
    }
    return std::vector<std::uint8_t>(out.data, out.data + out.size);
}

}  // namespace

Result<Image> decode_image(const fs::path& path, std::uint16_t orientation) {
    detail::begin_vips_operation();
    auto opened = detail::open_image(path);
    if (!opened) return std::move(opened).error();
    const std::string failed = "Failed to decode: " + path.string();

    vips::VImage decoded;
    if (opened->format == Format::Farbfeld || opened->format == Format::Pam) {
        auto image = opened->format == Format::Farbfeld ? detail::decode_farbfeld(path, DECODE_LIMIT_BYTES)
                                                        : detail::decode_pam(path, DECODE_LIMIT_BYTES);
        if (!image) return Error(failed, std::move(image).error());
        decoded = std::move(*image);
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
            decoded = detail::materialise(image);
        } catch (const vips::VError& e) {
            return Error(failed, detail::vips_error_text(e.what()));
        }
    }

    // libheif hands HEIF and AVIF pixels over already turned (see probe_image).
    if (orientation < 2 || orientation > 8 || opened->format == Format::Heif) return Image{decoded};
    try {
        return Image{detail::materialise(orient(decoded, orientation))};
    } catch (const vips::VError& e) {
        return Error(failed, detail::vips_error_text(e.what()));
    }
}

std::vector<std::uint8_t> size_search_qualities(std::uint8_t quality) {
    std::vector<std::uint8_t> out{quality};
    for (int q = quality; q >= 41;) {
        q = q - 5 < 41 ? 40 : q - 5;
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

Result<EncodedImage> encode_image(const Image& image, OutputFormat format, std::uint8_t quality,
                                  std::optional<std::uint64_t> max_kb) {
    std::optional<std::uint64_t> cap;
    if (max_kb) cap = *max_kb > UINT64_MAX / 1024 ? UINT64_MAX : *max_kb * 1024;
    const auto qualities = cap ? size_search_qualities(quality) : std::vector<std::uint8_t>{quality};
    EncodedImage out;
    out.width = image.width();
    out.height = image.height();
    for (std::uint8_t q : qualities) {
        auto bytes = format == OutputFormat::Webp ? encode_webp(image.pixels, q) : encode_avif(image.pixels, q);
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
