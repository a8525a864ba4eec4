// The AI service settings: which chat service the assistant talks to.
#pragma once

#include <string>

namespace quillmat::ai_settings {

// Kept exactly as the user entered them; the chat client trims at use.
struct AiSettings {
    std::string api_base;
    std::string api_key;
    std::string model;
    std::string api_protocol;
};

}  // namespace quillmat::ai_settings
