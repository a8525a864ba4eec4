// The windows: creating one around its web view (its frame, icon, title bar and the page it
// loads), keeping its view on the application's own pages, closing, showing and hiding it, and
// its geometry in physical pixels.
#include "config/origins.h"
#include "core/base/logging.h"
#include "platform/desktop/app_icon.h"
#include "platform/desktop/desktop_impl.h"
#include "platform/desktop/opener.h"

namespace quillmat::platform {

namespace {

// The pages come from the embedded files, or in a development build from the development server.
std::string page_address(const config::AppContext& ctx, std::string_view page) {
    std::string url = (ctx.dev_server_origin.empty() ? std::string(config::APP_ORIGIN) : ctx.dev_server_origin) + "/";
    url += page.starts_with('/') ? page.substr(1) : page;
    return url;
}

constexpr const char* OVERLAY_BAR_CLASS = "birch-overlay-bar";

void install_overlay_bar_style() {
    static const bool installed = [] {
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(
            css,
            ".birch-overlay-bar, .birch-overlay-bar.titlebar { min-height: 0; padding: 0; margin: 0; "
            "border: none; background: none; box-shadow: none; }",
            -1, nullptr);
        gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
        return true;
    }();
    (void)installed;
}

void set_window_icon(GtkWindow* window) {
    GList* icons = nullptr;
    for (const int size : {16, 32, 48, 64, 128, 256, 512}) {
        if (GdkPixbuf* pixbuf = icon_pixbuf(size)) icons = g_list_append(icons, pixbuf);
    }
    gtk_window_set_icon_list(window, icons);
    g_list_free_full(icons, g_object_unref);
}

// The views stay on the application's own pages (in a development build, the development
// server's). A link the user follows to anything else goes to the desktop's handler through the
// opener (which admits its four schemes only).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    const auto& ctx = *static_cast<const config::AppContext*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view uri = raw ? raw : "";
    const bool own_page = config::is_app_page(ctx, uri) || uri == "about:blank";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own_page) return FALSE;
    webkit_policy_decision_ignore(decision);
    if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        webkit_navigation_action_is_user_gesture(action) && !config::is_app_page(ctx, uri)) {
        if (auto st = open_url(uri); !st) logging::log(logging::Level::warn, "link not opened: " + st.error().chain());
    }
    return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* target = static_cast<WindowTarget*>(data);
    target->impl->request_close(*target->window);
    return TRUE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->minimized = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    w->maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    return FALSE;
}

Error no_window(std::string_view label) {
    return Error("window `" + std::string(label) + "` not found");
}

double scale_of(const Window& w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w.window)); }

// Where the pointer is on `display`, in its logical pixels; none without a pointer device.
std::optional<GdkPoint> pointer_position(GdkDisplay* display) {
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    GdkPoint at{};
    gdk_device_get_position(pointer, nullptr, &at.x, &at.y);
    return at;
}

MonitorInfo monitor_info(GdkMonitor* monitor) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const double scale = gdk_monitor_get_scale_factor(monitor);
    return MonitorInfo{{area.x * scale, area.y * scale}, {area.width * scale, area.height * scale}, scale};
}

}  // namespace

void Desktop::Impl::start_dragging(Window& w) {
    if (const auto at = pointer_position(gtk_widget_get_display(GTK_WIDGET(w.window)))) {
        gtk_window_begin_move_drag(w.window, 1, at->x, at->y, GDK_CURRENT_TIME);
    }
}

void Desktop::Impl::request_close(Window& w) {
    if (close_handler && close_handler(w.label)) return;
    gtk_widget_hide(GTK_WIDGET(w.window));
}

Status Desktop::create_window(const config::WindowConfig& config) {
    if (impl_->find(config.label)) return Error("a window labelled " + config.label + " exists");
    auto w = std::make_unique<Window>();
    w->label = config.label;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) return Error("cannot create the window " + config.label);
    w->window = GTK_WINDOW(window);
    gtk_window_set_title(w->window, config.title.c_str());
    gtk_window_set_default_size(w->window, config.width, config.height);
    gtk_window_set_resizable(w->window, config.resizable);
    // A window that cannot be resized takes its size from its request, not its default size.
    if (!config.resizable) gtk_widget_set_size_request(window, config.width, config.height);
    set_window_icon(w->window);
    gtk_window_set_decorated(w->window, config.decorations);
    gtk_window_set_deletable(w->window, config.closable);
    gtk_window_set_keep_above(w->window, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(w->window, config.skip_taskbar);
    gtk_window_set_skip_pager_hint(w->window, config.skip_taskbar);
    // "Not focused when created" only: the window must still take the focus when shown later.
    gtk_window_set_focus_on_map(w->window, config.focus);
    if (config.overlay_title_bar && config.decorations) {
        // An empty title bar: the window keeps its frame, shadow and resize edges while the page
        // draws its own header and buttons.
        // Styled to zero height so that no band shows above the page.
        GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_style_context_add_class(gtk_widget_get_style_context(bar), OVERLAY_BAR_CLASS);
        install_overlay_bar_style();
        gtk_widget_show(bar);
        gtk_window_set_titlebar(w->window, bar);
    }
    if (config.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
            gtk_widget_set_visual(window, visual);
        }
        gtk_widget_set_app_paintable(window, TRUE);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "birch", nullptr);
    // Every window is driven, so that a driver can switch to the pop-up in its own window.
    const bool driven = impl_->options.automation;
    // The page scheme sends the pages' policy with each page; a development server sends none, so
    // there the view holds it (with that server admitted), and a page breaking it fails at once.
    const std::string dev_policy = impl_->ctx.dev_server_origin.empty() ? "" : impl_->ctx.policy.render();
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context,
                                           "user-content-manager", content,
                                           "is-controlled-by-automation", driven,
                                           "default-content-security-policy",
                                           dev_policy.empty() ? nullptr : dev_policy.c_str(), nullptr));
    g_object_unref(content);
    // The minimum belongs to the page: the frame around it must not eat into it.
    if (config.min_width > 0 || config.min_height > 0) {
        gtk_widget_set_size_request(GTK_WIDGET(w->view), config.min_width > 0 ? config.min_width : -1,
                                    config.min_height > 0 ? config.min_height : -1);
    }
    // The pages make no use of dropped files; a drop would otherwise navigate the view away.
    gtk_drag_dest_unset(GTK_WIDGET(w->view));
    // The context lives in the desktop, which outlives its views.
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), &impl_->ctx);
    if (config.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w->view, &clear);
    }

    connect_command_gate(*impl_, *w, content);
    g_signal_connect_data(window, "delete-event", G_CALLBACK(on_delete), new WindowTarget{impl_.get(), w.get()},
                          +[](gpointer d, GClosure*) { delete static_cast<WindowTarget*>(d); },
                          G_CONNECT_DEFAULT);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), w.get());

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));
    webkit_web_view_load_uri(w->view, page_address(impl_->ctx, config.url).c_str());
    if (config.maximized) gtk_window_maximize(w->window);
    if (config.fullscreen) gtk_window_fullscreen(w->window);
    if (config.visible) {
        gtk_widget_show(window);
        if (config.focus) gtk_window_present(w->window);
    } else {
        gtk_widget_realize(window);
    }
    impl_->windows.emplace(config.label, std::move(w));
    return {};
}

bool Desktop::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

void Desktop::show(std::string_view label) {
    if (Window* w = impl_->find(label)) gtk_widget_show(GTK_WIDGET(w->window));
}

void Desktop::hide(std::string_view label) {
    if (Window* w = impl_->find(label)) gtk_widget_hide(GTK_WIDGET(w->window));
}

void Desktop::unminimize(std::string_view label) {
    if (Window* w = impl_->find(label)) gtk_window_deiconify(w->window);
}

void Desktop::focus(std::string_view label) {
    if (Window* w = impl_->find(label)) gtk_window_present(w->window);
}

Status Desktop::destroy(std::string_view label) {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return no_window(label);
    std::unique_ptr<Window> w = std::move(it->second);
    impl_->windows.erase(it);
    // The content manager may outlive the view; its handler must not reach the freed window.
    if (w->view) disconnect_command_gate(w->view);
    if (w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
    return {};
}

Result<Size> Desktop::outer_size(std::string_view label) const {
    Window* w = impl_->find(label);
    if (!w) return no_window(label);
    const double scale = scale_of(*w);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
    if (gdk && gtk_widget_get_visible(GTK_WIDGET(w->window))) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        return Size{frame.width * scale, frame.height * scale};
    }
    gint width = 0;
    gint height = 0;
    gtk_window_get_size(w->window, &width, &height);
    return Size{width * scale, height * scale};
}

Result<Point> Desktop::outer_position(std::string_view label) const {
    Window* w = impl_->find(label);
    if (!w) return no_window(label);
    const double scale = scale_of(*w);
    gint x = 0;
    gint y = 0;
    gtk_window_get_position(w->window, &x, &y);
    return Point{x * scale, y * scale};
}

Result<double> Desktop::scale_factor(std::string_view label) const {
    Window* w = impl_->find(label);
    if (!w) return no_window(label);
    return scale_of(*w);
}

Result<std::optional<MonitorInfo>> Desktop::current_monitor(std::string_view label) const {
    Window* w = impl_->find(label);
    if (!w) return no_window(label);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
    if (!gdk) return std::optional<MonitorInfo>();
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
    if (!monitor) return std::optional<MonitorInfo>();
    return std::optional(monitor_info(monitor));
}

Status Desktop::set_position(std::string_view label, Point physical) {
    Window* w = impl_->find(label);
    if (!w) return no_window(label);
    const double scale = scale_of(*w);
    gtk_window_move(w->window, static_cast<gint>(physical.x / scale), static_cast<gint>(physical.y / scale));
    return {};
}

Status Desktop::set_size(std::string_view label, Size logical) {
    Window* w = impl_->find(label);
    if (!w) return no_window(label);
    if (logical.width < 1 || logical.height < 1) return Error("a window needs a positive size");
    const auto width = static_cast<gint>(logical.width);
    const auto height = static_cast<gint>(logical.height);
    // A window that is not resizable keeps its size request, so that moves with it.
    if (!gtk_window_get_resizable(w->window)) gtk_widget_set_size_request(GTK_WIDGET(w->window), width, height);
    gtk_window_resize(w->window, width, height);
    return {};
}

Result<Point> Desktop::cursor_position() const {
    GdkDisplay* display = gdk_display_get_default();
    const auto at = pointer_position(display);
    if (!at) return Error("no pointer device");
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, at->x, at->y);
    const double scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
    return Point{at->x * scale, at->y * scale};
}

}  // namespace quillmat::platform
