// The native folder picker, shown without blocking the main loop.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quillmat::platform {

// `done` runs on the main thread with the chosen folder, or nullopt when the user cancelled.
void pick_folder(GtkWindow* parent, const std::string& title,
                 std::function<void(std::optional<std::filesystem::path>)> done);

}  // namespace quillmat::platform
