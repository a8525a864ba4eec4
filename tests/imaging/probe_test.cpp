/*
 * Checks what probe_image tells about an image file: its size, orientation, date and camera, or
 * the error when it cannot read one. The tests put small pictures into a TempDir through the
 * testsupport helpers, change their EXIF fields or bytes where a case needs it, and probe them by
 * path. A probe gives either metadata or an error whose chain joins a message and its causes, so
 * the tests assert which of the two they hold before reading from it. Stored HEIC samples stand
 * beside the written files.
 */
#include "imaging/probe.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/heif_fixtures.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using quillmat::transcode::ExifDate;
using quillmat::transcode::ImageMeta;
using quillmat::transcode::probe_image;
using testsupport::add_exif;
using testsupport::TempDir;

namespace {

struct FormatCase {
    // Handed to save_as to choose the encoder; the extension the probe sees comes from `file`
    // alone.
    const char* kind;
    const char* file;
    // Bands of the pattern that gets saved; the probe reports no band count to compare it with.
    int bands;
};

// Every input format, each 7 x 5 so that a swapped width and height would show.
const std::vector<FormatCase> kFormats = {
    {"jpeg", "a.jpg", 3}, {"jpeg", "grey.jpg", 1}, {"png", "a.png", 4},   {"png16", "a16.png", 3},
    {"png", "ga.png", 2}, {"gif", "a.gif", 3},     {"webp", "a.webp", 4}, {"tiff", "a.tif", 3},
    {"bmp", "a.bmp", 3},  {"ico", "a.ico", 4},     {"tga", "a.tga", 3},   {"pnm", "a.ppm", 3},
    {"pnm", "a.pgm", 1},  {"hdr", "a.hdr", 3},     {"exr", "a.exr", 3},   {"dds", "a.dds", 3},
    {"avif", "a.avif", 3},
};

// Writes a JPEG and lets `edit` fill in its EXIF fields.
fs::path jpeg_with_exif(const TempDir& dir, const std::function<void(Exiv2::ExifData&)>& edit) {
    const fs::path path = dir / "exif.jpg";
    testsupport::save_as(testsupport::pattern(7, 5, 3), path, "jpeg");
    auto image = testsupport::open_for_exif(path);
    // Starts from an empty set, so the fields written are the ones `edit` adds.
    Exiv2::ExifData exif;
    edit(exif);
    image->setExifData(exif);
    image->writeMetadata();
    return path;
}

}  // namespace

// A file without EXIF still has an orientation, 1, while camera and date stay empty.
TEST(Probe, ReadsHeaderSizeOfEveryFormatWithoutExif) {
    TempDir dir;
    for (const auto& c : kFormats) {
        const fs::path path = dir / c.file;
        testsupport::save_as(testsupport::pattern(7, 5, c.bands), path, c.kind);
        auto meta = probe_image(path);
        // This has to be an ASSERT: the lines below read through `meta`, which holds no value
        // after an error.
        ASSERT_TRUE(meta) << c.file << ": " << meta.error().chain();
        EXPECT_EQ(meta->width, 7u) << c.file;
        EXPECT_EQ(meta->height, 5u) << c.file;
        EXPECT_EQ(meta->orientation, 1) << c.file;
        // A raw TIFF's first directory is its EXIF directory: its own tags count as fields.
        EXPECT_EQ(meta->has_exif, std::string(c.kind) == "tiff") << c.file;
        EXPECT_FALSE(meta->camera) << c.file;
        EXPECT_FALSE(meta->date) << c.file;
    }
    // Farbfeld stores four 16-bit samples per pixel, so 7 x 5 pixels take 140 of them.
    testsupport::write_farbfeld(dir / "a.ff", 7, 5, std::vector<std::uint16_t>(7 * 5 * 4, 0x1234));
    auto ff = probe_image(dir / "a.ff");
    ASSERT_TRUE(ff) << ff.error().chain();
    EXPECT_EQ(ff->width, 7u);
    EXPECT_EQ(ff->height, 5u);

    auto heic = probe_image(fs::path(BIRCH_FIXTURES_DIR) / "pattern-7x5.heic");
    ASSERT_TRUE(heic) << heic.error().chain();
    EXPECT_EQ(heic->width, 7u);
    EXPECT_EQ(heic->height, 5u);
    EXPECT_FALSE(heic->has_exif);
}

TEST(Probe, ReadsExifFieldsByTheirRules) {
    struct Case {
        const char* what;
        std::function<void(Exiv2::ExifData&)> edit;
        std::uint16_t orientation;
        // An empty optional means the probe must find no date. Only the shape of the text counts,
        // not the calendar: "2021:13:00 25:61:61+02:00" gives year 2021, month 13, day 0, so users
        // of an ExifDate cannot rely on a real day. "2021:01:02 03:04" has 16 characters where a
        // full date and time has 19, and gives none.
        std::optional<ExifDate> date;
        std::optional<std::string> camera;
    };
    using T = Exiv2::TypeId;
    // Orientation is accepted as an unsigned byte, short or long and cut to 16 bits: 65544 is
    // 65536 + 8, which leaves 8. Text and signed values are ignored and give the default 1. The
    // values 0 and 9, outside the EXIF range of 1 to 8, are passed on unchanged, so whoever turns
    // the image must cope with them.
    const std::vector<Case> cases = {
        {"orientation 6", [](auto& e) { add_exif(e, "Exif.Image.Orientation", T::unsignedShort, "6"); }, 6, {}, {}},
        {"orientation 0 passes", [](auto& e) { add_exif(e, "Exif.Image.Orientation", T::unsignedShort, "0"); }, 0, {}, {}},
        {"orientation 9 passes", [](auto& e) { add_exif(e, "Exif.Image.Orientation", T::unsignedShort, "9"); }, 9, {}, {}},
        {"orientation byte", [](auto& e) { add_exif(e, "Exif.Image.Orientation", T::unsignedByte, "3"); }, 3, {}, {}},
        {"orientation long, low 16 bits", [](auto& e) { add_exif(e, "Exif.Image.Orientation", T::unsignedLong, "65544"); }, 8, {}, {}},
        {"orientation as text", [](auto& e) { add_exif(e, "Exif.Image.Orientation", T::asciiString, "6"); }, 1, {}, {}},
        {"orientation signed", [](auto& e) { add_exif(e, "Exif.Image.Orientation", T::signedShort, "6"); }, 1, {}, {}},
        {"date original", [](auto& e) { add_exif(e, "Exif.Photo.DateTimeOriginal", T::asciiString, "2024:05:17 08:30:00"); },
         1, ExifDate{2024, 5, 17}, {}},
        {"date falls back", [](auto& e) { add_exif(e, "Exif.Image.DateTime", T::asciiString, "2023:12:01 10:00:00"); },
         1, ExifDate{2023, 12, 1}, {}},
        {"blank original hides fallback",
         [](auto& e) {
             // The fallback depends on the original field being present, not on its being usable.
             // This blank date has the usual 19 characters but no digits, so it gives no date and
             // still keeps DateTime from being read.
             add_exif(e, "Exif.Photo.DateTimeOriginal", T::asciiString, "    :  :     :  :  ");
             add_exif(e, "Exif.Image.DateTime", T::asciiString, "2023:12:01 10:00:00");
         },
         1, {}, {}},
        {"month 13 and trailing text pass",
         [](auto& e) { add_exif(e, "Exif.Photo.DateTimeOriginal", T::asciiString, "2021:13:00 25:61:61+02:00"); },
         1, ExifDate{2021, 13, 0}, {}},
        {"short date", [](auto& e) { add_exif(e, "Exif.Photo.DateTimeOriginal", T::asciiString, "2021:01:02 03:04"); }, 1, {}, {}},
        {"dashes instead of colons",
         [](auto& e) { add_exif(e, "Exif.Photo.DateTimeOriginal", T::asciiString, "2021-01-02 03:04:05"); }, 1, {}, {}},
        {"make and model trimmed",
         [](auto& e) {
             add_exif(e, "Exif.Image.Make", T::asciiString, "Canon ");
             // Each part is trimmed at both ends before one space joins them. The ideographic
             // space is three bytes in UTF-8, so trimming ASCII blanks alone would leave it in the
             // name.
             add_exif(e, "Exif.Image.Model", T::asciiString, "\xE3\x80\x80 EOS R5");  // ideographic space
         },
         1, {}, std::string("Canon EOS R5")},
        {"model alone", [](auto& e) { add_exif(e, "Exif.Image.Model", T::asciiString, "  X100V "); }, 1, {}, std::string("X100V")},
        {"blank make still counts",
         [](auto& e) {
             // Trimmed, the make is empty but still present, so the joining space stays: "" + " "
             // + "Z 8" gives " Z 8".
             add_exif(e, "Exif.Image.Make", T::asciiString, "   ");
             add_exif(e, "Exif.Image.Model", T::asciiString, "Z 8");
         },
         1, {}, std::string(" Z 8")},
        {"make not UTF-8",
         [](auto& e) {
             // Neither byte can occur in UTF-8. Such a make is dropped as if absent, so no joining
             // space is left in front of the model, unlike after the blank make above.
             add_exif(e, "Exif.Image.Make", T::asciiString, "\xFF\xFE");
             add_exif(e, "Exif.Image.Model", T::asciiString, "D850");
         },
         1, {}, std::string("D850")},
    };
    for (const auto& c : cases) {
        // jpeg_with_exif writes the same file name every time, so each case gets a folder of its
        // own.
        TempDir dir;
        const fs::path path = jpeg_with_exif(dir, c.edit);
        auto meta = probe_image(path);
        ASSERT_TRUE(meta) << c.what << ": " << meta.error().chain();
        // This holds even for the cases whose only field is unusable: a field that is there makes
        // the file one with EXIF, whether or not its value can be read.
        EXPECT_TRUE(meta->has_exif) << c.what;
        EXPECT_EQ(meta->width, 7u) << c.what;
        EXPECT_EQ(meta->height, 5u) << c.what;
        EXPECT_EQ(meta->orientation, c.orientation) << c.what;
        EXPECT_EQ(meta->date, c.date) << c.what;
        EXPECT_EQ(meta->camera, c.camera) << c.what;
    }
}

TEST(Probe, FindsExifInPngWebpTiffAndAvif) {
    TempDir dir;
    for (const auto& [kind, file] : std::vector<std::pair<std::string, std::string>>{
             {"png", "e.png"}, {"webp", "e.webp"}, {"tiff", "e.tif"}}) {
        const fs::path path = dir / file;
        testsupport::save_as(testsupport::pattern(7, 5, 3), path, kind);
        auto image = testsupport::open_for_exif(path);
        // Adds to the fields already in the file instead of starting empty, because a TIFF keeps
        // the tags that describe its pixels in the same directory.
        Exiv2::ExifData exif = image->exifData();
        add_exif(exif, "Exif.Image.Orientation", Exiv2::unsignedShort, "8");
        add_exif(exif, "Exif.Image.Make", Exiv2::asciiString, "Fujifilm");
        image->setExifData(exif);
        image->writeMetadata();
        auto meta = probe_image(path);
        ASSERT_TRUE(meta) << file << ": " << meta.error().chain();
        EXPECT_TRUE(meta->has_exif) << file;
        EXPECT_EQ(meta->orientation, 8) << file;
        EXPECT_EQ(meta->camera, std::optional<std::string>("Fujifilm")) << file;
    }

    // libvips writes the EXIF block of the image's metadata into the HEIF container.
    Exiv2::ExifData exif;
    add_exif(exif, "Exif.Image.Orientation", Exiv2::unsignedShort, "6");
    add_exif(exif, "Exif.Photo.DateTimeOriginal", Exiv2::asciiString, "2022:02:03 04:05:06");
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
    // Exiv2 encodes a bare TIFF structure, and the block needs the six-byte "Exif" mark in front.
    // The explicit length 6 keeps the two zero bytes, at which a plain C string would end.
    std::string block = std::string("Exif\0\0", 6) + std::string(blob.begin(), blob.end());
    vips::VImage img = testsupport::pattern(7, 5, 3).copy();
    // With no free function given, libvips neither copies nor owns these bytes, so `block` must
    // live until heifsave is done.
    img.set(VIPS_META_EXIF_NAME, nullptr, block.data(), block.size());
    img.heifsave((dir / "e.avif").c_str(), vips::VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1));
    auto meta = probe_image(dir / "e.avif");
    ASSERT_TRUE(meta) << meta.error().chain();
    EXPECT_TRUE(meta->has_exif);
    // In a HEIF file only the irot and imir boxes turn the image; its EXIF orientation turns nothing.
    EXPECT_EQ(meta->orientation, 1);
    EXPECT_EQ(meta->date, (ExifDate{2022, 2, 3}));
}

// Phone cameras write irot for the turn and the same turn again as EXIF Orientation. libheif
// applies the box, so the size is the upright one and nothing is left for the decoder to turn.
TEST(Probe, HeifFilesAreUprightAlready) {
    TempDir dir;
    // The stored 16 x 8 picture gets a quarter turn from its box, so the probe must answer 8 x 16.
    // Values 6 and 8 turn in opposite directions.
    testsupport::write_turned_avif(dir / "six.avif", 16, 8, 6);
    testsupport::write_turned_avif(dir / "eight.avif", 16, 8, 8);
    for (const fs::path& path : {testsupport::turned_heic(), dir / "six.avif", dir / "eight.avif"}) {
        auto meta = probe_image(path);
        ASSERT_TRUE(meta) << path << ": " << meta.error().chain();
        EXPECT_EQ(meta->width, 8u) << path;
        EXPECT_EQ(meta->height, 16u) << path;
        EXPECT_EQ(meta->orientation, 1) << path;
        EXPECT_TRUE(meta->has_exif) << path;
    }
}

TEST(Probe, ReadsPamHeadersAndRefusesWhatItCannotDecode) {
    struct Case {
        const char* name;
        std::string header;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> size;  // none: refused
    };
    // Header lines may come in another order, indented, separated by tabs or mixed with blank
    // lines and comments. A depth of 5, a missing width, a maximum of 70000 (above the 16-bit
    // limit 65535) and a missing ENDHDR are each refused. The last case begins with the same "P7"
    // but is a different, older thumbnail format.
    const std::vector<Case> cases = {
        {"plain.pam", "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", std::pair{3u, 2u}},
        {"comments.pam", "P7\n# made by hand\n  HEIGHT\t2 \n\nWIDTH 3\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
         std::pair{3u, 2u}},
        {"depth5.pam", "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 5\nMAXVAL 255\nENDHDR\n", std::nullopt},
        {"nowidth.pam", "P7\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nENDHDR\n", std::nullopt},
        {"badmax.pam", "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 3\nMAXVAL 70000\nENDHDR\n", std::nullopt},
        {"noend.pam", "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\n", std::nullopt},
        {"xv.pam", "P7 332\n#XVVERSION:Version 2.28\n#END_OF_COMMENTS\n3 2 255\n", std::nullopt},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // The 24 samples are as many as the largest accepted picture needs, 3 x 2 pixels of 4
        // channels.
        testsupport::write_pam(dir / c.name, c.header, 255, std::vector<std::uint16_t>(24, 7));
        auto meta = probe_image(dir / c.name);
        if (c.size) {
            ASSERT_TRUE(meta) << c.name << ": " << meta.error().chain();
            EXPECT_EQ(std::pair(meta->width, meta->height), *c.size) << c.name;
        } else {
            ASSERT_FALSE(meta) << c.name;
            // The message is the general one for unreadable sizes; which header rule failed is not
            // part of it.
            EXPECT_EQ(meta.error().message(), "Failed to read dimensions: " + (dir / c.name).string());
        }
    }
}

TEST(Probe, ExifWithoutAnyFieldIsNoExif) {
    TempDir dir;
    const fs::path plain = dir / "plain.jpg";
    testsupport::save_as(testsupport::pattern(7, 5, 3), plain, "jpeg");
    std::string bytes = testsupport::read_file(plain);
    // APP1 "Exif" segment holding a little-endian TIFF header and an empty first directory.
    const std::string tiff("II*\0\x08\0\0\0\0\0\0\0\0\0", 14);
    // The 14 bytes are an 8-byte header whose offset 8 points right behind itself, a 2-byte entry
    // count of zero and a 4-byte zero for "no next directory".
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    // A JPEG segment's length counts its own two bytes but not the marker: 6 + 14 + 2 = 22, stored
    // high byte first as 00 16.
    const std::size_t len = payload.size() + 2;
    const std::string segment = std::string("\xFF\xE1", 2) + static_cast<char>(len >> 8) + static_cast<char>(len & 0xFF) + payload;
    // Offset 2 lies right behind the start-of-image marker FF D8, which must remain the first
    // thing in the file.
    bytes.insert(2, segment);
    testsupport::write_file(dir / "empty_exif.jpg", bytes);
    auto meta = probe_image(dir / "empty_exif.jpg");
    ASSERT_TRUE(meta) << meta.error().chain();
    EXPECT_FALSE(meta->has_exif);
    EXPECT_EQ(meta->orientation, 1);

    // Damaged EXIF is no EXIF either, never an error.
    bytes = testsupport::read_file(plain);
    const std::string broken = std::string("Exif\0\0", 6) + "MM\0*\xFF\xFF\xFF\xF0";
    const std::size_t blen = broken.size() + 2;
    bytes.insert(2, std::string("\xFF\xE1", 2) + static_cast<char>(blen >> 8) + static_cast<char>(blen & 0xFF) + broken);
    testsupport::write_file(dir / "broken_exif.jpg", bytes);
    auto damaged = probe_image(dir / "broken_exif.jpg");
    ASSERT_TRUE(damaged) << damaged.error().chain();
    EXPECT_FALSE(damaged->has_exif);
    EXPECT_EQ(damaged->width, 7u);
}

TEST(Probe, TakesFormatFromContentBeforeName) {
    TempDir dir;
    testsupport::save_as(testsupport::pattern(9, 4, 3), dir / "real.png", "png");
    // The content is PNG while the name says JPEG. A reader chosen by the extension would fail
    // here, so 9 x 4 can only come from looking at the bytes.
    fs::rename(dir / "real.png", dir / "photo.jpg");
    auto meta = probe_image(dir / "photo.jpg");
    ASSERT_TRUE(meta) << meta.error().chain();
    EXPECT_EQ(meta->width, 9u);
    EXPECT_EQ(meta->height, 4u);
}

TEST(Probe, ReportsUnreadableFiles) {
    TempDir dir;
    testsupport::write_file(dir / "photo.jpg", "just some text, not an image\n");
    testsupport::write_file(dir / "notes.xyz", "just some text\n");
    testsupport::save_as(testsupport::pattern(7, 5, 3), dir / "cut.png", "png");
    // The file is read in full before write_file replaces it, since arguments are evaluated first.
    // Twenty bytes hold the 8-byte PNG signature, the length and name of the IHDR chunk and the
    // width, and end just before the height.
    testsupport::write_file(dir / "cut.png", testsupport::read_file(dir / "cut.png").substr(0, 20));
    for (const char* name : {"photo.jpg", "notes.xyz", "cut.png"}) {
        auto r = probe_image(dir / name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message(), "Failed to read dimensions: " + (dir / name).string());
        // There is exactly one cause and it must say something, but its wording is left open
        // because it can come from a library.
        ASSERT_EQ(r.error().causes().size(), 1u) << name;
        EXPECT_FALSE(r.error().causes()[0].empty());
    }

    auto missing = probe_image(dir / "gone.jpg");
    ASSERT_FALSE(missing);
    // A file that cannot be opened gets another message than one that cannot be understood, and
    // the system's own error text follows it in the chain.
    EXPECT_EQ(missing.error().chain(), "Failed to open: " + (dir / "gone.jpg").string() + ": No such file or directory");

    // Neither a FIFO nor a folder may block or crash the caller.
    ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
    fs::create_directories(dir / "folder.jpg");
    for (const char* name : {"pipe.jpg", "folder.jpg"}) {
        auto r = probe_image(dir / name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message(), "Failed to open: " + (dir / name).string());
    }
}
