// The chat protocol layer: endpoint joining, the request of each protocol, the response checks
// and reply extraction, with every failure as an LlmError (a stable code and the user's message).
//
// complete() makes exactly one blocking HTTP request on a curl handle of its own, so calls may
// run on several threads at once. TLS is always verified, redirects are never followed and only
// https URLs, and http URLs of this machine (local model servers), are accepted. The key is never
// logged and never part of a message.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace quillmat::llm_kit {

// The error codes; they never leave the chat client.
inline constexpr std::string_view MISSING_KEY = "ai.missing_key";
inline constexpr std::string_view MISSING_MODEL = "ai.missing_model";
inline constexpr std::string_view CLIENT_INIT = "ai.client_init";
inline constexpr std::string_view REQUEST_FAILED = "ai.request_failed";
inline constexpr std::string_view READ_FAILED = "ai.read_failed";
inline constexpr std::string_view NOT_JSON = "ai.not_json";
inline constexpr std::string_view HTTP_ERROR = "ai.http_error";
inline constexpr std::string_view BAD_SHAPE = "ai.bad_shape";
inline constexpr std::string_view EMPTY_RESPONSE = "ai.empty_response";

struct LlmError {
    std::string_view code;
    std::string message;
};

// Either the reply text or the error.
using Reply = std::variant<std::string, LlmError>;

struct ChatTarget {
    std::string base;   // trimmed, never empty
    std::string key;    // trimmed
    std::string model;  // trimmed
    bool is_anthropic = false;
};

struct ChatOptions {
    std::string user_agent;
    std::chrono::milliseconds request_timeout{1000};  // one deadline for the whole exchange
    std::chrono::milliseconds connect_timeout{5000};
    std::uint32_t max_tokens = 2000;  // Anthropic only
    std::stop_token cancel;           // a stop request aborts the exchange within a moment
};

// Sends one system and one user text; the reply is trimmed and never empty.
Reply complete(const ChatTarget& target, std::string_view system_text, std::string_view user_text,
               const ChatOptions& options);

// The request URL for an endpoint path: "/v1/" is inserted after a bare scheme-and-host base, a
// base with a path gets "/" and the endpoint, and a base that already is the endpoint is kept.
std::string join_endpoint(std::string_view base, std::string_view path);

Reply extract_openai_text(const nlohmann::json& reply);
Reply extract_anthropic_text(const nlohmann::json& reply);

// "404 Not Found"; codes without a registered phrase get "<unknown status code>".
std::string status_text(long code);

}  // namespace quillmat::llm_kit
