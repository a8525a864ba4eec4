// The texts that ship inside the program and land in task folders: the default task script and
// the two guides for AI tools (Chinese, written into every new task; English, for templates in "en").
#pragma once

#include <string_view>

namespace quillmat::tasks {

extern const std::string_view DEFAULT_SCRIPT;
extern const std::string_view AI_PROMPT_ZH;
extern const std::string_view AI_PROMPT_EN;

}  // namespace quillmat::tasks
