/*
 * Runs one blocking libcurl transfer and turns its outcome into the body or an error. https_get
 * keeps a Transfer on its stack and hands libcurl its address; from inside curl_easy_perform,
 * on_body collects data and on_progress watches the time. Either can stop the transfer through its
 * return value, leaving a flag that says which limit was hit.
 */
#include "platform/update/https_get.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "platform/update/curl_easy.h"

namespace quillmat::platform {

namespace {

// The pointers are borrowed from https_get's frame, so a Transfer must not outlive that call.
struct Transfer {
    CURL* handle = nullptr;
    const HttpsOptions* options = nullptr;
    const TransferEvents* events = nullptr;
    std::string body;
    bool started = false;
    bool too_big = false;
    bool too_long = false;
    // Set when the Transfer is built, so name lookup and connecting count against the length
    // allowance too.
    std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
};

bool success_status(long status) { return status >= 200 && status < 300; }

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    long status = 0;
    // Returning n for another status swallows the body, so the transfer ends normally and
    // https_get can report the status itself.
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    // The body of a refusal or a redirect is not the document asked for.
    if (!success_status(status)) return n;
    // Checked before appending, so the body never exceeds the cap: with a cap of 100 and 90 bytes
    // held, 10 more pass and 11 are refused. Returning 0 for a non-empty chunk makes libcurl
    // abort.
    if (t.options->max_bytes && t.body.size() + n > t.options->max_bytes) {
        t.too_big = true;
        return 0;
    }
    if (!t.started) {
        t.started = true;
        if (t.events->started) {
            // libcurl leaves the length at -1 when the server gave none, which is passed on as
            // nullopt.
            curl_off_t length = -1;
            curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            t.events->started(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                          : std::nullopt);
        }
    }
    t.body.append(data, n);
    if (t.events->chunk) t.events->chunk(n);
    return n;
}

int on_progress(void* user, curl_off_t download_total, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    const auto& allowance = t.options->length_allowance;
    // The total stays 0 until a length is known, so no limit applies before then.
    if (!allowance || download_total <= 0) return 0;
    // With a base of 60 s and 1,000,000 bytes per second, a 30,000,000-byte body may take 90 s.
    // The max keeps a rate of 0 from dividing by zero.
    const auto allowed = std::chrono::duration<double>(allowance->base) +
                         std::chrono::duration<double>(static_cast<double>(download_total) /
                                                       static_cast<double>(std::max<std::size_t>(1, allowance->bytes_per_second)));
    if (std::chrono::steady_clock::now() - t.begun <= allowed) return 0;
    t.too_long = true;
    return 1;
}

// Creates the socket with close-on-exec already set, so a program started from another thread
// meanwhile cannot inherit the connection.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

Result<std::string> https_get(const std::string& url, const HttpsOptions& options,
                              const TransferEvents& events) {
    if (!url.starts_with("https://")) return Error("refusing " + url + ": only https addresses are fetched");
    if (curl_ready() != CURLE_OK) return Error("libcurl cannot start", curl_easy_strerror(curl_ready()));
    CurlEasy easy(curl_easy_init());
    if (!easy) return Error("libcurl cannot start");
    CURL* h = easy.get();
    Transfer t;
    t.handle = h;
    t.options = &options;
    t.events = &events;
    char errbuf[CURL_ERROR_SIZE] = {};
    // Every option is set in list order before the loop below reports the first refusal. Numbers
    // are passed as long because curl_easy_setopt is variadic and does not convert them.
    const CURLcode codes[] = {
        curl_easy_setopt(h, CURLOPT_URL, url.c_str()),
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L),
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L),
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L),
        // An update description or package from anywhere but the address asked is not trusted.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L),
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"),
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, curl_ms(options.connect_timeout)),
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, options.total_timeout ? curl_ms(*options.total_timeout) : 0L),
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT,
                         static_cast<long>(std::clamp<std::size_t>(options.min_bytes_per_second, 1, LONG_MAX))),
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(std::clamp<std::chrono::seconds::rep>(options.slow_window.count(), 1, LONG_MAX))),
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L),
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress),
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t),
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body),
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t),
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket),
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf),
        curl_easy_setopt(h, CURLOPT_USERAGENT, "birch_run-updater"),
        options.ca_file.empty() ? CURLE_OK : curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str()),
    };
    for (const auto rc : codes) {
        if (rc != CURLE_OK) return Error("libcurl refused an option", curl_easy_strerror(rc));
    }

    const CURLcode rc = curl_easy_perform(h);
    // The flags come before rc, which after a callback's abort would only give a generic write or
    // callback error.
    if (t.too_big) return Error("the download from " + url + " is larger than allowed");
    if (t.too_long) return Error("the download from " + url + " is taking longer than its length allows");
    if (rc != CURLE_OK) {
        return Error("cannot fetch " + url, errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
    }
    // An HTTP error status still ends with CURLE_OK here, so the status needs its own check.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) {
        // The string belongs to the handle and must not be freed.
        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        return Error("refusing the redirect from " + url + (location ? std::string(" to ") + location : ""));
    }
    if (!success_status(status)) return Error(url + " answered HTTP " + std::to_string(status));
    // An empty body may never reach on_body, so listeners still get their start event, with length
    // 0.
    if (!t.started && events.started) events.started(std::uint64_t{0});
    return std::move(t.body);
}

}  // namespace quillmat::platform
