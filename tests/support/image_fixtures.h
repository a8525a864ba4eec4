// Test helpers: small images written in every input format with libvips (farbfeld by hand), and
// EXIF fields set on a written file with exiv2.
#pragma once

#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

inline void start_vips() {
    static const bool started = [] {
        if (VIPS_INIT("imaging-tests") != 0) throw std::runtime_error("libvips did not start");
        return true;
    }();
    (void)started;
}

// A w x h image with `bands` 8-bit channels, every pixel different: band b of (x, y) holds
// (x * 16 + y * 40 + b * 60) mod 256. An alpha band (the 2nd of 2 or the 4th of 4) is opaque.
inline vips::VImage pattern(int w, int h, int bands) {
    start_vips();
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * bands);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int b = 0; b < bands; ++b) {
                const bool alpha = (bands == 2 && b == 1) || (bands == 4 && b == 3);
                px[(static_cast<std::size_t>(y) * w + x) * bands + b] =
                    alpha ? 255 : static_cast<std::uint8_t>((x * 16 + y * 40 + b * 60) % 256);
            }
    VipsImage* raw = vips_image_new_from_memory_copy(px.data(), px.size(), w, h, bands, VIPS_FORMAT_UCHAR);
    if (!raw) throw std::runtime_error("libvips could not copy the pattern");
    vips::VImage img(raw);
    const auto interp = bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    return img.copy(vips::VImage::option()->set("interpretation", interp));
}

// A photo-like picture (smooth gradients plus fine noise), so encoders have something to weigh.
inline vips::VImage photo_like(int w, int h) {
    start_vips();
    vips::VImage xy = vips::VImage::xyz(w, h);
    vips::VImage x = xy.extract_band(0), y = xy.extract_band(1);
    vips::VImage noise = vips::VImage::gaussnoise(w, h, vips::VImage::option()->set("sigma", 25.0)->set("seed", 7));
    vips::VImage r = (x * (255.0 / w) + noise).cast(VIPS_FORMAT_UCHAR);
    vips::VImage g = (y * (255.0 / h) + noise).cast(VIPS_FORMAT_UCHAR);
    vips::VImage b = ((x + y) * (127.0 / (w + h)) + 64 + noise).cast(VIPS_FORMAT_UCHAR);
    return vips::VImage::bandjoin({r, g, b}).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)).copy_memory();
}

inline void write_farbfeld(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h,
                           const std::vector<std::uint16_t>& rgba) {
    std::string out = "farbfeld";
    for (std::uint32_t v : {w, h})
        for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
    for (std::uint16_t v : rgba) {
        out += static_cast<char>(v >> 8);
        out += static_cast<char>(v & 0xFF);
    }
    std::ofstream(path, std::ios::binary) << out;
}

// A PAM file: `header` (from "P7" to "ENDHDR", lines ending in newlines) and then the samples,
// big-endian, in one byte each or two when `maxval` exceeds 255.
inline void write_pam(const std::filesystem::path& path, const std::string& header, std::uint32_t maxval,
                      const std::vector<std::uint16_t>& samples) {
    std::string out = header;
    for (std::uint16_t v : samples) {
        if (maxval > 255) out += static_cast<char>(v >> 8);
        out += static_cast<char>(v & 0xFF);
    }
    std::ofstream(path, std::ios::binary) << out;
}

// Saves `img` in the format named by `kind`: jpeg, png, png16, gif, webp, tiff, pnm, hdr, exr,
// bmp, ico, tga, dds, avif, heic.
inline void save_as(const vips::VImage& img, const std::filesystem::path& path, const std::string& kind) {
    const std::string f = path.string();
    // strip: libvips otherwise adds an EXIF block of its own to most formats.
    auto opt = [] { return vips::VImage::option()->set("strip", true); };
    if (kind == "jpeg") img.jpegsave(f.c_str(), opt());
    else if (kind == "png") img.pngsave(f.c_str(), opt());
    else if (kind == "png16") img.cast(VIPS_FORMAT_USHORT).linear(257.0, 0.0).cast(VIPS_FORMAT_USHORT)
                                  .copy(vips::VImage::option()->set("interpretation", img.bands() <= 2 ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_RGB16))
                                  .pngsave(f.c_str(), opt()->set("bitdepth", 16));
    else if (kind == "gif") img.gifsave(f.c_str(), opt());
    else if (kind == "webp") {
        img.webpsave(f.c_str(), opt()->set("lossless", true));
        // This libvips writes its EXIF block into WebP files even when told to strip.
        auto written = Exiv2::ImageFactory::open(f);
        written->readMetadata();
        written->clearExifData();
        written->writeMetadata();
    }
    else if (kind == "tiff") img.tiffsave(f.c_str(), opt());
    else if (kind == "pnm") img.ppmsave(f.c_str(), opt());
    else if (kind == "hdr") img.cast(VIPS_FORMAT_FLOAT).linear(1.0 / 255, 0.0).radsave(f.c_str(), opt());
    else if (kind == "avif") img.heifsave(f.c_str(), opt()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1)->set("lossless", true));
    else if (kind == "heic") img.heifsave(f.c_str(), opt()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
    else img.magicksave(f.c_str(), opt()->set("format", kind.c_str()));  // bmp, ico, tga, dds, exr
}

inline std::unique_ptr<Exiv2::Image> open_for_exif(const std::filesystem::path& path) {
    auto image = Exiv2::ImageFactory::open(path.string());
    image->readMetadata();
    return std::unique_ptr<Exiv2::Image>(image.release());
}

// Adds one field with an explicit value object (type and contents exactly as given).
inline void add_exif(Exiv2::ExifData& exif, const char* key, Exiv2::TypeId type, const std::string& text) {
    auto value = Exiv2::Value::create(type);
    value->read(text);
    exif.add(Exiv2::ExifKey(key), value.get());
}

}  // namespace testsupport
