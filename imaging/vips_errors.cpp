#include "imaging/vips_errors.h"

#include <dlfcn.h>
#include <glib.h>

#include <cstdarg>
#include <memory>

#include <vips/vips.h>

#include "core/base/free.h"
#include "imaging/image_file.h"

namespace quillmat::transcode::detail {

namespace {

// A thread of libvips's own pool never starts an operation of ours, so what it collects is
// never read; the cap keeps it from growing for as long as the process lives.
constexpr std::size_t MAX_THREAD_ERROR_BYTES = 8 * 1024;

std::string& thread_errors() {
    thread_local std::string text;
    return text;
}

std::string tidy(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
        text.replace(at, 1, "; ");
    }
    return text;
}

}  // namespace

void begin_vips_operation() {
    ensure_vips();
    thread_errors().clear();
    // Nothing reads the shared buffer any more except as a fallback, but it has a fixed size and
    // would otherwise fill up and stay full.
    vips_error_clear();
}

std::string vips_error_text(const char* fallback) {
    std::string text = tidy(thread_errors());
    thread_errors().clear();
    if (text.empty()) text = tidy(fallback ? fallback : "");
    vips_error_clear();
    if (text.empty()) text = "the image library failed without a message";
    return text;
}

}  // namespace quillmat::transcode::detail

// Every libvips error message passes through vips_verror; libvips calls it through its own
// symbol table, so this definition sees each message on the thread that raised it before the
// message goes on, unchanged, into libvips's shared buffer. That is the only place where a
// message still knows its thread.
extern "C" void vips_verror(const char* domain, const char* fmt, va_list ap) {
    using Verror = void (*)(const char*, const char*, va_list);
    static const auto library_verror = reinterpret_cast<Verror>(dlsym(RTLD_NEXT, "vips_verror"));
    try {
        va_list copy;
        va_copy(copy, ap);
        const std::unique_ptr<char, quillmat::Free<g_free>> owned(g_strdup_vprintf(fmt, copy));
        va_end(copy);
        const char* message = owned.get();
        std::string& text = quillmat::transcode::detail::thread_errors();
        if (text.size() < quillmat::transcode::detail::MAX_THREAD_ERROR_BYTES) {
            if (domain) text.append(domain).append(": ");
            text.append(message ? message : "").append("\n");
        }
    } catch (...) {
        // Out of memory while keeping the copy: the shared buffer still gets the message.
    }
    if (library_verror) library_verror(domain, fmt, ap);
}
