/*
 * Runs one chat exchange and cleans up the reply. The stored settings are trimmed and defaulted
 * into a target, the limits go into options, and the protocol layer makes the blocking call. Its
 * error passes on as the message alone, without the code; a reply first loses any Markdown fence
 * that wraps it whole.
 */
#include "shell/llm.h"

#include <algorithm>
#include <chrono>
#include <variant>

#include "core/base/utf8.h"
#include "shell/llm_kit.h"

namespace quillmat::llm {

namespace {

constexpr std::string_view FENCE = "```";

// True for an empty tag too, so a bare fence line counts as an opening.
bool is_plain_tag(std::string_view tag) {
    return std::all_of(tag.begin(), tag.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// White space removed at the end only.
std::string_view trim_end(std::string_view text) {
    const auto trimmed = utf8::trim(text);
    if (trimmed.empty()) return {};
    // The trimmed view points into the text, so its offset plus its length marks the end to keep.
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

}  // namespace

// Any failed check returns the trimmed text whole. For "```json\n{}\n```" the tag is "json", the
// code "{}\n" and the result "{}".
std::string strip_code_fence(std::string_view text) {
    const std::string_view t = utf8::trim(text);
    if (!t.starts_with(FENCE)) return std::string(t);
    const std::string_view after = t.substr(FENCE.size());
    const auto line_end = after.find('\n');
    if (line_end == std::string_view::npos) return std::string(t);
    if (!is_plain_tag(utf8::trim(after.substr(0, line_end)))) return std::string(t);
    const std::string_view body = trim_end(after.substr(line_end + 1));
    if (!body.ends_with(FENCE)) return std::string(t);
    const std::string_view code = body.substr(0, body.size() - FENCE.size());
    // The closing fence must stand on its own line; only an empty block has no line break before
    // it.
    if (!code.empty() && !code.ends_with('\n')) return std::string(t);
    return std::string(utf8::trim(code));
}

Result<std::string> chat(ChatRequest request) {
    const auto& s = request.settings;
    llm_kit::ChatTarget target;
    target.base = utf8::trim(s.api_base);
    if (target.base.empty()) target.base = DEFAULT_API_BASE;
    target.key = utf8::trim(s.api_key);
    target.model = utf8::trim(s.model);
    target.is_anthropic = s.api_protocol == "anthropic";

    // Seconds beyond what a millisecond count can hold mean "no practical limit" anyway.
    constexpr std::uint64_t max_secs = std::chrono::milliseconds::max().count() / 1000;
    llm_kit::ChatOptions options;
    options.user_agent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)";
    // Clamped before the conversion to milliseconds, which multiplies by 1000 and could overflow;
    // 0 becomes 1 second.
    options.request_timeout = std::chrono::seconds(std::clamp<std::uint64_t>(request.timeout_secs, 1, max_secs));
    options.connect_timeout = std::chrono::seconds(5);
    options.max_tokens = 2000;
    options.cancel = std::move(request.cancel);

    auto reply = llm_kit::complete(target, request.system_text, request.user_text, options);
    if (auto* error = std::get_if<llm_kit::LlmError>(&reply)) return Error(std::move(error->message));
    return strip_code_fence(std::get<std::string>(reply));
}

}  // namespace quillmat::llm
