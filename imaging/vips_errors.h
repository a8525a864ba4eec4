// Internal to the imaging library: the error text of this thread's own libvips calls.
// libvips keeps one error buffer for the whole process, so with several workers it mixes the
// messages of unrelated files; the texts here are collected per thread instead.
#pragma once

#include <string>

namespace quillmat::transcode::detail {

// Marks the start of an operation on this thread: texts of earlier operations are forgotten.
void begin_vips_operation();

// This thread's libvips error text since begin_vips_operation(), one line per message joined by
// "; "; `fallback` (usually the exception's text) when libvips reported nothing on this thread.
std::string vips_error_text(const char* fallback);

}  // namespace quillmat::transcode::detail
