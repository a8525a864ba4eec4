// The fixed configuration the desktop shell is built from: identity, the main window, the
// security policy, the asset scope, the updater's settings and the permission set. Built once at
// start-up from constants and the embedded front-end files; only the asset scope changes later.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/asset_scope.h"
#include "config/asset_table.h"
#include "config/content_policy.h"
#include "config/permissions.h"

namespace quillmat::config {

struct Identity {
    std::string product_name;
    std::string main_binary_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string package_version;
    std::string authors;
    std::string description;
};

struct WindowConfig {
    std::string label;
    std::string title;
    std::string url;  // page of the embedded files, e.g. "index.html"
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool title_visible = true;
    bool overlay_title_bar = false;  // the page extends under the title bar and draws its own header
    bool visible = true;
    bool focus = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool shadow = true;
    bool transparent = false;
    bool maximized = false;
    bool fullscreen = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool drag_drop = true;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // base64 of a minisign public-key file
};

struct AppContext {
    Identity identity;
    WindowConfig main_window;
    bool transparent_windows = true;
    ContentPolicy policy;
    bool asset_protocol = true;
    std::shared_ptr<AssetScope> asset_scope;  // shared with the asset handler, which reads it
    UpdaterSettings updater;
    // Debug builds configured for it load the pages from this development server; empty otherwise.
    std::string dev_server_origin;
    PermissionSet permissions;
    const AssetTable* assets = nullptr;
};

inline constexpr const char* APP_IDENTIFIER = "org.birchrun.app";

// The shell's own application-data folder ("$APPDATA"), named after the identifier.
std::filesystem::path app_data_dir();

AppContext build_app_context(const AssetTable& assets);

// Whether `uri` is one of the application's own pages: the embedded files, or in a build that
// loads them from a development server, that server's. The windows stay on these pages and the
// command gate answers these alone.
bool is_app_page(const AppContext& ctx, std::string_view uri);

}  // namespace quillmat::config
