/*
 * Checks how an asset URI becomes a path, and then what open_asset_file agrees to open. The file
 * tests share one shape: fill a temporary directory, build a scope over it or a subfolder, open
 * files through that scope and inspect the descriptor, size and type or the error text. Helpers
 * build the PNG bytes in memory, so a picture can claim huge dimensions while staying tiny on
 * disk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/asset_protocol.h"
#include "tests/support/temp_dir.h"

using quillmat::platform::asset_path_from_uri;

TEST(AssetProtocol, DecodesAndNormalisesTheAddressedPath) {
    struct Case {
        std::string_view uri;
        std::optional<std::string> path;
    };
    // Hex digits count in either case, and .. at the root stays there: %2f%2E%2E%2fetc is /../etc,
    // hence /etc. A cut-off escape (%2), a non-hex one (%zz) or a decoded NUL refuses the whole
    // URI.
    for (const auto& c : std::vector<Case>{
             {"asset://localhost/%2Fhome%2Fu%2Fa%20b%2F%E7%8C%AB.png", "/home/u/a b/猫.png"},
             {"asset://localhost/home/u/a.png", "/home/u/a.png"},
             {"asset://localhost/%2Fx%2F100%25%2F%231%3F.png", "/x/100%/#1?.png"},
             {"asset://localhost/%2Fa%2Fb%2F..%2F..%2Fetc%2Fpasswd", "/etc/passwd"},
             {"asset://localhost/%2Fa%2F.%2Fb.png?v=3#x", "/a/b.png"},
             {"asset://localhost/%2f%2E%2E%2fetc", "/etc"},
             {"asset://localhost/%2Fa%00.png", std::nullopt},
             {"asset://localhost/%2Fa%2", std::nullopt},
             {"asset://localhost/%zz", std::nullopt},
             {"asset://localhost/", std::nullopt},
             {"asset://localhost", std::nullopt},
             {"file:///etc/passwd", std::nullopt},
             {"app://localhost/index.html", std::nullopt},
         }) {
        const auto got = asset_path_from_uri(c.uri);
        if (c.path) {
            ASSERT_TRUE(got.has_value()) << c.uri;
            EXPECT_EQ(got->string(), *c.path) << c.uri;
        } else {
            // The message is only evaluated when the check fails, which is when got holds a value,
            // so the dereference is valid.
            EXPECT_FALSE(got.has_value()) << c.uri << " gave " << got->string();
        }
    }
}

namespace {

// The caller owns the scope and must keep it alive while passing *scope to open_asset_file.
std::unique_ptr<quillmat::config::AssetScope> scope_of(const std::filesystem::path& dir) {
    auto scope = std::make_unique<quillmat::config::AssetScope>();
    scope->allow_directory(dir);
    return scope;
}

// Bitwise CRC-32 as PNG chunks use it: start from all ones, take the low bit first, invert at the
// end.
std::uint32_t png_crc(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    // Read as unsigned, because a signed 0x89 would be sign-extended and disturb the upper 24 bits
    // of the sum.
    for (unsigned char b : bytes) {
        crc ^= b;
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is XORed in without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A PNG of little but its header: a signature, an IHDR chunk claiming the size, a token IDAT, IEND.
std::string png_header(std::uint32_t width, std::uint32_t height) {
    // PNG integers are big-endian: 20000 is 0x4E20 and becomes 00 00 4E 20.
    const auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    // The length counts the data alone, while the checksum covers type and data. IEND thus has
    // length 0 but still a checksum over its four letters.
    const auto chunk = [&](const std::string& type, const std::string& data) {
        const std::string body = type + data;
        return be32(static_cast<std::uint32_t>(data.size())) + body + be32(png_crc(body));
    };
    // 13 bytes: width, height, then bit depth 8, colour type 2 (RGB) and three zeros. The explicit
    // 5 keeps those zeros, which would otherwise end the string after two bytes.
    const std::string ihdr = be32(width) + be32(height) + std::string("\x08\x02\0\0\0", 5);
    // The header is read up to the first pixel data, which only has to be there.
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", std::string(8, '\0')) +
           chunk("IEND", "");
}

}  // namespace

TEST(AssetFile, OnlyRegularFilesAreServedAndNothingWaitsOnAFifo) {
    testsupport::TempDir tmp;
    const auto scope = scope_of(tmp.path());
    // The length 16 keeps the embedded NULs: 8 signature bytes, 4 of chunk length, 4 of chunk
    // type.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    testsupport::write_file(tmp / "picture.bin", png + std::string(100000, 'x'));
    auto opened = quillmat::platform::open_asset_file(tmp / "picture.bin", *scope);
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    EXPECT_EQ(opened->size, png.size() + 100000);
    EXPECT_EQ(opened->mime, "image/png");  // from the first bytes, whatever the name says
    char first[4] = {};
    // Getting the signature here also shows that the descriptor is handed over positioned at the
    // start of the file.
    ASSERT_EQ(read(opened->fd.get(), first, 4), 4);
    EXPECT_EQ(std::string(first, 4), "\x89PNG");
    EXPECT_TRUE(fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC);

    // Nobody ever writes to this pipe, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(mkfifo((tmp / "pipe.png").c_str(), 0600), 0);
    std::filesystem::create_directory(tmp / "folder.png");
    for (const char* name : {"pipe.png", "folder.png", "missing.png"}) {
        auto refused = quillmat::platform::open_asset_file(tmp / name, *scope);
        EXPECT_FALSE(refused.ok()) << name;
    }
}

// What no page can show is refused before a byte is served: by size, and by the pixels its
// header claims. The cell then keeps the path it shows instead.
TEST(AssetFile, FilesTooLargeToShowAreRefused) {
    namespace platform = quillmat::platform;
    testsupport::TempDir tmp;
    const auto scope = scope_of(tmp.path());
    {
        // Sparse: the size is there without the disk space.
        const int fd = open((tmp / "huge.jpg").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // JPEG's leading bytes, so the file starts like a picture and size is what remains to
        // refuse it.
        ASSERT_EQ(write(fd, "\xFF\xD8\xFF", 3), 3);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(platform::MAX_ASSET_BYTES + 1)), 0);
        close(fd);
    }
    // 20000 x 20000 is 400,000,000 pixels, over the limit of 150,000,000; 12000 x 12000 is
    // 144,000,000 and passes.
    testsupport::write_file(tmp / "wide.png", png_header(20000, 20000));
    testsupport::write_file(tmp / "fine.png", png_header(12000, 12000));
    struct Case {
        const char* name;
        std::string refusal;  // empty: served
    };
    for (const auto& c : std::vector<Case>{
             {"huge.jpg", "(268435457 bytes, at most 268435456)"},
             {"wide.png", "(20000 x 20000 pixels, at most 150000000 pixels)"},
             {"fine.png", ""},
         }) {
        const auto opened = platform::open_asset_file(tmp / c.name, *scope);
        if (c.refusal.empty()) {
            EXPECT_TRUE(opened.ok()) << c.name << ": " << opened.error().chain();
        } else {
            ASSERT_FALSE(opened.ok()) << c.name;
            // The whole text is compared, so rewording the error or changing either limit means
            // updating the table.
            EXPECT_EQ(opened.error().chain(), "asset too large to show: " + (tmp / c.name).string() + " " + c.refusal);
        }
    }
}

// The scope judges the file that was opened: a link inside an allowed folder that leads out of it
// serves nothing, whatever its name says, and one that stays inside serves its target.
TEST(AssetFile, TheScopeJudgesTheFileActuallyOpened) {
    namespace platform = quillmat::platform;
    testsupport::TempDir tmp;
    std::filesystem::create_directories(tmp / "watch");
    // Lies beside the watch folder, not in it, so the scope built below doesn't cover it.
    testsupport::write_file(tmp / "secret.txt", "not yours");
    testsupport::write_file(tmp / "watch" / "photo.png", png_header(10, 10));
    std::filesystem::create_symlink(tmp / "secret.txt", tmp / "watch" / "leak.png");
    std::filesystem::create_symlink(tmp / "watch" / "photo.png", tmp / "watch" / "alias.png");
    const auto scope = scope_of(tmp / "watch");

    const auto leak = platform::open_asset_file(tmp / "watch" / "leak.png", *scope);
    ASSERT_FALSE(leak.ok());
    // The error names the link that was asked for and does not reveal where it leads.
    EXPECT_EQ(leak.error().chain(), "asset not allowed by the scope: " + (tmp / "watch" / "leak.png").string());
    const auto outside = platform::open_asset_file(tmp / "secret.txt", *scope);
    EXPECT_FALSE(outside.ok());
    const auto alias = platform::open_asset_file(tmp / "watch" / "alias.png", *scope);
    ASSERT_TRUE(alias.ok()) << alias.error().chain();
    EXPECT_EQ(alias->mime, "image/png");
}
