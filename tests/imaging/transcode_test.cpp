/*
 * Checks decode_image, encode_image and resize_lanczos3 on pictures that the tests write
 * themselves or load from HEIC samples. Decoding is compared by size, band count, sample format
 * and single pixels, and its failures by their error texts. Encoding is checked by decoding the
 * bytes again or by taking the AVIF container apart, down to the quantizer in the AV1 stream.
 * Resizing is compared with a Lanczos3 filter computed here in doubles. The calls return a value
 * or an error, so results are asserted before use, and pixels travel as libvips images inside
 * transcode::Image.
 */
#include "imaging/transcode.h"

#include <sys/stat.h>

#include <aom/aom_decoder.h>
#include <aom/aomdx.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "tests/support/heif_fixtures.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace transcode = quillmat::transcode;
using testsupport::TempDir;
using transcode::OutputFormat;

namespace {

// The value is in the image's own scale: up to 255 for 8-bit samples, up to 65535 for 16-bit ones,
// so callers divide by 257 where they compare the two.
double at(const vips::VImage& img, int x, int y, int band = 0) { return img.getpoint(x, y)[band]; }

vips::VImage decode_bytes(const std::vector<std::uint8_t>& bytes) {
    // libvips reads the buffer lazily and without owning it. copy_memory decodes everything now,
    // so the image no longer depends on `bytes` when this returns.
    return vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "").copy_memory();
}

// Reads an unsigned big-endian number of `bytes` bytes: 01 02 gives 1 * 256 + 2 = 258. Zero bytes
// give 0, which the iloc walk relies on for fields whose declared size is 0. More than 8 bytes
// would not fit the result.
std::uint64_t be(const std::string& b, std::size_t at, int bytes) {
    if (at + bytes > b.size()) throw std::runtime_error("AVIF box runs past the end");
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

// The boxes directly inside bytes [from, to): type -> where its contents start and end.
std::map<std::string, std::pair<std::size_t, std::size_t>> boxes(const std::string& b, std::size_t from, std::size_t to) {
    // Keyed by type, so of two boxes with the same type at one level the later one replaces the
    // earlier.
    std::map<std::string, std::pair<std::size_t, std::size_t>> out;
    while (from + 8 <= to) {
        const std::size_t size = be(b, from, 4);
        // A box counts its own 8-byte header in its size. Refusing anything smaller also keeps the
        // loop moving, since a size of 0 would never advance `from`. The special sizes 0 (up to
        // the end) and 1 (a 64-bit size follows) are therefore not supported.
        if (size < 8 || from + size > to) throw std::runtime_error("AVIF box of a bad size");
        out[b.substr(from + 4, 4)] = {from + 8, from + size};
        from += size;
    }
    return out;
}

// The primary item's bytes and the bytes of every other item, from the meta box's pitm and iloc.
struct AvifItems {
    std::string primary;
    std::vector<std::string> others;
};

// Finds the id of the primary item in pitm, then walks the iloc table, which says where in the
// file each item's bytes lie. `at` throws when a needed box is missing, so a malformed file fails
// the test instead of giving empty items.
AvifItems avif_items(const std::vector<std::uint8_t>& file) {
    const std::string b(file.begin(), file.end());
    const auto meta = boxes(b, 0, b.size()).at("meta");
    const auto inside = boxes(b, meta.first + 4, meta.second);  // meta is a full box
    const auto pitm = inside.at("pitm");
    // The version byte comes first, then three bytes of flags, so the id starts at offset 4. It is
    // 2 bytes wide in version 0 and 4 bytes in later ones.
    const std::uint64_t primary_id = be(b, pitm.first, 1) == 0 ? be(b, pitm.first + 4, 2) : be(b, pitm.first + 4, 4);

    std::size_t at = inside.at("iloc").first;
    const int version = static_cast<int>(be(b, at, 1));
    // Two field widths share one byte, four bits each: 0x44 means 4-byte offsets and 4-byte
    // lengths.
    const int offset_size = static_cast<int>(be(b, at + 4, 1) >> 4), length_size = static_cast<int>(be(b, at + 4, 1) & 15);
    // The low half of this byte is the index width from version 1 on; version 0 reserves it, so it
    // must not be read as a width there.
    const int base_size = static_cast<int>(be(b, at + 5, 1) >> 4), index_size = version ? static_cast<int>(be(b, at + 5, 1) & 15) : 0;
    at += 6;
    // From version 2 on, both the item count and the item ids are 4 bytes wide.
    const int id_size = version < 2 ? 2 : 4;
    const std::uint64_t count = be(b, at, id_size);
    at += id_size;
    AvifItems items;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t id = be(b, at, id_size);
        at += id_size + (version ? 2 : 0) + 2;  // construction method, data reference index
        const std::uint64_t base = base_size ? be(b, at, base_size) : 0;
        at += base_size;
        const std::uint64_t extents = be(b, at, 2);
        at += 2;
        std::string data;
        for (std::uint64_t e = 0; e < extents; ++e) {
            // The extent index is stepped over, and it takes no room when its width is 0.
            at += index_size;
            const std::uint64_t offset = be(b, at, offset_size);
            const std::uint64_t length = be(b, at + offset_size, length_size);
            at += offset_size + length_size;
            // Offsets are taken from the start of the file, whatever construction method the entry
            // named. An item split into several extents is put together in table order.
            data += b.substr(base + offset, length);
        }
        if (id == primary_id) items.primary = data;
        else items.others.push_back(data);
    }
    return items;
}

// The base_q_idx of the frame in an AV1 item, as libaom's decoder reads it.
int av1_base_q_idx(const std::string& item) {
    // Decodes the item with libaom and asks the decoder which quantizer the last frame used, so
    // the test sees what the stream carries and not what the encoder was told.
    aom_codec_ctx_t codec;
    if (aom_codec_dec_init(&codec, aom_codec_av1_dx(), nullptr, 0) != AOM_CODEC_OK) throw std::runtime_error("no AV1 decoder");
    const auto* data = reinterpret_cast<const std::uint8_t*>(item.data());
    int q = -1;
    // The && keeps the order: the quantizer can be asked for only after a frame has been decoded.
    const bool decoded = aom_codec_decode(&codec, data, item.size(), nullptr) == AOM_CODEC_OK &&
                         aom_codec_control(&codec, AOMD_GET_LAST_QUANTIZER, &q) == AOM_CODEC_OK;
    // Destroyed before the throw, so the decoder's memory is released on failure too.
    aom_codec_destroy(&codec);
    if (!decoded) throw std::runtime_error("libaom could not decode the AV1 item");
    return q;
}

// Decodes with orientation 1, which turns nothing. Throws on failure, because gtest's ASSERT
// macros work only in functions that return void; gtest reports the exception as a failed test.
transcode::Image decoded(const fs::path& path) {
    auto r = transcode::decode_image(path, 1);
    if (!r) throw std::runtime_error(r.error().chain());
    return std::move(*r);
}

}  // namespace

// Two kinds come back with more bands than were saved: the GIF and the EXR get an alpha band, 3 in
// and 4 out. The 16-bit PNGs stay 16-bit, HDR and EXR stay float, and the rest decode to 8-bit
// samples.
TEST(Decode, EveryFormatInItsOwnColourType) {
    struct Case {
        const char* kind;
        const char* file;
        int in_bands;
        int bands;
        VipsBandFormat format;
    };
    const std::vector<Case> cases = {
        {"jpeg", "a.jpg", 3, 3, VIPS_FORMAT_UCHAR},   {"jpeg", "grey.jpg", 1, 1, VIPS_FORMAT_UCHAR},
        {"png", "a.png", 4, 4, VIPS_FORMAT_UCHAR},    {"png16", "a16.png", 3, 3, VIPS_FORMAT_USHORT},
        {"png16", "g16.png", 1, 1, VIPS_FORMAT_USHORT}, {"png", "ga.png", 2, 2, VIPS_FORMAT_UCHAR},
        {"gif", "a.gif", 3, 4, VIPS_FORMAT_UCHAR},    {"webp", "a.webp", 3, 3, VIPS_FORMAT_UCHAR},
        {"tiff", "a.tif", 3, 3, VIPS_FORMAT_UCHAR},   {"bmp", "a.bmp", 3, 3, VIPS_FORMAT_UCHAR},
        {"ico", "a.ico", 4, 4, VIPS_FORMAT_UCHAR},    {"tga", "a.tga", 3, 3, VIPS_FORMAT_UCHAR},
        {"pnm", "a.ppm", 3, 3, VIPS_FORMAT_UCHAR},    {"pnm", "a.pgm", 1, 1, VIPS_FORMAT_UCHAR},
        {"hdr", "a.hdr", 3, 3, VIPS_FORMAT_FLOAT},    {"exr", "a.exr", 3, 4, VIPS_FORMAT_FLOAT},
        {"dds", "a.dds", 3, 3, VIPS_FORMAT_UCHAR},    {"avif", "a.avif", 3, 3, VIPS_FORMAT_UCHAR},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const fs::path path = dir / c.file;
        testsupport::save_as(testsupport::pattern(7, 5, c.in_bands), path, c.kind);
        auto img = transcode::decode_image(path, 1);
        ASSERT_TRUE(img) << c.file << ": " << img.error().chain();
        EXPECT_EQ(img->width(), 7u) << c.file;
        EXPECT_EQ(img->height(), 5u) << c.file;
        EXPECT_EQ(img->pixels.bands(), c.bands) << c.file;
        EXPECT_EQ(img->pixels.format(), c.format) << c.file;
    }
    auto heic = transcode::decode_image(fs::path(BIRCH_FIXTURES_DIR) / "pattern-7x5.heic", 1);
    ASSERT_TRUE(heic) << heic.error().chain();
    EXPECT_EQ(heic->width(), 7u);
    EXPECT_EQ(heic->height(), 5u);
    EXPECT_EQ(heic->pixels.bands(), 3);
}

// libheif turns HEIF pixels by the irot box; the EXIF orientation beside it must not turn them again.
TEST(Decode, HeifPixelsAreTurnedOnce) {
    TempDir dir;
    testsupport::write_turned_avif(dir / "six.avif", 16, 8, 6);
    testsupport::write_turned_avif(dir / "eight.avif", 16, 8, 8);
    struct Case {
        fs::path path;
        int exif_orientation;
        // Which end of the upright picture is the red one; a turn in the wrong direction would
        // swap the ends without changing the size.
        bool red_on_top;
    };
    for (const auto& c : {Case{testsupport::turned_heic(), 6, true}, Case{dir / "six.avif", 6, true},
                          Case{dir / "eight.avif", 8, false}}) {
        // Decodes once without an EXIF orientation and once with the one the file carries. Both
        // must give the same picture, or the turn was applied twice.
        for (int orientation : {1, c.exif_orientation}) {
            auto img = transcode::decode_image(c.path, static_cast<std::uint16_t>(orientation));
            ASSERT_TRUE(img) << c.path << ": " << img.error().chain();
            ASSERT_EQ(img->width(), 8u) << c.path << " " << orientation;
            ASSERT_EQ(img->height(), 16u) << c.path << " " << orientation;
            // Rows 2 and 13 of 16 lie well inside the upper and lower half, away from the edge
            // between the colours, which lossy coding blurs.
            const double top_red = at(img->pixels, 4, 2, 0), bottom_red = at(img->pixels, 4, 13, 0);
            EXPECT_EQ(top_red > bottom_red, c.red_on_top) << c.path << " " << orientation;
            // The wide gap of 120 levels makes sure the comparison above was not decided by coding
            // noise.
            EXPECT_GT(std::abs(top_red - bottom_red), 120) << c.path << " " << orientation;
        }
    }
}

TEST(Decode, ReadsPamInItsOwnColourType) {
    struct Case {
        const char* name;
        std::string header;
        std::uint32_t maxval;
        std::vector<std::uint16_t> samples;
        VipsBandFormat format;
        int bands;
        std::vector<double> first, last;  // the first and last pixel, stretched to the full range
    };
    // Builds a complete PAM header; ENDHDR and its line break must come last, as the samples begin
    // right after them.
    const auto head = [](int w, int h, int depth, int maxval, const char* type) {
        return "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " + std::to_string(depth) +
               "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE " + type + "\nENDHDR\n";
    };
    // A maximum up to 255 gives 8-bit samples, a larger one 16-bit samples, both stretched to the
    // full range with rounding. With maximum 15, the sample 8 becomes 8 * 255 / 15 = 136; with
    // maximum 1000, 500 becomes 500 * 65535 / 1000 = 32767.5, rounded up to 32768. Pictures of one
    // pixel have the same first and last pixel.
    const std::vector<Case> cases = {
        {"rgb.pam", head(2, 1, 3, 255, "RGB"), 255, {1, 2, 3, 250, 251, 252}, VIPS_FORMAT_UCHAR, 3, {1, 2, 3}, {250, 251, 252}},
        {"rgba16.pam", head(1, 2, 4, 65535, "RGB_ALPHA"), 65535, {0x1234, 0xFFFF, 0, 0x8000, 1, 2, 3, 4},
         VIPS_FORMAT_USHORT, 4, {0x1234, 0xFFFF, 0, 0x8000}, {1, 2, 3, 4}},
        {"bw.pam", head(2, 1, 1, 1, "BLACKANDWHITE"), 1, {0, 1}, VIPS_FORMAT_UCHAR, 1, {0}, {255}},
        {"ga1000.pam", head(1, 1, 2, 1000, "GRAYSCALE_ALPHA"), 1000, {500, 1000}, VIPS_FORMAT_USHORT, 2, {32768, 65535}, {32768, 65535}},
        {"rgb15.pam", head(1, 1, 3, 15, "RGB"), 15, {15, 0, 8}, VIPS_FORMAT_UCHAR, 3, {255, 0, 136}, {255, 0, 136}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        testsupport::write_pam(dir / c.name, c.header, c.maxval, c.samples);
        const auto img = decoded(dir / c.name);
        EXPECT_EQ(img.pixels.format(), c.format) << c.name;
        ASSERT_EQ(img.pixels.bands(), c.bands) << c.name;
        EXPECT_EQ(img.pixels.getpoint(0, 0), c.first) << c.name;
        EXPECT_EQ(img.pixels.getpoint(img.pixels.width() - 1, img.pixels.height() - 1), c.last) << c.name;
    }

    // The header asks for 4 x 4 x 3 = 48 samples and only 3 follow.
    testsupport::write_pam(dir / "cut.pam", head(4, 4, 3, 255, "RGB"), 255, {1, 2, 3});
    auto cut = transcode::decode_image(dir / "cut.pam", 1);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().chain(), "Failed to decode: " + (dir / "cut.pam").string() + ": PAM pixel data is truncated");
}

// libvips keeps one error buffer for the process, and a successful HEIF load leaves a note in it.
// No other file's text may reach an error, neither from before nor from another thread.
TEST(Decode, ErrorTextsAreTheOperationsOwn) {
    TempDir dir;
    testsupport::save_as(testsupport::photo_like(64, 48), dir / "full.jpg", "jpeg");
    const std::string jpg = testsupport::read_file(dir / "full.jpg");
    testsupport::write_file(dir / "cut.jpg", jpg.substr(0, jpg.size() / 2));

    // The load has to succeed, since it is a successful HEIF load that leaves the note the next
    // decode must not pick up.
    ASSERT_TRUE(transcode::decode_image(testsupport::turned_heic(), 1));
    auto after = transcode::decode_image(dir / "cut.jpg", 1);
    ASSERT_FALSE(after);
    // This text, from a decode with nothing running beside it, is the standard for the rounds
    // below.
    const std::string alone = after.error().chain();
    EXPECT_EQ(alone.find("heic"), std::string::npos) << alone;

    constexpr int ROUNDS = 40;
    std::vector<std::string> texts;
    {
        // Keeps loading the HEIC file while the loop below fails on the cut JPEG. The jthread
        // joins at the end of the block, also when an ASSERT leaves the test early.
        std::jthread heif([] {
            for (int i = 0; i < ROUNDS; ++i) (void)transcode::decode_image(testsupport::turned_heic(), 1);
        });
        for (int i = 0; i < ROUNDS; ++i) {
            auto r = transcode::decode_image(dir / "cut.jpg", 1);
            ASSERT_FALSE(r);
            texts.push_back(r.error().chain());
        }
    }
    // Full equality catches text that was lost to the other thread as well as text that was added
    // by it.
    for (const auto& text : texts) EXPECT_EQ(text, alone);
}

TEST(Decode, FloatGreyBecomesFloatRgb) {
    TempDir dir;
    // Dividing by 255 puts the samples between 0 and 1. One grey band goes in, and three equal
    // float bands must come out.
    const vips::VImage grey = testsupport::pattern(7, 5, 1).cast(VIPS_FORMAT_FLOAT).linear(1.0 / 255, 0.0);
    grey.tiffsave((dir / "gf.tif").c_str());
    const auto img = decoded(dir / "gf.tif");
    ASSERT_EQ(img.pixels.bands(), 3);
    EXPECT_EQ(img.pixels.format(), VIPS_FORMAT_FLOAT);
    for (int b = 0; b < 3; ++b) EXPECT_FLOAT_EQ(at(img.pixels, 3, 2, b), at(grey, 3, 2));
}

TEST(Decode, LosslessFormatsKeepTheirPixels) {
    TempDir dir;
    const vips::VImage src = testsupport::pattern(7, 5, 3);
    for (const auto& [kind, file] : std::vector<std::pair<std::string, std::string>>{
             {"png", "a.png"}, {"tiff", "a.tif"}, {"bmp", "a.bmp"}, {"tga", "a.tga"}, {"pnm", "a.ppm"},
             {"webp", "a.webp"}, {"png16", "a16.png"}}) {
        testsupport::save_as(src, dir / file, kind);
        const auto img = decoded(dir / file);
        // Saved as 16-bit, a sample v becomes v * 257, which maps 255 to exactly 65535 and 100 to
        // 25700.
        const double scale = kind == "png16" ? 257.0 : 1.0;
        // Three corners and the middle of the 7 x 5 picture; a flip, a shift or a wrong row length
        // would move at least one of them.
        for (auto [x, y] : {std::pair{0, 0}, {6, 0}, {3, 2}, {6, 4}}) {
            for (int b = 0; b < 3; ++b) EXPECT_EQ(at(img.pixels, x, y, b), at(src, x, y, b) * scale) << file << " " << x << "," << y;
        }
    }
}

TEST(Decode, ReadsFarbfeldBigEndianSamples) {
    TempDir dir;
    // 2 x 1: an opaque red-ish pixel and a half-transparent one.
    testsupport::write_farbfeld(dir / "a.ff", 2, 1, {0x1234, 0x0001, 0xFF00, 0xFFFF, 0, 0x8000, 0xABCD, 0x7FFF});
    auto img = transcode::decode_image(dir / "a.ff", 1);
    ASSERT_TRUE(img) << img.error().chain();
    ASSERT_EQ(img->pixels.bands(), 4);
    EXPECT_EQ(img->pixels.format(), VIPS_FORMAT_USHORT);
    // Had the bytes been read in the wrong order, 0x1234 would show up as 0x3412.
    EXPECT_EQ(img->pixels.getpoint(0, 0), (std::vector<double>{0x1234, 0x0001, 0xFF00, 0xFFFF}));
    EXPECT_EQ(img->pixels.getpoint(1, 0), (std::vector<double>{0, 0x8000, 0xABCD, 0x7FFF}));

    // Twenty bytes are the 16-byte header, which is complete, and half of the first 8-byte pixel.
    testsupport::write_file(dir / "cut.ff", testsupport::read_file(dir / "a.ff").substr(0, 20));
    auto cut = transcode::decode_image(dir / "cut.ff", 1);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), "Failed to decode: " + (dir / "cut.ff").string());
}

TEST(Decode, GifGivesItsFirstFrame) {
    TempDir dir;
    // Two 4 x 3 frames stacked as pages: black, then white.
    vips::VImage frames = vips::VImage::black(4, 6, vips::VImage::option()->set("bands", 3))
                              .insert(vips::VImage::black(4, 3, vips::VImage::option()->set("bands", 3)) + 255, 0, 3)
                              .cast(VIPS_FORMAT_UCHAR)
                              .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    // Tells libvips that the 4 x 6 strip is two frames of height 3; without it the GIF would hold
    // one frame 6 high.
    frames.set("page-height", 3);
    frames.gifsave((dir / "anim.gif").c_str());
    const auto img = decoded(dir / "anim.gif");
    EXPECT_EQ(img.width(), 4u);
    EXPECT_EQ(img.height(), 3u);
    // Black is the first frame, white the second.
    EXPECT_EQ(at(img.pixels, 1, 1), 0.0);
}

// Tries the eight EXIF orientations, and 0, 9 and 65535, which must leave the picture as it is.
// Each expected pixel is looked up in the source by a formula, so the turn is checked against its
// definition.
TEST(Decode, TurnsImagesUprightByOrientation) {
    // in(x, y) for the pixel that lands at out(x, y), for a W x H input.
    using Map = std::function<std::pair<int, int>(int x, int y, int W, int H)>;
    struct Case {
        std::uint16_t orientation;
        // Set for orientations 5 to 8, which exchange width and height.
        bool swaps;
        Map from;
    };
    // For orientation 6 and a 3 x 2 input, the output is 2 x 3, and its pixel (0, 0) comes from
    // (0, H - 1 - 0) = (0, 1), the lower left corner: a quarter turn clockwise. For orientation 8
    // it comes from (W - 1 - 0, 0) = (2, 0), the upper right corner.
    const std::vector<Case> cases = {
        {0, false, [](int x, int y, int, int) { return std::pair{x, y}; }},
        {1, false, [](int x, int y, int, int) { return std::pair{x, y}; }},
        {2, false, [](int x, int y, int W, int) { return std::pair{W - 1 - x, y}; }},
        {3, false, [](int x, int y, int W, int H) { return std::pair{W - 1 - x, H - 1 - y}; }},
        {4, false, [](int x, int y, int, int H) { return std::pair{x, H - 1 - y}; }},
        {5, true, [](int x, int y, int, int) { return std::pair{y, x}; }},
        {6, true, [](int x, int y, int, int H) { return std::pair{y, H - 1 - x}; }},
        {7, true, [](int x, int y, int W, int H) { return std::pair{W - 1 - y, H - 1 - x}; }},
        {8, true, [](int x, int y, int W, int) { return std::pair{W - 1 - y, x}; }},
        {9, false, [](int x, int y, int, int) { return std::pair{x, y}; }},
        {65535, false, [](int x, int y, int, int) { return std::pair{x, y}; }},
    };
    TempDir dir;
    // 2 x 1 holds the short cases: A B turns into A above B for 5 and B above A for 7.
    for (auto [W, H] : {std::pair{3, 2}, std::pair{2, 1}}) {
        const vips::VImage src = testsupport::pattern(W, H, 1);
        const fs::path path = dir / ("g" + std::to_string(W) + ".png");
        testsupport::save_as(src, path, "png");
        for (const auto& c : cases) {
            auto img = transcode::decode_image(path, c.orientation);
            ASSERT_TRUE(img) << img.error().chain();
            // Size of the output, while W and H remain the input's, as the formulas expect.
            const int OW = c.swaps ? H : W, OH = c.swaps ? W : H;
            ASSERT_EQ(img->pixels.width(), OW) << c.orientation;
            ASSERT_EQ(img->pixels.height(), OH) << c.orientation;
            EXPECT_EQ(img->pixels.bands(), 1);
            for (int y = 0; y < OH; ++y)
                for (int x = 0; x < OW; ++x) {
                    auto [sx, sy] = c.from(x, y, W, H);
                    EXPECT_EQ(at(img->pixels, x, y), at(src, sx, sy)) << "orientation " << c.orientation << " at " << x << "," << y;
                }
        }
    }
}

TEST(Decode, RefusesDamagedAndOversizedFiles) {
    TempDir dir;
    testsupport::save_as(testsupport::photo_like(64, 48), dir / "full.jpg", "jpeg");
    testsupport::save_as(testsupport::photo_like(64, 48), dir / "full.png", "png");
    const std::string jpg = testsupport::read_file(dir / "full.jpg");
    const std::string png = testsupport::read_file(dir / "full.png");
    testsupport::write_file(dir / "cut.jpg", jpg.substr(0, jpg.size() / 2));
    testsupport::write_file(dir / "cut.png", png.substr(0, png.size() / 2));
    testsupport::write_file(dir / "text.jpg", "hello, not an image\n");
    testsupport::write_file(dir / "unknown.xyz", "hello\n");
    // Headers that promise far more than 512 MiB of pixels, with almost no data behind them.
    testsupport::write_file(dir / "huge.ppm", "P6\n20000 20000\n255\n" + std::string(100, '\0'));
    // 10000 x 10000 pixels of 8 bytes are 800 MB, and the PPM above stands for 20000 x 20000 x 3 =
    // 1.2 GB. Both must be refused from the header, before the missing data is noticed.
    testsupport::write_farbfeld(dir / "huge.ff", 10000, 10000, {1, 2, 3, 4});
    // Sizes whose byte count wraps around 2^64 to about 525 KiB: the check must not wrap with it.
    constexpr std::uint32_t WRAP_W = (1u << 30) + 23170, WRAP_H = (1u << 31) - 46339;
    // The product is 2^61 + 67194 pixels. Times 8 bytes, the first part is 2^64 and vanishes in
    // 64-bit arithmetic, which leaves 67194 * 8 = 537552 bytes, far below the limit.
    testsupport::write_farbfeld(dir / "huge-wrap.ff", WRAP_W, WRAP_H, std::vector<std::uint16_t>(4096, 1));
    testsupport::write_pam(dir / "huge-wrap.pam",
                           "P7\nWIDTH " + std::to_string(WRAP_W) + "\nHEIGHT " + std::to_string(WRAP_H) +
                               "\nDEPTH 4\nMAXVAL 65535\nENDHDR\n",
                           65535, std::vector<std::uint16_t>(4096, 1));
    // 160 MB of pixels, but wider than libvips can hold an image.
    testsupport::write_farbfeld(dir / "huge-wide.ff", 20'000'000, 1, std::vector<std::uint16_t>(4096, 1));
    for (const char* name : {"cut.jpg", "cut.png", "text.jpg", "unknown.xyz", "huge.ppm", "huge.ff", "huge-wrap.ff",
                             "huge-wrap.pam", "huge-wide.ff"}) {
        auto r = transcode::decode_image(dir / name, 1);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message(), "Failed to decode: " + (dir / name).string());
        ASSERT_EQ(r.error().causes().size(), 1u) << name;
        EXPECT_FALSE(r.error().causes()[0].empty()) << name;
        // The name prefix chooses which cases must blame the memory limit. That includes
        // huge-wide.ff, although its 160 MB are under 512 MiB; the damaged files only need some
        // cause.
        if (std::string(name).starts_with("huge")) {
            EXPECT_NE(r.error().causes()[0].find("memory limit"), std::string::npos) << r.error().chain();
        }
    }
    // libvips's error buffer does not carry one failure's text into the next.
    auto again = transcode::decode_image(dir / "cut.png", 1);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().chain().find("jpeg"), std::string::npos) << again.error().chain();
}

TEST(Decode, NonRegularFilesFailAtOnce) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    fs::create_directories(dir / "folder.png");
    // Reading /dev/zero never comes to an end and a FIFO without a writer never starts, so a
    // decoder that just opened and read would hang here.
    for (const fs::path& path : {dir / "pipe.png", dir / "folder.png", fs::path("/dev/zero")}) {
        auto r = transcode::decode_image(path, 1);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().message(), "Failed to open: " + path.string());
    }
    auto missing = transcode::decode_image(dir / "gone.png", 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(), "Failed to open: " + (dir / "gone.png").string() + ": No such file or directory");
}

TEST(Encode, SizeSearchQualities) {
    using Q = std::vector<std::uint8_t>;
    // The search goes down in steps of 5 and always ends on 40. From 46 it tries 41, and as 36
    // would be below the floor, 40 follows. A quality of 40 or less is tried alone and never
    // raised to the floor.
    const std::vector<std::pair<std::uint8_t, Q>> cases = {
        {80, {80, 75, 70, 65, 60, 55, 50, 45, 40}},
        {100, {100, 95, 90, 85, 80, 75, 70, 65, 60, 55, 50, 45, 40}},
        {43, {43, 40}},
        {41, {41, 40}},
        {46, {46, 41, 40}},
        {40, {40}},
        {30, {30}},
        {1, {1}},
    };
    // The cast prints the quality as a number; a uint8_t would be streamed as a character.
    for (const auto& [q, expected] : cases) EXPECT_EQ(transcode::size_search_qualities(q), expected) << int(q);
}

TEST(Encode, AvifQuantizerRule) {
    // The curve has three slopes, and the neighbouring pairs 82/81 and 26/25 pin the places where
    // it changes. From 90 to 82 the quantizer grows by 53 in 8 steps, from 50 to 40 by 13 in 10,
    // and from 25 to 1 by 61 in 24.
    const std::vector<std::pair<int, int>> cases = {
        {100, 0}, {90, 66}, {82, 119}, {81, 120}, {80, 121}, {50, 159}, {40, 172}, {26, 190}, {25, 191}, {1, 252},
    };
    for (auto [q, expected] : cases) EXPECT_EQ(transcode::avif_quantizer(static_cast<std::uint8_t>(q)), expected) << q;
}

// libaom's step from one quantizer to the next is 4 in the stream (the top two are 249 and 255), so
// the stream holds round(value / 4) * 4; quality 1 (value 252) gets libaom's last step, 255.
TEST(Encode, AvifStreamCarriesTheRuleQuantizer) {
    // Quality 90 has the value 66; 66 / 4 = 16.5 rounds to 17, and 17 * 4 = 68. Quality 80 has
    // 121, and 121 / 4 = 30.25 rounds to 30, which gives 120.
    const std::vector<std::pair<int, int>> cases = {{100, 0}, {90, 68}, {80, 120}, {50, 160}, {40, 172}, {1, 255}};
    const transcode::Image img{testsupport::photo_like(64, 48)};
    for (auto [quality, stream_q] : cases) {
        auto avif = transcode::encode_image(img, OutputFormat::Avif, static_cast<std::uint8_t>(quality), std::nullopt);
        ASSERT_TRUE(avif) << avif.error().chain();
        const auto items = avif_items(avif->bytes);
        // An opaque picture has one item only. An extra one would be an alpha plane nobody needs.
        EXPECT_TRUE(items.others.empty()) << quality;
        EXPECT_EQ(av1_base_q_idx(items.primary), stream_q) << "quality " << quality;
    }

    // The alpha plane's quantizer is 121 on the same scale: 120 in the stream.
    vips::VImage holey = testsupport::photo_like(64, 48).bandjoin_const({255}).copy_memory();
    // A single ink value is used for all bands, so the corner becomes black and fully transparent.
    // Without a transparent pixel there would be no alpha item to look at.
    holey.draw_rect({0}, 0, 0, 8, 8, vips::VImage::option()->set("fill", true));
    auto avif = transcode::encode_image(transcode::Image{holey.extract_band(0, vips::VImage::option()->set("n", 3))
                                                             .bandjoin(holey.extract_band(3))
                                                             .copy_memory()},
                                        OutputFormat::Avif, 80, std::nullopt);
    ASSERT_TRUE(avif) << avif.error().chain();
    const auto items = avif_items(avif->bytes);
    ASSERT_EQ(items.others.size(), 1u);
    EXPECT_EQ(av1_base_q_idx(items.primary), 120);
    EXPECT_EQ(av1_base_q_idx(items.others[0]), 120);
}

// Encodes the picture without a cap at several qualities first, then expects each capped call to
// return exactly the bytes of one of them. This needs an encoder that gives equal output for equal
// input.
TEST(Encode, CapLowersQualityUntilTheBytesFit) {
    const transcode::Image img{testsupport::photo_like(400, 300)};
    std::map<int, std::size_t> size_at;
    std::map<int, std::vector<std::uint8_t>> bytes_at;
    for (int q : {80, 75, 70, 65, 60, 40, 30}) {
        auto r = transcode::encode_image(img, OutputFormat::Webp, static_cast<std::uint8_t>(q), std::nullopt);
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(r->quality, q);
        size_at[q] = r->bytes.size();
        bytes_at[q] = r->bytes;
    }
    ASSERT_GT(size_at[65], size_at[60]) << "the picture must compress better at lower quality";

    // A cap that quality 60 meets and 65 does not.
    const std::uint64_t kb = (size_at[60] + 1023) / 1024;
    // The cap is the size at quality 60 rounded up to whole kilobytes: 10000 bytes would give
    // (10000 + 1023) / 1024 = 10, that is 10240 bytes. If quality 65 fitted under it too, the
    // search would stop there and the check for 60 would be wrong.
    ASSERT_GT(size_at[65], kb * 1024) << "pick a picture whose sizes straddle a kilobyte boundary";
    auto capped = transcode::encode_image(img, OutputFormat::Webp, 80, kb);
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->quality, 60);
    EXPECT_EQ(capped->bytes, bytes_at[60]);

    // Nothing fits into 0 KB. The search then returns its last attempt, quality 40, and not an
    // error, so callers must compare the size themselves if the cap is strict.
    auto unreachable = transcode::encode_image(img, OutputFormat::Webp, 80, 0);
    ASSERT_TRUE(unreachable);
    EXPECT_EQ(unreachable->quality, 40);
    EXPECT_EQ(unreachable->bytes, bytes_at[40]);

    // A start below the floor of 40 is the only attempt, even though it misses the cap.
    auto low = transcode::encode_image(img, OutputFormat::Webp, 30, 0);
    ASSERT_TRUE(low);
    EXPECT_EQ(low->quality, 30);
    EXPECT_EQ(low->bytes, bytes_at[30]);

    // Turned into bytes, this cap would no longer fit into 64 bits; the first attempt must still
    // be accepted.
    auto fits = transcode::encode_image(img, OutputFormat::Webp, 80, UINT64_MAX);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->quality, 80);
}

TEST(Encode, EveryColourTypeToWebpAndAvif) {
    TempDir dir;
    // Each source has a known colour at (0, 0), given as 8-bit RGB.
    struct Case {
        const char* name;
        std::function<transcode::Image()> make;
        std::vector<double> rgb;
    };
    // new_from_image makes a constant picture with the size and format of the one it is called on,
    // so the cast decides the sample type. The number of values gives the band count.
    auto uniform = [](std::vector<double> v, VipsBandFormat f) {
        return vips::VImage::black(16, 12, vips::VImage::option()->set("bands", static_cast<int>(v.size())))
            .cast(f)
            .new_from_image(v)
            .copy_memory();
    };
    // The 16-bit values are the 8-bit ones times 257: 51400 = 200 * 257. Float samples run from 0
    // to 1, so 0.8 becomes 0.8 * 255 = 204, and 1.7 is cut to 255 instead of wrapping around.
    const std::vector<Case> cases = {
        {"grey 8", [&] { return transcode::Image{uniform({100}, VIPS_FORMAT_UCHAR)}; }, {100, 100, 100}},
        {"grey alpha 8", [&] { return transcode::Image{uniform({100, 255}, VIPS_FORMAT_UCHAR)}; }, {100, 100, 100}},
        {"rgb 8", [&] { return transcode::Image{uniform({200, 40, 90}, VIPS_FORMAT_UCHAR)}; }, {200, 40, 90}},
        {"rgb 16", [&] { return transcode::Image{uniform({51400, 10280, 23130}, VIPS_FORMAT_USHORT)}; }, {200, 40, 90}},
        {"grey 16", [&] { return transcode::Image{uniform({25700}, VIPS_FORMAT_USHORT)}; }, {100, 100, 100}},
        {"rgba float", [&] { return transcode::Image{uniform({0.8, 0.2, 1.7, 1.0}, VIPS_FORMAT_FLOAT)}; }, {204, 51, 255}},
    };
    for (const auto& c : cases) {
        const auto img = c.make();
        for (auto format : {OutputFormat::Webp, OutputFormat::Avif}) {
            const char* fname = format == OutputFormat::Webp ? "webp" : "avif";
            auto r = transcode::encode_image(img, format, 90, std::nullopt);
            ASSERT_TRUE(r) << c.name << " " << fname << ": " << r.error().chain();
            EXPECT_EQ(r->width, 16u);
            EXPECT_EQ(r->height, 12u);
            const auto back = decode_bytes(r->bytes);
            EXPECT_EQ(back.width(), 16) << c.name << " " << fname;
            EXPECT_EQ(back.height(), 12) << c.name << " " << fname;
            // libvips hands back a 10-bit AVIF as 16-bit samples.
            const double scale = back.format() == VIPS_FORMAT_USHORT ? 257.0 : 1.0;
            // Grey sources are expected back with three equal colour bands. The tolerance of 6
            // levels leaves room for lossy coding and for the conversion to YUV and back.
            for (int b = 0; b < 3; ++b) {
                EXPECT_NEAR(at(back, 8, 6, b) / scale, c.rgb[b], 6.0) << c.name << " " << fname << " band " << b;
            }
        }
    }
}

TEST(Encode, AvifAlphaPlaneOnlyWhenSomethingIsTransparent) {
    // This picture has an alpha band, but no pixel in it is transparent, so neither format may
    // keep the band.
    vips::VImage opaque = testsupport::pattern(16, 12, 4);
    // A copy of its own, because draw_rect changes the pixels in place and `opaque` must stay as
    // it is.
    vips::VImage holey = opaque.copy_memory();
    // Clears the left 8 of 16 columns in all four bands, alpha included.
    holey.draw_rect({0, 0, 0, 0}, 0, 0, 8, 12, vips::VImage::option()->set("fill", true));
    for (const auto& [img, alpha] : {std::pair{opaque, false}, std::pair{holey, true}}) {
        auto avif = transcode::encode_image(transcode::Image{img.copy_memory()}, OutputFormat::Avif, 80, std::nullopt);
        ASSERT_TRUE(avif) << avif.error().chain();
        const auto back = decode_bytes(avif->bytes);
        EXPECT_EQ(back.has_alpha(), alpha);
        if (alpha) {
            const double scale = back.format() == VIPS_FORMAT_USHORT ? 257.0 : 1.0;
            // Column 2 lies in the cleared half and column 12 in the untouched one, both away from
            // the border at column 8.
            EXPECT_NEAR(at(back, 2, 2, 3) / scale, 0.0, 4.0);
            EXPECT_NEAR(at(back, 12, 2, 3) / scale, 255.0, 4.0);
        }
        auto webp = transcode::encode_image(transcode::Image{img.copy_memory()}, OutputFormat::Webp, 80, std::nullopt);
        ASSERT_TRUE(webp);
        EXPECT_EQ(decode_bytes(webp->bytes).has_alpha(), alpha);
    }
}

TEST(Encode, WebpRefusesOversizedPictureAsAnError) {
    // WebP allows at most 16383 pixels per side, so this width is one too many; the single row
    // keeps the picture small.
    const transcode::Image wide{vips::VImage::black(16384, 1, vips::VImage::option()->set("bands", 3)).cast(VIPS_FORMAT_UCHAR).copy_memory()};
    auto r = transcode::encode_image(wide, OutputFormat::Webp, 80, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().chain().empty());
}

TEST(Resize, Lanczos3ToTheExactSizeKeepingColourType) {
    TempDir dir;
    testsupport::save_as(testsupport::pattern(40, 30, 3), dir / "a16.png", "png16");
    const auto img = decoded(dir / "a16.png");
    // Exactly half, a size whose two scales differ (40 / 7 is about 5.7, 30 / 5 is 6), a single
    // pixel, and one pixel less per side. Rounding must not change any of these sizes.
    for (auto [w, h] : {std::pair{20u, 15u}, std::pair{7u, 5u}, std::pair{1u, 1u}, std::pair{39u, 29u}}) {
        auto r = transcode::resize_lanczos3(img, w, h);
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(r->width(), w);
        EXPECT_EQ(r->height(), h);
        EXPECT_EQ(r->pixels.format(), VIPS_FORMAT_USHORT);
        EXPECT_EQ(r->pixels.bands(), 3);
    }
}

namespace {

// One pass of a pure Lanczos3 resample along rows: output x is centred on input (x + 0.5) * s - 0.5,
// the kernel widened by s = in / out, weights normalised, edges continued by their last pixel.
std::vector<double> lanczos3_rows(const std::vector<double>& in, int w, int h, int out_w) {
    const double s = static_cast<double>(w) / out_w;
    // The Lanczos3 window, sinc(x) * sinc(x / 3). At 0 the formula would divide zero by zero, so
    // its limit 1 is returned, and from 3 on it is zero.
    auto kernel = [](double x) {
        if (x == 0.0) return 1.0;
        if (std::abs(x) >= 3.0) return 0.0;
        const double px = M_PI * x;
        return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
    };
    std::vector<double> out(static_cast<std::size_t>(out_w) * h);
    for (int x = 0; x < out_w; ++x) {
        const double centre = (x + 0.5) * s - 0.5;
        // First and last input pixel strictly within 3 * s of the centre. For x = 0 and s = 4 the
        // centre is 1.5 and the reach 12, so the range is -10 to 13, 24 pixels.
        const int first = static_cast<int>(std::floor(centre - 3.0 * s)) + 1;
        const int last = static_cast<int>(std::ceil(centre + 3.0 * s)) - 1;
        std::vector<double> weights;
        double sum = 0.0;
        // Weights depend on the column only, so they are computed once here and used for every
        // row.
        for (int i = first; i <= last; ++i) sum += weights.emplace_back(kernel((i - centre) / s));
        for (int y = 0; y < h; ++y) {
            double v = 0.0;
            // Indexes outside the row are moved to its nearest end, which repeats the edge pixel.
            for (int i = first; i <= last; ++i) v += weights[i - first] * in[static_cast<std::size_t>(y) * w + std::clamp(i, 0, w - 1)];
            out[static_cast<std::size_t>(y) * out_w + x] = v / sum;
        }
    }
    return out;
}

std::vector<double> transposed(const std::vector<double>& in, int w, int h) {
    // Swaps rows and columns, so the row filter can also do the vertical pass. The result is h
    // wide and w high, and callers must swap the sizes they pass on.
    std::vector<double> out(in.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out[static_cast<std::size_t>(x) * h + y] = in[static_cast<std::size_t>(y) * w + x];
    return out;
}

}  // namespace

// A zone plate holds every frequency up to the input's limit, so any other filter (a box
// pre-shrink, a shorter kernel) shows against a Lanczos3 computed here from its definition.
TEST(Resize, IsAPureLanczos3OnAZonePlate) {
    constexpr int W = 800, H = 600, OW = 200, OH = 150;
    std::vector<double> plate(static_cast<std::size_t>(W) * H);
    std::vector<std::uint8_t> bytes(plate.size());
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // Squared distance from the centre. With the phase pi * r2 / 1000, the pattern has r /
            // 1000 cycles per pixel at distance r; the corners are 500 pixels away, which gives
            // 0.5, the highest frequency the pixel grid can hold.
            const double r2 = (x - W / 2.0) * (x - W / 2.0) + (y - H / 2.0) * (y - H / 2.0);
            const auto i = static_cast<std::size_t>(y) * W + x;
            bytes[i] = static_cast<std::uint8_t>(std::lround(127.5 + 127.5 * std::cos(M_PI * r2 / 1000.0)));
            // Takes the rounded byte, not the exact cosine, so the reference and libvips filter
            // the same input.
            plate[i] = bytes[i];
        }
    // Filters the rows from 800 to 200, transposes to 600 x 200, filters those rows from 600 to
    // 150 and transposes back, which ends at 200 x 150 in row order.
    const auto reference =
        transposed(lanczos3_rows(transposed(lanczos3_rows(plate, W, H, OW), OW, H), H, OW, OH), OH, OW);

    // libvips has to be running before new_from_memory, the first vips call in this test.
    testsupport::start_vips();
    const vips::VImage grey = vips::VImage::new_from_memory(bytes.data(), bytes.size(), W, H, 1, VIPS_FORMAT_UCHAR).copy_memory();
    struct Case {
        const char* name;
        vips::VImage pixels;
        double mean_limit, worst_limit;
    };
    // Float pixels show the filter alone. libvips computes 8-bit pixels with fixed-point weights,
    // a few levels off where the plate is far finer than the output can hold (a box pre-shrink:
    // about 2 on average and 31 at worst).
    for (const auto& c : {Case{"float", grey.cast(VIPS_FORMAT_FLOAT).copy_memory(), 0.001, 0.001},
                          Case{"8-bit", grey, 1.2, 8.0}}) {
        auto r = transcode::resize_lanczos3(transcode::Image{c.pixels}, OW, OH);
        ASSERT_TRUE(r) << r.error().chain();
        ASSERT_EQ(r->width(), static_cast<std::uint32_t>(OW));
        ASSERT_EQ(r->height(), static_cast<std::uint32_t>(OH));
        EXPECT_EQ(r->pixels.format(), c.pixels.format());
        const vips::VImage out = r->pixels.cast(VIPS_FORMAT_DOUBLE).copy_memory();
        const auto* got = static_cast<const double*>(out.data());
        // Lanczos3 overshoots at sharp edges. Float pixels keep values below 0 and above 255,
        // while 8-bit pixels cannot, so the reference is cut to their range before comparing.
        const bool clamps = c.pixels.format() == VIPS_FORMAT_UCHAR;
        double total = 0.0, worst = 0.0;
        for (std::size_t i = 0; i < reference.size(); ++i) {
            const double d = std::abs(got[i] - (clamps ? std::clamp(reference[i], 0.0, 255.0) : reference[i]));
            total += d;
            worst = std::max(worst, d);
        }
        // The average shows a filter that is slightly off everywhere, the worst pixel one that
        // fails in a single spot.
        EXPECT_LT(total / reference.size(), c.mean_limit) << c.name;
        EXPECT_LT(worst, c.worst_limit) << c.name;
    }
}
