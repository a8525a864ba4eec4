/*
 * Turns a table of PNG drawings into icon images of a requested size. A request picks one drawing,
 * decodes it, gives it an alpha channel if it lacks one, and scales it when the sizes differ. The
 * raw-byte form copies its rows from that same result, so both forms show the same picture. The
 * table is only read, and nothing is cached between calls.
 */
#include "platform/desktop/app_icon.h"

#include <cstddef>
#include <cstring>

namespace quillmat::platform {

namespace icon_data {
struct Png {
    int size;
    const std::uint8_t* bytes;
    std::size_t length;
};
extern const Png PNGS[];
extern const std::size_t PNG_COUNT;
}  // namespace icon_data

namespace {

GdkPixbuf* decode(const icon_data::Png& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    GdkPixbuf* out = nullptr;
    // Closing marks the end of the data, so a truncated image fails here and not later.
    if (gdk_pixbuf_loader_write(loader, png.bytes, png.length, nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        // The loader owns its pixbuf; the extra reference keeps the image alive after the loader
        // is released below.
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) out = GDK_PIXBUF(g_object_ref(pixbuf));
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return out;
}

}  // namespace

std::vector<int> icon_sizes() {
    std::vector<int> sizes;
    for (std::size_t i = 0; i < icon_data::PNG_COUNT; ++i) sizes.push_back(icon_data::PNGS[i].size);
    return sizes;
}

GdkPixbuf* icon_pixbuf(int size) {
    if (size <= 0 || icon_data::PNG_COUNT == 0) return nullptr;
    // Scaling down from the next larger drawing keeps edges sharper than scaling up.
    const icon_data::Png* source = &icon_data::PNGS[icon_data::PNG_COUNT - 1];
    // Relies on ascending sizes: with drawings of 16, 32 and 64, a request for 20 takes 32, while
    // 100 matches none and scales up 64.
    for (std::size_t i = 0; i < icon_data::PNG_COUNT; ++i) {
        if (icon_data::PNGS[i].size >= size) {
            source = &icon_data::PNGS[i];
            break;
        }
    }
    GdkPixbuf* pixbuf = decode(*source);
    if (!pixbuf) return nullptr;
    // FALSE means no colour becomes transparent. icon_rgba copies four bytes per pixel and depends
    // on this channel.
    if (!gdk_pixbuf_get_has_alpha(pixbuf)) {
        GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
        g_object_unref(pixbuf);
        pixbuf = with_alpha;
    }
    if (pixbuf && source->size != size) {
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, size, size, GDK_INTERP_HYPER);
        g_object_unref(pixbuf);
        pixbuf = scaled;
    }
    return pixbuf;
}

std::vector<std::uint8_t> icon_rgba(int size) {
    GdkPixbuf* pixbuf = icon_pixbuf(size);
    if (!pixbuf) return {};
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 4);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < size; ++y) {
        // Source rows may be padded to the stride, while the output is packed: at size 16, row 1
        // starts at output byte 64.
        std::memcpy(&out[static_cast<std::size_t>(y) * size * 4], pixels + static_cast<std::ptrdiff_t>(y) * stride,
                    static_cast<std::size_t>(size) * 4);
    }
    g_object_unref(pixbuf);
    return out;
}

}  // namespace quillmat::platform
