// Running code where no exception may pass, such as a C library's callback or a thread's top:
// what it throws is logged as an error and goes no further.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "core/base/logging.h"

namespace quillmat::logging {

// Logs "<what> failed: <reason>", or "<what> failed" for a throw that is no std::exception.
template <typename Body>
void run_logged(std::string_view what, Body&& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        log(Level::error, std::string(what) + " failed: " + e.what());
    } catch (...) {
        log(Level::error, std::string(what) + " failed");
    }
}

}  // namespace quillmat::logging
