/*
 * A function-local static runs the global set-up once even when threads race, and durations are
 * clamped into long's range.
 */
#include "platform/update/curl_easy.h"

#include <algorithm>
#include <climits>

namespace quillmat::platform {

CURLcode curl_ready() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    return rc;
}

long curl_ms(std::chrono::milliseconds d) {
    return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(d.count(), 1, LONG_MAX));
}

}  // namespace quillmat::platform
