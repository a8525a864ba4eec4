#include "shell/llm_kit.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "platform/update/curl_easy.h"

namespace quillmat::llm_kit {

namespace {

using nlohmann::json;

// Valid UTF-8 with every maximal invalid subpart replaced by one U+FFFD, the way the usual
// lossy decoders do it, so that a truncated character shows as one replacement, not several.
std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0x80) {
            out += static_cast<char>(b0);
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
        else if (b0 == 0xE0) len = 3, lo = 0xA0;
        else if (b0 >= 0xE1 && b0 <= 0xEC) len = 3;
        else if (b0 == 0xED) len = 3, hi = 0x9F;
        else if (b0 >= 0xEE && b0 <= 0xEF) len = 3;
        else if (b0 == 0xF0) len = 4, lo = 0x90;
        else if (b0 >= 0xF1 && b0 <= 0xF3) len = 4;
        else if (b0 == 0xF4) len = 4, hi = 0x8F;
        std::size_t n = 1;
        if (len > 0) {
            for (; n < len && i + n < bytes.size(); ++n) {
                const auto b = static_cast<unsigned char>(bytes[i + n]);
                const auto first_lo = n == 1 ? lo : 0x80, first_hi = n == 1 ? hi : 0xBF;
                if (b < first_lo || b > first_hi) break;
            }
        }
        if (len > 0 && n == len) {
            out.append(bytes.substr(i, n));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += std::max<std::size_t>(n, 1);
    }
    return out;
}

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < count && i < text.size(); ++k) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return text.substr(0, i);
}

bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

// A value at a JSON Pointer, or null when there is none.
const json* at_pointer(const json& doc, const char* pointer) {
    try {
        return &doc.at(json::json_pointer(pointer));
    } catch (const json::exception&) {
        return nullptr;
    }
}

// Stands for the key wherever a service echoed it.
constexpr std::string_view KEY_MASK = "***";

std::string hide_key(std::string text, std::string_view key) {
    if (key.empty()) return text;
    for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + KEY_MASK.size())) {
        text.replace(pos, key.size(), KEY_MASK);
    }
    return text;
}

LlmError request_failed(std::string_view text, std::string_view root) {
    return {REQUEST_FAILED, "AI 请求失败:" + std::string(text) + "(根因: " + std::string(root) + ")"};
}

// The host a request for this URL goes to, with the scheme curl would use; nullopt when curl
// cannot parse it (curl then reports the address itself).
struct Destination {
    std::string scheme;
    std::string host;
};
std::optional<Destination> destination(const std::string& url) {
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    // curl takes an address without a scheme as plain http, so it is judged as one.
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                                CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    Destination out;
    for (auto [part, field] : {std::pair{CURLUPART_SCHEME, &out.scheme}, std::pair{CURLUPART_HOST, &out.host}}) {
        char* text = nullptr;
        if (curl_url_get(parsed.get(), part, &text, 0) != CURLUE_OK) return std::nullopt;
        *field = text;
        curl_free(text);
    }
    return out;
}

// This machine: "localhost", 127.0.0.0/8 and ::1 (also as an IPv4-mapped address).
bool is_loopback_host(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (utf8::ascii_lower(host) == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

struct Exchange {
    std::string body;
    long status = 0;
    bool head_done = false;  // the final response head has arrived whole
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // Every status line (an informational answer comes before the final one) starts a head.
        ex.head_done = false;
        ex.status = 0;
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
                if (line[i] < '0' || line[i] > '9') break;
                ex.status = ex.status * 10 + (line[i] - '0');
            }
        }
    } else if ((line == "\r\n" || line == "\n") && ex.status >= 200) {
        ex.head_done = true;
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<Exchange*>(user)->body.append(data, size * count);
    return size * count;
}

using platform::CurlEasy;
using platform::curl_ms;

int on_progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(data)->stop_requested() ? 1 : 0;
}

// A handle with everything that does not depend on the request; the text is the client's error.
std::variant<CurlEasy, std::string> build_client(const ChatOptions& options) {
    if (platform::curl_ready() != CURLE_OK) return std::string(curl_easy_strerror(platform::curl_ready()));
    CurlEasy easy(curl_easy_init());
    if (!easy) return std::string("curl_easy_init failed");
    CURL* h = easy.get();
    const CURLcode codes[] = {
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L),
        curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str()),
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, curl_ms(options.request_timeout)),
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, curl_ms(options.connect_timeout)),
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L),
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L),
        // A redirect could carry the key to another host.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L),
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"),
        // Proxy answers to CONNECT must not pass for the service's response head.
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
    };
    for (const auto rc : codes) {
        if (rc != CURLE_OK) return std::string(curl_easy_strerror(rc));
    }
    return easy;
}

std::string request_body(const ChatTarget& target, std::string_view system_text,
                         std::string_view user_text, const ChatOptions& options) {
    // nlohmann::json keeps object members sorted by name, which is the order the body needs.
    json body = json::object();
    auto message = [](std::string_view role, std::string_view content) {
        json m = json::object();
        m["content"] = std::string(content);
        m["role"] = std::string(role);
        return m;
    };
    if (target.is_anthropic) {
        body["max_tokens"] = options.max_tokens;
        body["messages"] = json::array({message("user", user_text)});
        body["system"] = std::string(system_text);
    } else {
        body["messages"] = json::array({message("system", system_text), message("user", user_text)});
    }
    body["model"] = target.model;
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string status_text(long code) {
    static constexpr std::pair<long, std::string_view> phrases[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
        {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
        {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
        {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
        {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
        {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
        {412, "Precondition Failed"}, {413, "Content Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"}, {421, "Misdirected Request"},
        {422, "Unprocessable Content"}, {423, "Locked"}, {424, "Failed Dependency"},
        {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    std::string_view phrase = "<unknown status code>";
    for (const auto& [c, p] : phrases) {
        if (c == code) phrase = p;
    }
    return std::to_string(code) + " " + std::string(phrase);
}

std::string join_endpoint(std::string_view base, std::string_view path) {
    while (base.ends_with('/')) base.remove_suffix(1);
    std::string joined(base);
    if (base.ends_with("/" + std::string(path))) return joined;
    std::string_view rest = base;
    if (const auto scheme = base.find("://"); scheme != std::string_view::npos) {
        rest = base.substr(scheme + 3);
        if (const auto next = rest.find("://"); next != std::string_view::npos) rest = rest.substr(0, next);
    }
    joined += rest.find('/') == std::string_view::npos ? "/v1/" : "/";
    joined += path;
    return joined;
}

Reply extract_openai_text(const json& reply) {
    const json* content = at_pointer(reply, "/choices/0/message/content");
    if (!content || !content->is_string()) {
        return LlmError{BAD_SHAPE, "响应缺少 choices[0].message.content"};
    }
    const auto text = utf8::trim(content->get_ref<const std::string&>());
    if (text.empty()) return LlmError{EMPTY_RESPONSE, "AI 返回空内容"};
    return std::string(text);
}

Reply extract_anthropic_text(const json& reply) {
    std::string joined;
    if (const json* content = at_pointer(reply, "/content"); content && content->is_array()) {
        for (const auto& block : *content) {
            if (!block.is_object()) continue;
            const auto type = block.find("type");
            const auto text = block.find("text");
            if (type == block.end() || text == block.end()) continue;
            if (!type->is_string() || *type != "text" || !text->is_string()) continue;
            joined += text->get_ref<const std::string&>();
        }
    }
    const auto text = utf8::trim(joined);
    if (text.empty()) return LlmError{EMPTY_RESPONSE, "AI 返回空内容"};
    return std::string(text);
}

namespace {

Reply exchange(const ChatTarget& target, std::string_view system_text, std::string_view user_text,
               const ChatOptions& options) {
    if (target.key.empty()) return LlmError{MISSING_KEY, "未配置 API Key(设置 → AI)"};
    if (target.model.empty()) return LlmError{MISSING_MODEL, "未配置模型名(设置 → AI)"};

    auto client = build_client(options);
    if (auto* text = std::get_if<std::string>(&client)) {
        return LlmError{CLIENT_INIT, "HTTP 客户端初始化失败:" + *text};
    }
    CURL* h = std::get<CurlEasy>(client).get();

    // A line break in the key would let it write a header of its own.
    if (has_control(target.key) || has_control(target.model)) {
        return request_failed("invalid header value", "the API key or model contains a control character");
    }
    const std::string url =
        join_endpoint(target.base, target.is_anthropic ? "messages" : "chat/completions");
    if (has_control(url)) return request_failed("invalid URL", "the API address contains a control character");
    // Plain http shows the key to every network it crosses: only a server on this machine (a
    // local model server) gets it that way.
    const auto to = destination(url);
    const bool plain_http = to && to->scheme == "http";
    if (plain_http && !is_loopback_host(to->host)) {
        return request_failed(
            "refused to send the API key over plain http:// to " + to->host,
            "plain http:// is used only for this machine (localhost, 127.0.0.1, ::1); use https:// for " + to->host);
    }
    // A proxy from the environment would carry a plain request, key and all, off this machine.
    if (plain_http) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");

    const std::vector<std::string> lines =
        target.is_anthropic
            ? std::vector<std::string>{"x-api-key: " + target.key, "anthropic-version: 2023-06-01",
                                       "Accept: application/json"}
            : std::vector<std::string>{"Authorization: Bearer " + target.key, "Accept: application/json"};
    platform::CurlList headers;
    for (const auto& line : lines) {
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    // The empty Expect keeps curl from waiting for "100 Continue" before a larger body.
    for (const char* line : {"Content-Type: application/json", "Expect:"}) {
        headers.reset(curl_slist_append(headers.release(), line));
    }
    const std::string body = request_body(target, system_text, user_text, options);

    Exchange ex;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // curl calls this about once a second even while nothing moves, and at every transfer step.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &options.cancel);

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        const std::string text = curl_easy_strerror(rc);
        const std::string detail = errbuf[0] ? std::string(errbuf) : text;
        if (!ex.head_done) return request_failed(text, detail);
        return LlmError{READ_FAILED, "AI 响应读取失败(HTTP " + status_text(ex.status) + "):" + detail};
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    const std::string status_line = status_text(status);

    // Hidden before the excerpt is cut, so that no piece of the key survives at its end.
    const std::string text = hide_key(decode_lossy(ex.body), target.key);
    // The parser would skip a byte-order mark, but it is not JSON white space.
    json doc = text.starts_with("\xEF\xBB\xBF") ? json(json::value_t::discarded)
                                                 : json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        return LlmError{NOT_JSON, "AI 响应非 JSON(HTTP " + status_line +
                                      "),请检查 API 地址与协议设置;响应开头:" +
                                      std::string(first_chars(text, 120))};
    }
    if (status < 200 || status > 299) {
        const json* message = at_pointer(doc, "/error/message");
        std::string out = "AI 服务错误 HTTP " + status_line + " ";
        if (message && message->is_string()) out += message->get_ref<const std::string&>();
        return LlmError{HTTP_ERROR, std::string(utf8::trim(out))};
    }
    return target.is_anthropic ? extract_anthropic_text(doc) : extract_openai_text(doc);
}

}  // namespace

Reply complete(const ChatTarget& target, std::string_view system_text, std::string_view user_text,
               const ChatOptions& options) {
    auto reply = exchange(target, system_text, user_text, options);
    // Services echo the key they were sent (a 401 that quotes the Authorization header, an HTML
    // error page); the JSON decoding can also rebuild it from escapes. Nothing handed on keeps it.
    if (auto* error = std::get_if<LlmError>(&reply)) {
        error->message = hide_key(std::move(error->message), target.key);
    } else {
        reply = hide_key(std::get<std::string>(std::move(reply)), target.key);
    }
    return reply;
}

}  // namespace quillmat::llm_kit
