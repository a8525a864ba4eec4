#include <gtest/gtest.h>

#include "config/app_context.h"
#include "core/base/version.h"
#include "tests/support/temp_dir.h"

using namespace quillmat::config;

TEST(AppContext, MainWindowAndIdentity) {
    const AppContext ctx = build_app_context(embedded_assets());
    EXPECT_EQ(ctx.identity.product_name, "Birch Run");
    EXPECT_EQ(ctx.identity.main_binary_name, "birch_run");
    EXPECT_EQ(ctx.identity.version, quillmat::APP_VERSION);  // the build's one version
    EXPECT_EQ(ctx.identity.package_version, quillmat::APP_VERSION);
    EXPECT_EQ(ctx.identity.identifier.size(), 16u);
    const WindowConfig& w = ctx.main_window;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(std::pair(w.width, w.height), std::pair(1000, 680));
    EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(860, 600));
    EXPECT_FALSE(w.title_visible);
    EXPECT_TRUE(w.overlay_title_bar);
    EXPECT_TRUE(w.decorations && w.resizable && w.visible && w.focus);
    EXPECT_FALSE(w.transparent || w.maximized || w.fullscreen || w.always_on_top);
    EXPECT_EQ(ctx.assets, &embedded_assets());
}

TEST(AppContext, ScopeStartsWithTheApplicationDataFolderOnly) {
    testsupport::TempDir home;
    testsupport::ScopedEnv env("HOME", home.path().c_str());
    const AppContext ctx = build_app_context(embedded_assets());
    EXPECT_TRUE(ctx.asset_scope->allows(app_data_dir() / "cache/a.png"));
    EXPECT_FALSE(ctx.asset_scope->allows(home / "Pictures/a.png"));
    EXPECT_EQ(ctx.asset_scope->roots().size(), 1u);
    EXPECT_NE(app_data_dir(), home / "Library/Application Support/quill_mat");
}

TEST(AppContext, UpdaterSettings) {
    const AppContext ctx = build_app_context(embedded_assets());
    ASSERT_EQ(ctx.updater.endpoints.size(), 1u);
    EXPECT_TRUE(ctx.updater.endpoints[0].starts_with("https://"));
    EXPECT_TRUE(ctx.updater.endpoints[0].ends_with("/updates/birch-run/latest.json"));
    EXPECT_EQ(ctx.updater.pubkey.size(), 152u);
}

TEST(Permissions, ByWindowLabelOriginAndCommand) {
    const PermissionSet p = app_permissions();
    struct Case {
        std::string_view label;
        bool local;
        std::string_view command;
        bool allowed;
    };
    for (const auto& c : std::vector<Case>{
             {"main", true, "plugin:app|version", true},
             {"tray-menu", true, "plugin:window|hide", true},
             {"main", true, "plugin:dialog|open", true},
             {"main", true, "plugin:updater|download_and_install", true},
             {"main", true, "plugin:window|set_title", false},
             {"main", true, "plugin:fs|read_file", false},
             {"main", true, "plugin:Window|hide", false},
             {"main", false, "plugin:app|version", false},
             {"other", true, "plugin:app|version", false},
             {"", true, "plugin:window|close", false},
         }) {
        EXPECT_EQ(p.allows(c.label, c.local, c.command), c.allowed)
            << c.label << " " << c.local << " " << c.command;
    }
    EXPECT_EQ(p.commands.size(), 108u);
}

TEST(Permissions, OpenerScopeAdmitsFourSchemesOnly) {
    struct Case {
        std::string_view address;
        bool allowed;
    };
    for (const auto& c : std::vector<Case>{
             {"https://example.org/a?b", true},
             {"http://localhost:8080", true},
             {"HTTPS://EXAMPLE.ORG", true},
             {"mailto:someone@example.org", true},
             {"tel:+8612345", true},
             {"file:///etc/passwd", false},
             {"javascript:alert(1)", false},
             {"ftp://example.org", false},
             {"smb://host/share", false},
             {"/usr/bin/xterm", false},
             {"--help", false},
             {"", false},
             {":http", false},
             {"httpx://a", false},
         }) {
        EXPECT_EQ(opener_scope_allows(c.address), c.allowed) << c.address;
    }
}

TEST(AppContext, OwnPagesAreTheEmbeddedOnesAndTheDevelopmentServersWhenConfigured) {
    AppContext shipped;
    AppContext dev;
    dev.dev_server_origin = "http://localhost:5173";
    struct Case {
        std::string_view uri;
        bool in_shipped;
        bool in_dev;
    };
    for (const auto& c : std::vector<Case>{
             {"app://localhost/", true, true},
             {"app://localhost/index.html?x#y", true, true},
             {"app://localhost", false, false},
             {"app://localhost.example.org/", false, false},
             {"app://localhostx/index.html", false, false},
             {"http://localhost:5173/", false, true},
             {"http://localhost:5173/src/App.tsx", false, true},
             {"http://localhost:5173", false, false},
             {"http://localhost:51730/", false, false},
             {"http://localhost:5173.example.org/", false, false},
             {"http://localhost:5173@example.org/", false, false},
             {"https://localhost:5173/", false, false},
             {"http://127.0.0.1:5173/", false, false},
             {"http://localhost/", false, false},
             {"about:blank", false, false},
             {"", false, false},
         }) {
        EXPECT_EQ(is_app_page(shipped, c.uri), c.in_shipped) << c.uri;
        EXPECT_EQ(is_app_page(dev, c.uri), c.in_dev) << c.uri;
    }
}
