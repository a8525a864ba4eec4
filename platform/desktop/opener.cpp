/*
 * Hands web addresses and folders to the desktop through xdg-open. Both public calls end in
 * spawn_xdg_open, where success means only that the program started, not that anything opened.
 */
#include "platform/desktop/opener.h"

#include <glib.h>

#include <string>

#include "config/permissions.h"
#include "core/base/glib_error.h"

namespace quillmat::platform {

namespace {

Status spawn_xdg_open(const std::string& target) {
    // The target is one argument of its own, so spaces or quotes in it need no escaping.
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(target.c_str()), nullptr};
    GError* error = nullptr;
    const gboolean ok = g_spawn_async(
        nullptr, argv, nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                 G_SPAWN_STDERR_TO_DEV_NULL),
        nullptr, nullptr, nullptr, &error);
    if (!ok) return Error("failed to start xdg-open", glib_error_text(error));
    return {};
}

}  // namespace

Status open_url(std::string_view address) {
    if (!config::opener_scope_allows(address)) {
        return Error("not allowed to open url " + std::string(address));
    }
    return spawn_xdg_open(std::string(address));
}

Status reveal_item_in_dir(const std::filesystem::path& item) {
    if (!item.is_absolute()) return Error("not an absolute path: " + item.string());
    // A folder is opened itself, anything else through its parent: /home/a/b.txt opens /home/a.
    const auto folder = std::filesystem::is_directory(item) ? item : item.parent_path();
    // A leading "/" keeps the argument from ever reading as an option.
    return spawn_xdg_open(folder.string());
}

}  // namespace quillmat::platform
