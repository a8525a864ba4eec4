// What every libcurl transfer of the program starts from (the update fetch here, the chat client
// in the shell): the library's global set-up, done once, owning handles, and durations as the
// milliseconds libcurl takes. Any thread.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>

#include "core/base/free.h"

namespace quillmat::platform {

// libcurl's global set-up, run on first use; every later call returns its outcome.
CURLcode curl_ready();

using CurlEasy = std::unique_ptr<CURL, Free<curl_easy_cleanup>>;
using CurlList = std::unique_ptr<curl_slist, Free<curl_slist_free_all>>;

// At least one millisecond, since libcurl reads 0 as no limit at all.
long curl_ms(std::chrono::milliseconds d);

}  // namespace quillmat::platform
