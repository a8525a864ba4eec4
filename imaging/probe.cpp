/*
 * Answers with an image's size first and its EXIF details second, and only a failure in the first
 * part is an error. The size comes from the farbfeld and PAM readers or from a header that libvips
 * loads lazily. That loaded header is kept, because the EXIF block of HEIF files is taken from it,
 * while other containers are opened again by exiv2. The small readers above probe_image each turn
 * one EXIF field into a plain value, or a default when it is missing or malformed.
 */
#include "imaging/probe.h"

#include <exiv2/exiv2.hpp>
#include <glib.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

#include "core/base/utf8.h"
#include "imaging/farbfeld.h"
#include "imaging/image_file.h"
#include "imaging/pam.h"
#include "imaging/vips_errors.h"

namespace quillmat::transcode {

namespace {

using detail::Format;

// The XMP toolkit inside exiv2 is only safe for concurrent readers when it was set up once,
// up front, with a lock of ours.
void ensure_exiv2() {
    // Both are static so the mutex outlives the call: the toolkit keeps its address. Threads
    // arriving during the setup wait in call_once until it is done.
    static std::once_flag once;
    static std::mutex xmp_mutex;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize(
            [](void* data, bool lock) {
                // The lambda captures nothing, as it must convert to a plain function pointer; the
                // mutex arrives through `data`.
                auto* m = static_cast<std::mutex*>(data);
                if (lock) m->lock(); else m->unlock();
            },
            &xmp_mutex);
    });
}

// The first string of an ASCII field, when it is valid UTF-8.
std::optional<std::string> ascii_text(const Exiv2::Exifdatum& field) {
    if (field.typeId() != Exiv2::asciiString || field.count() == 0) return std::nullopt;
    std::string text = field.value().toString();
    // Without a NUL, find gives npos and the whole text stays. A field holding nothing but NULs
    // yields an empty string, not nullopt.
    text = text.substr(0, text.find('\0'));
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
    return text;
}

// The pointer leads into `exif` and is good only while that lives unchanged; null when the key is
// absent.
const Exiv2::Exifdatum* find(const Exiv2::ExifData& exif, const char* key) {
    auto it = exif.findKey(Exiv2::ExifKey(key));
    return it == exif.end() ? nullptr : &*it;
}

// Falls back to 1, upright, for a missing, empty or oddly typed field. Numbers are not limited to
// 1 to 8 here; materialise ignores the others.
std::uint16_t read_orientation(const Exiv2::ExifData& exif) {
    const auto* field = find(exif, "Exif.Image.Orientation");
    if (!field || field->count() == 0) return 1;
    switch (field->typeId()) {
        case Exiv2::unsignedByte:
        case Exiv2::unsignedShort:
        case Exiv2::unsignedLong:
            // Keeps the low 16 bits of a wider value: 65542 is read as 6.
            return static_cast<std::uint16_t>(static_cast<std::uint32_t>(field->toLong(0)) & 0xFFFF);
        default:
            return 1;
    }
}

// Expects the fixed layout "YYYY:MM:DD HH:MM:SS" and ignores anything after its 19 characters. The
// time must have the right shape although it is dropped. "2021:07:04 18:30:05" gives 2021, 7, 4.
// Digits and separators are tested, not calendar ranges.
std::optional<ExifDate> parse_exif_date(std::string_view s) {
    if (s.size() < 19) return std::nullopt;
    static constexpr int digits[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
    for (int i : digits) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    }
    if (s[4] != ':' || s[7] != ':' || s[13] != ':' || s[16] != ':' || s[10] != ' ') return std::nullopt;
    // Relies on the digit check above; four digits give at most 9999 and two at most 99, so the
    // casts below lose nothing.
    auto num = [&](int from, int len) {
        int v = 0;
        for (int i = from; i < from + len; ++i) v = v * 10 + (s[i] - '0');
        return v;
    };
    return ExifDate{static_cast<std::uint16_t>(num(0, 4)), static_cast<std::uint8_t>(num(5, 2)),
                    static_cast<std::uint8_t>(num(8, 2))};
}

std::optional<ExifDate> read_date(const Exiv2::ExifData& exif) {
    const auto* field = find(exif, "Exif.Photo.DateTimeOriginal");
    // The fallback depends on the first field being absent, not on its being readable: a malformed
    // DateTimeOriginal means no date.
    if (!field) field = find(exif, "Exif.Image.DateTime");
    if (!field) return std::nullopt;
    auto text = ascii_text(*field);
    return text ? parse_exif_date(*text) : std::nullopt;
}

std::optional<std::string> read_camera(const Exiv2::ExifData& exif) {
    std::optional<std::string> make, model;
    if (const auto* f = find(exif, "Exif.Image.Make")) make = ascii_text(*f);
    if (const auto* f = find(exif, "Exif.Image.Model")) model = ascii_text(*f);
    if (make) *make = std::string(utf8::trim(*make));
    if (model) *model = std::string(utf8::trim(*model));
    if (make && model) return *make + " " + *model;
    // At most one of the two is set here, so a lone make or model stands for the camera, and
    // neither gives nullopt.
    return make ? make : model;
}

// EXIF of HEIF files comes from libvips: exiv2 misses the block in grid images. The block may
// carry an offset word or an "Exif" marker before the TIFF header; decoding starts at the header.
void decode_heif_exif(const vips::VImage& header, Exiv2::ExifData& exif) {
    // Type 0 means the field does not exist; `exif` then stays empty and the probe reports no
    // EXIF.
    if (header.get_typeof(VIPS_META_EXIF_NAME) == 0) return;
    size_t size = 0;
    const auto* data = static_cast<const unsigned char*>(header.get_blob(VIPS_META_EXIF_NAME, &size));
    // Tries offsets 0 to 16. A leading "Exif\0\0" puts the TIFF header at 6, a four-byte offset
    // word before that at 10. The test against `size` keeps memcmp inside the block.
    for (size_t at = 0; at + 4 <= size && at <= 16; ++at) {
        // memcmp, since both marks contain a zero byte at which a string comparison would stop.
        if (std::memcmp(data + at, "II*\0", 4) == 0 || std::memcmp(data + at, "MM\0*", 4) == 0) {
            Exiv2::ExifParser::decode(exif, data + at, static_cast<uint32_t>(size - at));
            return;
        }
    }
}

// Goes by the file's own first bytes to decide whether exiv2 gets to open it. Each length test
// guards the comparison after it, as the head of a tiny file may be shorter than the signature.
bool exif_container(const detail::OpenedImage& opened) {
    const auto& h = opened.head;
    const bool raw_tiff = h.size() >= 4 && (std::memcmp(h.data(), "II*\0", 4) == 0 ||
                                            std::memcmp(h.data(), "MM\0*", 4) == 0);
    const bool jpeg = h.size() >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF;
    const bool png = h.size() >= 8 && std::memcmp(h.data(), "\x89PNG\r\n\x1a\n", 8) == 0;
    const bool webp = h.size() >= 12 && std::memcmp(h.data(), "RIFF", 4) == 0 && std::memcmp(h.data() + 8, "WEBP", 4) == 0;
    return raw_tiff || jpeg || png || webp;
}

}  // namespace

Result<ImageMeta> probe_image(const std::filesystem::path& path) {
    detail::begin_vips_operation();
    auto opened = detail::open_image(path);
    if (!opened) return std::move(opened).error();

    ImageMeta meta;
    const std::string dims_failed = "Failed to read dimensions: " + path.string();
    std::optional<vips::VImage> header;
    if (opened->format == Format::Farbfeld || opened->format == Format::Pam) {
        // farbfeld_size works on the bytes already read, while pam_size opens the file again,
        // since a PAM header may run past them.
        auto size = opened->format == Format::Farbfeld ? detail::farbfeld_size(opened->head) : detail::pam_size(path);
        if (!size) return Error(dims_failed, std::move(size).error());
        std::tie(meta.width, meta.height) = *size;
    } else {
        auto loaded = detail::load_lazily(path, opened->format);
        if (!loaded) return Error(dims_failed, std::move(loaded).error());
        header = std::move(*loaded);
        meta.width = static_cast<std::uint32_t>(header->width());
        meta.height = static_cast<std::uint32_t>(header->height());
    }

    // Whatever goes wrong from here on only means "no EXIF".
    try {
        ensure_exiv2();
        Exiv2::ExifData exif;
        // `header` is set here: a HEIF file has gone through the load_lazily branch.
        if (opened->format == Format::Heif && detail::is_heif_with_exif_brand(opened->head)) {
            decode_heif_exif(*header, exif);
        } else if (exif_container(*opened)) {
            auto image = Exiv2::ImageFactory::open(path.string());
            if (image.get() != nullptr) {
                image->readMetadata();
                exif = image->exifData();
            }
        }
        // The defaults stand: orientation 1, no date, no camera, has_exif false.
        if (exif.empty()) return meta;
        // libheif has already turned HEIF and AVIF pixels, and the header's size, by the file's
        // irot and imir boxes, which take precedence over the EXIF field: nothing is left to apply.
        meta.orientation = opened->format == Format::Heif ? 1 : read_orientation(exif);
        meta.date = read_date(exif);
        meta.camera = read_camera(exif);
        // Says that some EXIF was found, even when none of the three fields above could be read.
        meta.has_exif = true;
    } catch (const std::exception&) {
        // Built anew from the size alone, because `meta` may be half filled, say with a date when
        // reading the camera threw. The values follow the order of ImageMeta's fields.
        return ImageMeta{std::nullopt, std::nullopt, meta.width, meta.height, 1, false};
    }
    return meta;
}

}  // namespace quillmat::transcode
