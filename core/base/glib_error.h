// A failed GLib call's error as the cause text beneath our own Error.
#pragma once

#include <glib.h>

#include <string>

namespace quillmat {

// The error's message ("unknown error" for none); the error is freed.
inline std::string glib_error_text(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

}  // namespace quillmat
