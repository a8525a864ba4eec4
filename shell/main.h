// The process entry of the desktop application and the window behaviours the rest of the shell
// relies on: a closed window is only hidden, the main window can be brought forward, and a
// second launch brings the running instance's main window forward and ends.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "platform/desktop.h"

namespace quillmat::shell {

// QUILL_MAT_CONFIG when set and valid UTF-8 (empty stays empty), else <data>/quill_mat.toml.
std::filesystem::path choose_config_path();

int app_main(int argc, char** argv);

// The set-up hook: logging, then the hidden pop-up window.
Status setup_app(platform::Desktop& desktop);

// Close requests hide the window instead; returns whether the close was prevented.
bool handle_window_event(platform::Desktop& desktop, std::string_view label);

void focus_main_window(platform::Desktop& desktop);

void on_second_instance(platform::Desktop& desktop);

}  // namespace quillmat::shell
