// The process entry of the desktop application and the window behaviours the rest of the shell
// relies on: a closed window is only hidden, the main window can be brought forward, and a
// second launch brings the running instance's main window forward and ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "core/base/error.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/status_icon.h"
#include "shell/commands.h"
#include "shell/tray/tray_menu.h"
#include "shell/updater_commands.h"

namespace quillmat::shell {

// QUILL_MAT_CONFIG when set and valid UTF-8 (empty stays empty), else <data>/quill_mat.toml.
std::filesystem::path choose_config_path();

// Lets a test build of the program point its updater elsewhere; the shipped program passes none.
using UpdaterCustomiser = std::function<void(UpdaterSetup&)>;

int app_main(int argc, char** argv, const UpdaterCustomiser& customise_updater = {});

// From here on GLib's messages (GTK's, WebKit's, libvips') go to the application log under their
// domain instead of standard error. Once per process.
void route_library_messages();

// The set-up hook: logging, the hidden pop-up window and the menu-bar icon, which lives as long
// as the returned value.
Result<std::unique_ptr<platform::StatusIcon>> setup_app(platform::Desktop& desktop, ShellState& state);

// The menu-bar icon's clicks: left brings the main window forward, right shows the pop-up at
// the cursor and starts its watchdog (through `start_watchdog`).
void handle_tray_icon_event(const std::shared_ptr<tray_menu::Host>& app, const tray_menu::EngineHooks& engine,
                            const platform::IconEvent& event,
                            const std::function<bool(tray_menu::StaleCheck)>& start_watchdog =
                                tray_menu::start_watchdog);

// Close requests hide the window instead; returns whether the close was prevented.
bool handle_window_event(platform::Desktop& desktop, std::string_view label);

void focus_main_window(platform::Desktop& desktop);

void on_second_instance(platform::Desktop& desktop);

}  // namespace quillmat::shell
