// Test helpers for running files through the executor and the processor: real image files made
// with libvips, tasks without a task folder, and a listing of every file below a folder.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/script/script.h"
#include "core/tasks/tasks.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

inline quillmat::tasks::Task make_task(const std::filesystem::path& watch, const std::filesystem::path& output,
                                       std::string name = "t") {
    quillmat::tasks::Task task;
    task.name = std::move(name);
    task.watch = watch;
    task.output = output;
    return task;
}

// A script made of one on_file body; the check must accept it.
inline quillmat::script::CompiledScript script_with_body(const std::string& body) {
    const std::string source = "function on_file(file)\n" + body + "\nend\n";
    auto compiled = quillmat::script::compile_script(source);
    if (!compiled) throw std::runtime_error("script check refused the test script: " + compiled.error().chain());
    return *compiled;
}

// A w x h image with `bands` 8-bit channels (3 or 4; the 4th is opaque), every pixel different.
// Computed by libvips itself, so the image owns its pixels wherever it goes.
inline vips::VImage picture(int w, int h, int bands) {
    start_vips();
    vips::VImage xy = vips::VImage::xyz(w, h);
    vips::VImage base = xy.extract_band(0) * 16 + xy.extract_band(1) * 40;
    std::vector<vips::VImage> rest;
    for (int b = 1; b < 3; ++b) rest.push_back((base + b * 60) % 256);
    vips::VImage img = (base % 256).bandjoin(rest);
    if (bands == 4) img = img.bandjoin_const({255});
    return img.cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .copy_memory();
}

inline void write_jpeg(const std::filesystem::path& path, int w, int h) {
    std::filesystem::create_directories(path.parent_path());
    save_as(picture(w, h, 3), path, "jpeg");
}

// A JPEG whose pixels need turning: stored w x h, EXIF orientation and optionally a capture date.
inline void write_jpeg_with_exif(const std::filesystem::path& path, int w, int h, int orientation,
                                 const std::optional<std::string>& date = std::nullopt) {
    write_jpeg(path, w, h);
    auto image = open_for_exif(path);
    Exiv2::ExifData exif;
    add_exif(exif, "Exif.Image.Orientation", Exiv2::unsignedShort, std::to_string(orientation));
    if (date) add_exif(exif, "Exif.Photo.DateTimeOriginal", Exiv2::asciiString, *date);
    image->setExifData(exif);
    image->writeMetadata();
}

// An RGBA PNG whose left half is fully transparent.
inline void write_transparent_png(const std::filesystem::path& path, int w, int h) {
    std::filesystem::create_directories(path.parent_path());
    vips::VImage alpha = (vips::VImage::xyz(w, h).extract_band(0) < (w / 2)).ifthenelse(0, 255).cast(VIPS_FORMAT_UCHAR);
    vips::VImage rgba = picture(w, h, 3).bandjoin(alpha);
    save_as(rgba.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)), path, "png");
}

// A noisy JPEG `width` pixels wide and about `kb` kilobytes (within 3%), found by trying heights.
inline void write_jpeg_of_about(const std::filesystem::path& path, std::uint64_t kb, int width) {
    std::filesystem::create_directories(path.parent_path());
    int height = 200;
    for (int attempt = 0; attempt < 12; ++attempt) {
        photo_like(width, height).jpegsave(path.string().c_str(), vips::VImage::option()->set("strip", true)->set("Q", 92));
        const auto size = std::filesystem::file_size(path);
        const double ratio = static_cast<double>(kb * 1024) / static_cast<double>(size);
        if (ratio > 0.97 && ratio < 1.03) return;
        height = std::max(16, static_cast<int>(height * ratio));
    }
    throw std::runtime_error("no JPEG of the wanted size");
}

inline std::pair<int, int> image_size(const std::filesystem::path& path) {
    start_vips();
    auto img = vips::VImage::new_from_file(path.string().c_str());
    return {img.width(), img.height()};
}

// Every regular file below `root`, as sorted paths relative to it. A file that goes while it
// looks (a process still at work in the tree) is left out instead of failing the look.
inline std::vector<std::string> tree(const std::filesystem::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code gone;
        if (it->is_regular_file(gone)) out.push_back(it->path().lexically_relative(root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

inline std::uint64_t size_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace testsupport
