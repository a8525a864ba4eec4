/*
 * Fills one AppContext from constants and build-time macros, and tells the application's own pages
 * from other addresses. The development origin is stored before the policy is built from it, and
 * is_app_page later tests that same string, so policy and page check agree on the origin. The
 * context keeps only a pointer to the caller's asset table, which must outlive it.
 */
#include "config/app_context.h"

#include <cstdlib>

#include "config/origins.h"
#include "core/base/version.h"

namespace quillmat::config {

std::filesystem::path app_data_dir() {
    // Beside the program's own data folder, as the platform's per-application folders are.
    const char* home = std::getenv("HOME");
    // An unset or empty HOME gives a relative path, which allow_directory ignores, so the asset
    // scope then starts without a folder.
    const std::filesystem::path base = (home && *home) ? home : ".";
    return base / "Library" / "Application Support" / APP_IDENTIFIER;
}

AppContext build_app_context(const AssetTable& assets) {
    AppContext ctx;
    ctx.identity = Identity{
        .product_name = "Birch Run",
        .main_binary_name = "birch_run",
        .version = std::string(APP_VERSION),
        .identifier = APP_IDENTIFIER,
        .package_name = "Birch Run",
        .package_version = std::string(APP_VERSION),
        .authors = "",
        .description = "",
    };

    WindowConfig& w = ctx.main_window;
    w.label = "main";
    w.title = "Birch Run";
    w.url = "index.html";
    w.width = 1000;
    w.height = 680;
    w.min_width = 860;
    w.min_height = 600;
    w.title_visible = false;
    w.overlay_title_bar = true;

#ifdef BIRCH_DEV_SERVER_ORIGIN
    ctx.dev_server_origin = BIRCH_DEV_SERVER_ORIGIN;
#endif
    ctx.policy = app_content_policy(ctx.dev_server_origin);
    ctx.asset_scope = std::make_shared<AssetScope>();
    ctx.asset_scope->allow_directory(app_data_dir());

    ctx.updater.endpoints = {BIRCH_UPDATE_ENDPOINT};
    ctx.updater.pubkey = BIRCH_UPDATE_PUBKEY;

    ctx.permissions = app_permissions();
    ctx.assets = &assets;
    return ctx;
}

bool is_app_page(const AppContext& ctx, std::string_view uri) {
    // The origin and the slash after it: a longer host or port that begins alike is another site.
    const auto below = [uri](std::string_view origin) {
        return uri.starts_with(origin) && uri.substr(origin.size()).starts_with('/');
    };
    // An empty development origin has to be skipped: every string starts with it, so a uri that
    // merely begins with a slash would pass.
    return below(APP_ORIGIN) || (!ctx.dev_server_origin.empty() && below(ctx.dev_server_origin));
}

}  // namespace quillmat::config
