// The AI assistant's commands: reading and saving the AI settings, the connection test and the
// script generation. Generation only returns a script that passed the script check; nothing is
// saved. The two chat commands block on the network, so they run on the pool for blocking work, never in place.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "shell/commands.h"

namespace quillmat::shell {

// The service's answer to a fixed echo request with the stored settings.
// A stop request (`cancel`) abandons the exchange.
Result<std::string> test_ai_connection(const std::filesystem::path& data_dir, std::stop_token cancel = {});

// A script for task `name` written from `request`, with the task's guide as the system prompt.
Result<std::string> ai_generate_script(const std::filesystem::path& data_dir, std::string_view name,
                                       std::string_view request, std::stop_token cancel = {});

// get_ai_settings, save_ai_settings_cmd, test_ai_connection and ai_generate_script.
void register_ai_commands(CommandTable& table);

}  // namespace quillmat::shell
