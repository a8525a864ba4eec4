// The chat call of the AI assistant: one system text and one user text to the configured chat
// service, the reply back as plain text without a Markdown fence around it, or the user's
// error message.
//
// chat() blocks its thread for the whole exchange (at most the request's time limit), so
// callers run it on a worker thread, never on the main thread.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "shell/ai_settings.h"

namespace quillmat::llm {

inline constexpr std::string_view DEFAULT_API_BASE = "https://api.openai.com/v1";

struct ChatRequest {
    ai_settings::AiSettings settings;  // as stored, not yet trimmed
    std::string system_text;
    std::string user_text;
    std::uint64_t timeout_secs = 0;  // total limit; 0 counts as 1
    std::stop_token cancel;          // a stop request ends the exchange early with an error
};

// The reply text, or an Error whose message is the text for the user.
Result<std::string> chat(ChatRequest request);

// The text trimmed, and when it is one fenced code block (optionally tagged with a plain
// language name), the code inside it.
std::string strip_code_fence(std::string_view text);

}  // namespace quillmat::llm
