// Test helpers: HEIF-family files the way cameras write them, with irot/imir boxes beside an EXIF
// orientation. Tests that include this link libavif.
#pragma once

#include <avif/avif.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

// The committed HEIC: stored 16 x 8 with irot for orientation 6 and EXIF Orientation 6; upright it
// is 8 x 16, red above blue.
inline std::filesystem::path turned_heic() {
    return std::filesystem::path(BIRCH_FIXTURES_DIR) / "red-over-blue-irot-exif6.heic";
}

// w x h, left half red (220, 20, 20), right half blue (20, 20, 220): any turn shows in two pixels.
inline vips::VImage red_left_blue_right(int w, int h) {
    start_vips();
    vips::VImage left = vips::VImage::xyz(w, h).extract_band(0) < (w / 2);
    vips::VImage img = vips::VImage::bandjoin({left.ifthenelse(220, 20), vips::VImage::black(w, h) + 20,
                                               left.ifthenelse(20, 220)});
    return img.cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .copy_memory();
}

// An AVIF of red_left_blue_right(w, h) carrying an EXIF block with `orientation`; libavif writes
// the irot/imir boxes that stand for that orientation.
inline void write_turned_avif(const std::filesystem::path& path, int w, int h, int orientation) {
    const vips::VImage px = red_left_blue_right(w, h);
    avifImage* image = avifImageCreate(static_cast<uint32_t>(w), static_cast<uint32_t>(h), 8, AVIF_PIXEL_FORMAT_YUV444);
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image);
    rgb.format = AVIF_RGB_FORMAT_RGB;
    rgb.pixels = static_cast<uint8_t*>(const_cast<void*>(px.data()));
    rgb.rowBytes = static_cast<uint32_t>(w * 3);
    if (avifImageRGBToYUV(image, &rgb) != AVIF_RESULT_OK) throw std::runtime_error("libavif: RGB to YUV failed");

    Exiv2::ExifData exif;
    add_exif(exif, "Exif.Image.Orientation", Exiv2::unsignedShort, std::to_string(orientation));
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::bigEndian, exif);
    avifImageSetMetadataExif(image, blob.data(), blob.size());
    if (!(image->transformFlags & AVIF_TRANSFORM_IROT) && orientation != 1 && orientation != 2 && orientation != 4) {
        throw std::runtime_error("libavif wrote no irot box for the EXIF orientation");
    }

    avifEncoder* encoder = avifEncoderCreate();
    encoder->speed = AVIF_SPEED_FASTEST;
    encoder->minQuantizer = encoder->maxQuantizer = 10;
    avifRWData out = AVIF_DATA_EMPTY;
    const avifResult r = avifEncoderWrite(encoder, image, &out);
    avifEncoderDestroy(encoder);
    avifImageDestroy(image);
    if (r != AVIF_RESULT_OK) throw std::runtime_error(std::string("libavif: ") + avifResultToString(r));
    write_file(path, std::string(reinterpret_cast<const char*>(out.data), out.size));
    avifRWDataFree(&out);
}

}  // namespace testsupport
