// The application's icon, rasterised from its artwork at build time and compiled in.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <vector>

namespace quillmat::platform {

// The sizes drawn at build time, smallest first (square, in pixels).
std::vector<int> icon_sizes();

// The icon at `size` x `size` as straight (not premultiplied) RGBA rows; the nearest drawn
// size is scaled when `size` was not drawn. Empty when the image cannot be decoded.
std::vector<std::uint8_t> icon_rgba(int size);

// A new reference, or null.
GdkPixbuf* icon_pixbuf(int size);

}  // namespace quillmat::platform
