// The desktop's life: the GTK side and the one web context every window shares (its data
// folders, its schemes, automation), the main loop, work posted to it from other threads, and
// events and scripts sent into the pages.
#include "platform/desktop/desktop.h"

#include "core/base/run_logged.h"
#include "core/base/version.h"
#include "platform/desktop/desktop_impl.h"

namespace quillmat::platform {

using nlohmann::json;

// The event travels as a script built from JSON text, which also reads as JavaScript: "saved" with
// payload {"n":1} becomes window.__birchEmit&&window.__birchEmit("saved",{"n":1}). Dumping the
// name as JSON quotes and escapes it. The && quietly drops the event on a page that has not
// defined the function.
void Desktop::Impl::emit(std::string_view label, std::string_view event, const json& payload) {
    eval(label, "window.__birchEmit&&window.__birchEmit(" + json(event).dump() + "," +
                    payload.dump() + ")");
}

void Desktop::Impl::eval(std::string_view label, const std::string& script) {
    Window* w = find(label);
    // An unknown label is ignored, so an event for a window already gone does nothing.
    if (!w) return;
    // The -1 makes WebKit read the script up to its NUL. With no callback, the result and any
    // script error go unreported.
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

// The windows go at once; what still runs after the loop must not keep them on screen.
void Desktop::Impl::quit(int code) {
    // Set before the loop is told to stop, since run() returns it once gtk_main ends.
    exit_code = code;
    for (auto& [label, w] : windows) gtk_widget_hide(GTK_WIDGET(w->window));
    gtk_main_quit();
}

Desktop::Desktop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The windows, whose views use the web context, go before this object's reference to it. impl_ is
// freed only after this body, so handlers fired by the destruction still find the state.
Desktop::~Desktop() {
    for (auto& [label, w] : impl_->windows) {
        if (w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
    }
    if (impl_->web_context) g_object_unref(impl_->web_context);
}

Result<std::unique_ptr<Desktop>> Desktop::create(config::AppContext context, DesktopOptions options) {
    if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open a display");
    g_set_prgname(context.identity.main_binary_name.c_str());
    g_set_application_name(context.identity.product_name.c_str());

    auto impl = std::make_unique<Impl>();
    impl->ctx = std::move(context);
    impl->options = options;

    const auto data = config::app_data_dir();
    const std::string base_data = (data / "webview").string();
    const std::string base_cache =
        (std::filesystem::path(g_get_user_cache_dir()) / impl->ctx.identity.identifier).string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", base_data.c_str(), "base-cache-directory", base_cache.c_str(),
        nullptr);
    impl->web_context = webkit_web_context_new_with_website_data_manager(manager);
    // The context holds its own reference to the manager.
    g_object_unref(manager);

    WebKitWebContext* web = impl->web_context;
    // Needs the ctx and web_context filled in above, and comes before any window can load a page
    // through these schemes.
    register_schemes(*impl);

    if (options.automation) {
        webkit_web_context_set_automation_allowed(web, TRUE);
        g_signal_connect(
            web, "automation-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                auto* impl = static_cast<Impl*>(data);
                WebKitApplicationInfo* info = webkit_application_info_new();
                webkit_application_info_set_name(info, impl->ctx.identity.product_name.c_str());
                webkit_application_info_set_version(info, APP_VERSION_MAJOR, APP_VERSION_MINOR, APP_VERSION_PATCH);
                webkit_automation_session_set_application_info(session, info);
                webkit_application_info_unref(info);
                // A driver asking for a view gets the main window's existing one, or null while no
                // window is labelled "main".
                g_signal_connect(session, "create-web-view",
                                 G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                     auto* impl = static_cast<Impl*>(d);
                                     Window* main = impl->find("main");
                                     return main ? main->view : nullptr;
                                 }),
                                 impl);
            }),
            impl.get());
    }
    // The constructor is private, so make_unique cannot call it. Moving the unique_ptr leaves Impl
    // at the same address, which the signal handlers above hold as a raw pointer.
    return std::unique_ptr<Desktop>(new Desktop(std::move(impl)));
}

const config::AppContext& Desktop::context() const { return impl_->ctx; }

void Desktop::emit_all(std::string_view event, const nlohmann::json& payload) {
    for (const auto& [label, _] : impl_->windows) impl_->emit(label, event, payload);
}

void Desktop::emit(std::string_view label, std::string_view event, const nlohmann::json& payload) {
    impl_->emit(label, event, payload);
}

void Desktop::eval(std::string_view label, const std::string& script) { impl_->eval(label, script); }

// Replaces any earlier handler. With an empty one, route() answers non-plugin commands as not
// found.
void Desktop::set_command_handler(std::function<bool(IpcCall&)> handler) {
    impl_->command_handler = std::move(handler);
}

void Desktop::set_close_handler(std::function<bool(std::string_view)> handler) {
    impl_->close_handler = std::move(handler);
}

void Desktop::post(std::function<void()> task) {
    auto* owned = new std::function<void()>(std::move(task));
    // On a thread that already owns the main context, as inside a main-loop callback, the task
    // runs at once, before post returns; from another thread it is queued for the loop. The heap
    // copy outlives the caller's frame, and the last callback deletes it.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            logging::run_logged("main-thread task", *static_cast<std::function<void()>*>(data));
            return G_SOURCE_REMOVE;
        },
        owned, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

int Desktop::run() {
    gtk_main();
    return impl_->exit_code;
}

void Desktop::quit(int code) { impl_->quit(code); }

}  // namespace quillmat::platform
