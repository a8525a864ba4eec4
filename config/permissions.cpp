/*
 * Expands a table of command groups into flat strings and answers permission queries by exact
 * match, so a command missing from the table is refused. app_permissions builds the set and
 * PermissionSet::allows searches it. opener_scope_allows stands apart: it judges an address by its
 * scheme alone and never consults the set, so listing "open_url" does not settle which addresses
 * may be opened.
 */
#include "config/permissions.h"

#include <array>
#include <cctype>
#include <vector>
#include <utility>

namespace quillmat::config {

// All three conditions must hold, and a page that is not local is refused before either set is
// searched. A default-constructed set refuses everything. The sets' std::less<> lets a string_view
// be looked up without building a std::string.
bool PermissionSet::allows(std::string_view window_label, bool local_page,
                           std::string_view command) const {
    return local_page && windows.contains(window_label) && commands.contains(command);
}

PermissionSet app_permissions() {
    using Group = std::pair<std::string_view, std::vector<std::string_view>>;
    const std::vector<Group> groups{
        {"app",
         {"version", "name", "identifier", "bundle_type", "register_listener", "remove_listener",
          "supports_multiple_windows", "shell_version"}},
        {"event", {"listen", "unlisten", "emit", "emit_to"}},
        {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
        {"menu",
         {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
          "create_default", "set_as_app_menu", "set_as_window_menu",
          "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "text", "set_text",
          "is_enabled", "set_enabled", "set_accelerator", "is_checked", "set_checked",
          "set_icon"}},
        {"path",
         {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
          "is_absolute"}},
        {"resources", {"close"}},
        {"tray",
         {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template",
          "set_icon_with_as_template", "set_menu", "set_tooltip", "set_title", "set_visible",
          "set_temp_dir_path", "set_show_menu_on_left_click"}},
        {"webview",
         {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
        {"window",
         {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
          "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
          "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
          "is_visible", "is_enabled", "is_always_on_top", "title", "theme", "current_monitor",
          "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
          "activity_name", "scene_identifier", "internal_toggle_maximize", "close", "hide",
          "minimize", "start_dragging", "toggle_maximize"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"dialog", {"message", "open", "save"}},
        {"process", {"exit", "restart"}},
        {"updater", {"check", "download", "install", "download_and_install"}},
    };
    PermissionSet set;
    set.windows = {"main", "tray-menu"};
    for (const auto& [group, names] : groups) {
        for (auto name : names) {
            // The group prefix keeps equal names apart: "new" under "image" and "tray" becomes
            // "plugin:image|new" and "plugin:tray|new", two separate grants.
            set.commands.insert("plugin:" + std::string(group) + "|" + std::string(name));
        }
    }
    return set;
}

bool opener_scope_allows(std::string_view address) {
    const auto colon = address.find(':');
    // Without a colon, or with one at the very start, there is no scheme to judge, so "example"
    // and ":80" are both refused.
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string scheme;
    for (char c : address.substr(0, colon)) {
        // The cast comes first because std::tolower is undefined for negative char values, which
        // non-ASCII bytes can be.
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    static constexpr std::array<std::string_view, 4> allowed{"mailto", "tel", "http", "https"};
    for (auto s : allowed) {
        // The whole scheme must match, not a prefix: "HTTPS:x" passes as "https", while "httpx:x"
        // and " http:x" fail.
        if (scheme == s) return true;
    }
    return false;
}

}  // namespace quillmat::config
