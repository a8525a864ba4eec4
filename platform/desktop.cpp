/*
 * Runs GTK windows that each hold one WebKit view, and carries calls and events between their
 * pages and the program. A page's message enters at on_script_message, which builds an IpcCall
 * with a reply; route checks where it came from and hands it to plugin or to the program's command
 * handler. Answers go back through Desktop::post, so a worker may give them. Two URI schemes feed
 * the views: embedded pages are answered in place, files from disk after a worker has opened them.
 * All of this shares one Impl, which signal handlers reach by raw pointer, so it must outlive the
 * windows and the web context.
 */
#include "platform/desktop.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <map>

#include "config/asset_response.h"
#include "config/origins.h"
#include "core/base/logging.h"
#include "core/base/version.h"
#include "platform/app_icon.h"
#include "platform/asset_protocol.h"
#include "platform/folder_dialog.h"
#include "platform/opener.h"
#include "platform/semver.h"

namespace quillmat::platform {

namespace {

using nlohmann::json;

// The pages come from the embedded files, or in a development build from the development server.
std::string page_address(const config::AppContext& ctx, std::string_view page) {
    // The slash comes from here and a leading one on `page` is dropped, so "/a.html" and "a.html"
    // give the same address.
    std::string url = (ctx.dev_server_origin.empty() ? std::string(config::APP_ORIGIN) : ctx.dev_server_origin) + "/";
    url += page.starts_with('/') ? page.substr(1) : page;
    return url;
}

// Must match the selector in the style sheet below; that is plain text, so the compiler does not
// notice when the two drift apart.
constexpr const char* OVERLAY_BAR_CLASS = "birch-overlay-bar";

// The provider applies to the whole screen, so one is enough for all windows: the static runs the
// lambda on the first call and later calls do nothing. The class in the selector keeps other
// widgets as they are.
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
        // The screen holds its own reference to the provider, so the style stays after ours is
        // dropped.
        g_object_unref(css);
        return true;
    }();
    (void)installed;
}

void set_window_icon(GtkWindow* window) {
    GList* icons = nullptr;
    for (const int size : {16, 32, 48, 64, 128, 256, 512}) {
        // A size without a picture is left out of the list; the window manager picks the nearest
        // of those it is given.
        if (GdkPixbuf* pixbuf = icon_pixbuf(size)) icons = g_list_append(icons, pixbuf);
    }
    gtk_window_set_icon_list(window, icons);
    // GTK took its own references to the pictures, so both the list and the references made here
    // are released.
    g_list_free_full(icons, g_object_unref);
}

// The slash belongs to the prefix: without it a longer host name that merely begins with the same
// text would match too.
bool is_app_page(std::string_view uri) { return uri.starts_with(std::string(config::APP_ORIGIN) + "/"); }

// The views stay on the application's own pages. A link the user follows to anything else
// goes to the desktop's handler through the opener (which admits its four schemes only).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    // A response decision is not a navigation decision, so the cast below would not hold for it.
    // FALSE leaves the choice to WebKit's default.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view uri = raw ? raw : "";
    // The type is tested along with the address, so a request for a new window is ignored below
    // even when it names an application page.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_app_page(uri) || uri == "about:blank")) {
        return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    // Both conditions matter: a redirect or a navigation begun by script is dropped without
    // launching anything on the desktop.
    if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        webkit_navigation_action_is_user_gesture(action) && !is_app_page(uri)) {
        if (auto st = open_url(uri); !st) logging::log(logging::Level::warn, "link not opened: " + st.error().chain());
    }
    return TRUE;
}

// Carries one file request to the worker and its outcome back. Everything is held by value or
// shared ownership, so the worker needs nothing from Impl. `opened` starts as an error, written by
// the worker and read once the task has finished.
struct AssetJob {
    std::filesystem::path file;
    std::shared_ptr<const config::AssetScope> scope;
    Result<AssetFile> opened = Error("not opened");
};

// The request does not take over the error, so it is freed here after use.
void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& text) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void finish_bytes(WebKitURISchemeRequest* request, std::string body, const std::string& mime,
                  const std::optional<std::string>& policy) {
    // The stream is read after this function has returned, so the body moves to the heap and the
    // GBytes points into it without another copy. The free function deletes the string when the
    // last reference to the bytes goes.
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    if (policy) {
        // Setting the headers hands them to the response, which is why there is no matching
        // release below.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request and the stream hold their own references by now; these three release the ones
    // created here.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

// The widgets belong to GTK and are destroyed through destroy() or ~Desktop, not by this struct.
// It lives on the heap because signal handlers keep its address while its owner moves into the
// map.
struct Window {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    // Kept up to date by on_window_state, since GtkWindow in GTK 3 has a getter for maximized but
    // none for minimized.
    bool minimized = false;
    bool maximized = false;
};

// The state behind Desktop. The web context and the signal handlers hold its plain address: the
// unique_ptr around it may move, the object itself must not.
struct Desktop::Impl {
    config::AppContext ctx;
    DesktopOptions options;
    WebKitWebContext* web_context = nullptr;
    // Keyed by label. The transparent comparison lets find() look up a string_view without
    // building a string first.
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
    // Returns false for a command it does not know, which route turns into a "not found" error.
    std::function<bool(IpcCall&)> command_handler;
    // Returns true when it has dealt with the close itself; on false the window is hidden.
    std::function<bool(std::string_view)> close_handler;
    int exit_code = 0;

    Window* find(std::string_view label) const {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }

    void serve_page(WebKitURISchemeRequest* request) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        // A request without a path is treated as one for the root page.
        auto response = config::serve_asset(*ctx.assets, ctx.policy, path ? path : "/");
        if (!response) {
            finish_error(request, G_IO_ERROR_NOT_FOUND, std::string("not found: ") + (path ? path : ""));
            return;
        }
        finish_bytes(request, std::move(response->body), response->mime, response->policy);
    }

    void serve_asset_file(WebKitURISchemeRequest* request) {
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        const auto file = asset_path_from_uri(uri ? uri : "");
        // With no scope configured no file is served at all. This refusal, like the one for an
        // address that does not decode, comes before any access to the disk.
        if (!file || !ctx.asset_scope) {
            finish_error(request, G_IO_ERROR_PERMISSION_DENIED,
                         std::string("asset not allowed by the scope: ") + (uri ? uri : ""));
            return;
        }
        // The scope check, opening and the first read happen on a worker; the body is then read
        // by WebKit through GLib's threads, so a slow disk or a huge file never stalls the windows.
        GTask* task = g_task_new(nullptr, nullptr, on_asset_opened, g_object_ref(request));
        // The task owns the job and deletes it when it is itself released, which is after
        // on_asset_opened has read the outcome.
        g_task_set_task_data(task, new AssetJob{*file, ctx.asset_scope},
                             [](gpointer d) { delete static_cast<AssetJob*>(d); });
        // Runs on a GLib worker thread, so it may touch nothing but the job: the request and the
        // windows belong to the main thread. The outcome travels in the job rather than as the
        // task's return value.
        g_task_run_in_thread(task, [](GTask*, gpointer, gpointer data, GCancellable*) {
            auto* job = static_cast<AssetJob*>(data);
            job->opened = open_asset_file(job->file, *job->scope);
        });
        // The running task keeps itself alive until its callback is done, so our reference can go
        // now.
        g_object_unref(task);
    }

    // Runs back on the main loop once the worker has ended, and finishes the request one way or
    // the other. `data` is the request with the reference taken when the task was created.
    static void on_asset_opened(GObject*, GAsyncResult* result, gpointer data) {
        auto* request = static_cast<WebKitURISchemeRequest*>(data);
        auto* job = static_cast<AssetJob*>(g_task_get_task_data(G_TASK(result)));
        if (!job->opened) {
            finish_error(request, G_IO_ERROR_NOT_FOUND, job->opened.error().chain());
        } else {
            AssetFile& asset = *job->opened;
            // The descriptor changes owner here: release() gives it up and TRUE makes the stream
            // close it, so it is closed exactly once.
            GInputStream* stream = g_unix_input_stream_new(asset.fd.release(), TRUE);
            WebKitURISchemeResponse* response =
                webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.size));
            webkit_uri_scheme_response_set_content_type(response, asset.mime.c_str());
            webkit_uri_scheme_response_set_status(response, 200, "OK");
            webkit_uri_scheme_request_finish_with_response(request, response);
            g_object_unref(response);
            g_object_unref(stream);
        }
        // Balances the reference taken for the task, on the error path as well as on success.
        g_object_unref(request);
    }

    // Looks at the address the view shows at the moment of the call, not the one it was created
    // with. A view that has no address yet does not count as local.
    bool is_local_page(WebKitWebView* view) const {
        const char* uri = webkit_web_view_get_uri(view);
        if (!uri) return false;
        const std::string_view address(uri);
        // The emptiness test is needed because an empty origin would leave "/" as the whole
        // prefix.
        return address.starts_with(std::string(config::APP_ORIGIN) + "/") ||
               (!ctx.dev_server_origin.empty() && address.starts_with(ctx.dev_server_origin + "/"));
    }

    // Decides who answers a call. The page check comes first and covers every command; the
    // permission list is then asked for "plugin:" commands, while the program's own go straight to
    // its handler.
    void route(Window& w, IpcCall& call) {
        if (!is_local_page(w.view)) {
            call.reply.reject("commands are accepted from the application's own pages only");
            return;
        }
        if (call.command.starts_with("plugin:") && !ctx.permissions.allows(w.label, true, call.command)) {
            call.reply.reject(call.command + " not allowed on window \"" + w.label + "\"");
            return;
        }
        // This runs inside a GLib callback: an exception must become the call's error.
        const Reply reply = call.reply;
        // The reply was copied beforehand because the handler gets the call by reference and may
        // have moved its reply away before throwing. With the copy the page still gets an answer.
        try {
            if (call.command.starts_with("plugin:")) plugin(w, call);
            else if (!command_handler || !command_handler(call)) {
                call.reply.reject("command " + call.command + " not found");
            }
        } catch (const std::exception& e) {
            logging::log(logging::Level::error, call.command + " failed: " + e.what());
            reply.reject(call.command + " failed: " + e.what());
        } catch (...) {
            logging::log(logging::Level::error, call.command + " failed");
            reply.reject(call.command + " failed");
        }
    }

    // Answers the built-in commands. Each branch that matches replies and returns, so order
    // matters where two could match, and a name that matches nothing reaches the rejection at the
    // end.
    void plugin(Window& w, IpcCall& call) {
        // Drops the 7 characters of "plugin:", so "plugin:window|close" becomes "window|close".
        // The view points into call.command, which must stay unchanged while `name` is in use.
        const std::string_view name = std::string_view(call.command).substr(7);
        const Reply& reply = call.reply;
        // A missing argument and one that is not a string look the same to the caller: both give
        // nullopt.
        const auto text_arg = [&](const char* key) -> std::optional<std::string> {
            if (call.args.is_object() && call.args.contains(key) && call.args[key].is_string()) {
                return call.args[key].get<std::string>();
            }
            return std::nullopt;
        };

        // The program registers these itself: they need its engine and its install.
        if ((name.starts_with("updater|") || name == "process|restart") && command_handler &&
            command_handler(call)) {
            return;
        }

        if (name == "app|version") return reply.resolve(ctx.identity.version);
        if (name == "app|name") return reply.resolve(ctx.identity.product_name);
        if (name == "app|identifier") return reply.resolve(ctx.identity.identifier);
        if (name == "app|supports_multiple_windows") return reply.resolve(true);
        if (name == "app|shell_version") {
            return reply.resolve(std::to_string(webkit_get_major_version()) + "." +
                                 std::to_string(webkit_get_minor_version()) + "." +
                                 std::to_string(webkit_get_micro_version()));
        }
        // There is no list of listeners on this side. Events are sent to a window's page by label,
        // and the page's own __birchEmit receives them, so both calls just succeed.
        if (name == "event|listen" || name == "event|unlisten") return reply.resolve(nullptr);
        if (name == "event|emit" || name == "event|emit_to") {
            const auto event = text_arg("event");
            if (!event) return reply.reject("missing event name");
            // text_arg has already found a string in args, so args is an object here; value()
            // would throw on anything else. A missing payload is sent as null.
            const json payload = call.args.value("payload", json());
            if (name == "event|emit_to") {
                if (auto target = text_arg("target")) emit(*target, *event, payload);
            } else {
                for (const auto& [label, _] : windows) emit(label, *event, payload);
            }
            return reply.resolve(nullptr);
        }

        if (name == "window|minimize") {
            gtk_window_iconify(w.window);
            return reply.resolve(nullptr);
        }
        if (name == "window|toggle_maximize" || name == "window|internal_toggle_maximize") {
            if (gtk_window_is_maximized(w.window)) gtk_window_unmaximize(w.window);
            else gtk_window_maximize(w.window);
            return reply.resolve(nullptr);
        }
        // Takes the same way as the window frame's close button, so the close handler gets its say
        // here too.
        if (name == "window|close") {
            request_close(w);
            return reply.resolve(nullptr);
        }
        if (name == "window|hide") {
            gtk_widget_hide(GTK_WIDGET(w.window));
            return reply.resolve(nullptr);
        }
        if (name == "window|start_dragging") {
            start_dragging(w);
            return reply.resolve(nullptr);
        }
        if (name == "window|is_maximized") return reply.resolve(bool(gtk_window_is_maximized(w.window)));
        if (name == "window|is_minimized") return reply.resolve(w.minimized);
        if (name == "window|is_visible") return reply.resolve(bool(gtk_widget_get_visible(GTK_WIDGET(w.window))));
        if (name == "window|is_focused") return reply.resolve(bool(gtk_window_is_active(w.window)));
        if (name == "window|title") {
            const char* t = gtk_window_get_title(w.window);
            return reply.resolve(t ? t : "");
        }

        if (name == "opener|open_url") {
            const auto url = text_arg("url");
            if (!url) return reply.reject("missing url");
            auto st = open_url(*url);
            return st ? reply.resolve(nullptr) : reply.reject(st.error().chain());
        }
        if (name == "opener|reveal_item_in_dir") {
            const auto path = text_arg("path");
            if (!path) return reply.reject("missing path");
            auto st = reveal_item_in_dir(*path);
            return st ? reply.resolve(nullptr) : reply.reject(st.error().chain());
        }
        if (name == "dialog|open") {
            // Arguments that are not an object give end(), the same as a missing key, so the tests
            // below treat both cases alike.
            const auto directory = call.args.is_object() ? call.args.find("directory") : call.args.end();
            // A value of the wrong type gets its own message. Null is let through here and then
            // refused below like a missing or false value.
            if (directory != call.args.end() && !directory->is_boolean() && !directory->is_null()) {
                return reply.reject("invalid args `directory` for command `dialog|open`: expected a boolean");
            }
            if (directory == call.args.end() || !directory->is_boolean() || !directory->get<bool>()) {
                return reply.reject("only folders can be picked");
            }
            const std::string title = text_arg("title").value_or("");
            // The choice may arrive after this function has returned and the call is gone, so the
            // callback captures its own copy of the reply. Choosing nothing is answered with null,
            // not with an error.
            pick_folder(w.window, title, [reply](std::optional<std::filesystem::path> chosen) {
                reply.resolve(chosen ? json(chosen->string()) : json(nullptr));
            });
            return;
        }
        if (name == "process|exit") {
            const auto given = call.args.is_object() ? call.args.find("code") : call.args.end();
            int code = 0;
            // A missing or null code means 0. The range is tested on 64 bits before narrowing, so
            // 2147483648 is refused instead of wrapping round to a negative exit code.
            if (given != call.args.end() && !given->is_null()) {
                if (!given->is_number_integer() || given->get<std::int64_t>() < INT32_MIN ||
                    given->get<std::int64_t>() > INT32_MAX) {
                    return reply.reject("invalid args `code` for command `process|exit`: expected i32");
                }
                code = static_cast<int>(given->get<std::int64_t>());
            }
            // The answer goes out before the loop is told to end, since afterwards nothing would
            // be left to deliver it.
            reply.resolve(nullptr);
            return quit(code);
        }
        // Reached when the program's handler, which was offered this command above, is not set or
        // returned false.
        if (name == "process|restart") {
            reply.resolve(nullptr);
            return restart();
        }
        if (name.starts_with("updater|")) return reply.reject("the updater is not available in this build");
        reply.reject(call.command + " is not available on this platform");
    }

    void start_dragging(Window& w) {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        // Without a pointer there is nothing for the window to follow, so the request is dropped
        // quietly.
        if (!pointer) return;
        gint x = 0;
        gint y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // The page's message carries no GDK event, so the button is given as the primary one, the
        // position comes from the device just now and the time is the current one.
        gtk_window_begin_move_drag(w.window, 1, x, y, GDK_CURRENT_TIME);
    }

    // Hiding rather than destroying keeps the page and its state, and show() brings the same
    // window back.
    void request_close(Window& w) {
        if (close_handler && close_handler(w.label)) return;
        gtk_widget_hide(GTK_WIDGET(w.window));
    }

    // Replaces this process with a fresh run of the same executable and arguments. It returns only
    // when that did not work, and the program then carries on as before.
    void restart() {
        // Descriptors are close-on-exec, so the new image starts clean and takes over the
        // single-instance socket that this one leaves behind.
        std::string exe(4096, '\0');
        // readlink writes no terminating NUL but returns the length, to which the string is cut
        // below.
        const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
        if (n <= 0) return;
        exe.resize(static_cast<std::size_t>(n));
        gchar** argv = nullptr;
        gchar* cmdline = nullptr;
        gsize len = 0;
        if (g_file_get_contents("/proc/self/cmdline", &cmdline, &len, nullptr)) {
            std::vector<char*> args;
            // The arguments lie one after another, each ended by a NUL. For "app\0--x\0" the
            // length is 8: i goes 0, 4, 8 and yields "app" and "--x".
            for (gsize i = 0; i < len; i += strlen(cmdline + i) + 1) args.push_back(cmdline + i);
            args.push_back(nullptr);
            // The collected pointers lead into cmdline, so the strings are copied before it is
            // freed.
            argv = g_strdupv(args.data());
            g_free(cmdline);
        }
        // execv runs no destructors or exit handlers, so log text still in memory would be lost.
        logging::flush();
        execv(exe.c_str(), argv);
        // A successful execv does not return, so arriving here already means failure.
        logging::log(logging::Level::error, "restart failed: cannot execute " + exe);
        g_strfreev(argv);
    }

    // Event name and payload are written as JSON, which makes them valid script literals whatever
    // quotes they contain: "tick" with {"n":1} calls __birchEmit("tick",{"n":1}). The leading test
    // makes the event vanish without a script error on a page that has not defined the function.
    void emit(std::string_view label, std::string_view event, const json& payload) {
        eval(label, "window.__birchEmit&&window.__birchEmit(" + json(event).dump() + "," +
                        payload.dump() + ")");
    }

    void eval(std::string_view label, const std::string& script) {
        // A label without a window is ignored. The script's result and its errors are not
        // collected either, as no callback is given.
        Window* w = find(label);
        if (!w) return;
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }

    // The windows go at once; what still runs after the loop must not keep them on screen.
    void quit(int code) {
        // Read by run() once the main loop has returned.
        exit_code = code;
        for (auto& [label, w] : windows) gtk_widget_hide(GTK_WIDGET(w->window));
        gtk_main_quit();
    }
};

namespace {

// WebKit takes a plain function and a pointer, so this and on_asset_request turn the pointer
// registered in create() back into the Impl.
void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<Desktop::Impl*>(data)->serve_page(request);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<Desktop::Impl*>(data)->serve_asset_file(request);
}

// What a signal handler needs to find its way back. It owns neither object; each connection has
// its own instance, deleted when the handler is disconnected.
struct MessageTarget {
    Desktop::Impl* impl;
    Window* window;
};

// Wraps WebKit's reply object so that it can be answered later and from any thread. The references
// taken here keep both objects alive until then and are dropped in the posted task, so the
// callback may run at most once.
Reply reply_through(WebKitScriptMessageReply* message_reply, JSCContext* js) {
    webkit_script_message_reply_ref(message_reply);
    g_object_ref(js);
    return Reply([message_reply, js](bool ok, std::string payload) {
        // WebKit and JavaScriptCore objects may be used on the main thread only, while the answer
        // can come from a worker.
        Desktop::post([message_reply, js, ok, payload = std::move(payload)] {
            if (ok) {
                // The reply travels as JSON text and the page parses it: handing over a parsed
                // object lets the transport reorder its keys, and some replies' order is part of them.
                JSCValue* value = jsc_value_new_string(js, payload.c_str());
                webkit_script_message_reply_return_value(message_reply, value);
                g_object_unref(value);
            } else {
                // Errors travel as JSON text too: handed over as a C string they would end at
                // the first NUL of a message that quotes its input.
                const std::string text =
                    nlohmann::json(payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                // Bytes that are not valid UTF-8 have been replaced in the dump; the default
                // handling would throw and leave the page waiting for its answer.
                webkit_script_message_reply_return_error_message(message_reply, text.c_str());
            }
            webkit_script_message_reply_unref(message_reply);
            g_object_unref(js);
        });
    });
}

// Turns a page's message of the form {cmd, args} into an IpcCall. TRUE tells WebKit that the
// message is taken care of, even if the reply follows later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* message_reply, gpointer data) {
    auto* target = static_cast<MessageTarget*>(data);
    IpcCall call;
    call.window_label = target->window->label;
    call.reply = reply_through(message_reply, jsc_value_get_context(message));

    if (jsc_value_is_object(message)) {
        JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
        // Any other type leaves the command empty, and the check further down rejects it, as it
        // does a message that is no object at all.
        if (jsc_value_is_string(cmd)) {
            gchar* s = jsc_value_to_string(cmd);
            call.command = s;
            g_free(s);
        }
        g_object_unref(cmd);
        JSCValue* args = jsc_value_object_get_property(message, "args");
        // Binary arguments are just flagged; their contents are not copied into the call.
        if (jsc_value_is_array_buffer(args) || jsc_value_is_typed_array(args)) {
            call.bytes_payload = true;
        } else if (!jsc_value_is_undefined(args) && !jsc_value_is_null(args)) {
            gchar* text = jsc_value_to_json(args, 0);
            // Parsing without exceptions gives a discarded value on bad text, which becomes an
            // empty object below. A value that has no JSON form counts as null.
            call.args = nlohmann::json::parse(text ? text : "null", nullptr, false);
            g_free(text);
            if (call.args.is_discarded()) call.args = nlohmann::json::object();
        }
        g_object_unref(args);
    }
    if (call.command.empty()) {
        call.reply.reject("a command message needs a command name");
        return TRUE;
    }
    target->impl->route(*target->window, call);
    return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* target = static_cast<MessageTarget*>(data);
    target->impl->request_close(*target->window);
    // TRUE stops GTK's default handling, which would destroy the window while the map still holds
    // it.
    return TRUE;
}

// The event carries the complete new state, not just what changed, so both flags can be set from
// it directly.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->minimized = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    w->maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    return FALSE;
}

}  // namespace

Desktop::Desktop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The windows are destroyed before the context their views use, and while Impl is still whole,
// because signals raised on the way may still reach it.
Desktop::~Desktop() {
    for (auto& [label, w] : impl_->windows) {
        if (w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
    }
    if (impl_->web_context) g_object_unref(impl_->web_context);
}

// Sets up everything that windows share, and must come before create_window. The raw Impl pointers
// registered here stay good because Desktop takes over the same heap object at the end.
Result<std::unique_ptr<Desktop>> Desktop::create(config::AppContext context, DesktopOptions options) {
    // The checking variant reports a missing display; plain gtk_init would end the process.
    if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open a display");
    g_set_prgname(context.identity.main_binary_name.c_str());
    g_set_application_name(context.identity.product_name.c_str());

    auto impl = std::make_unique<Impl>();
    impl->ctx = std::move(context);
    impl->options = options;

    const auto data = config::app_data_dir();
    // What pages store lives in the application's data directory, the cache apart from it under
    // the user's cache directory, where it can be cleared without losing data.
    const std::string base_data = (data / "webview").string();
    const std::string base_cache =
        (std::filesystem::path(g_get_user_cache_dir()) / impl->ctx.identity.identifier).string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", base_data.c_str(), "base-cache-directory", base_cache.c_str(),
        nullptr);
    impl->web_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);

    WebKitWebContext* web = impl->web_context;
    // Schemes are registered before any view exists, so the first page load already finds its
    // handler.
    webkit_web_context_register_uri_scheme(web, std::string(config::APP_SCHEME).c_str(),
                                           on_page_request, impl.get(), nullptr);
    if (impl->ctx.asset_protocol) {
        webkit_web_context_register_uri_scheme(web, std::string(config::ASSET_SCHEME).c_str(),
                                               on_asset_request, impl.get(), nullptr);
    }
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    // Secure makes pages of these schemes count as a secure context and keeps their content from
    // being blocked as mixed; CORS-enabled lets pages make cross-origin requests to them.
    for (auto scheme : {config::APP_SCHEME, config::ASSET_SCHEME}) {
        const std::string s(scheme);
        webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
    }

    if (options.automation) {
        webkit_web_context_set_automation_allowed(web, TRUE);
        g_signal_connect(
            web, "automation-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                auto* impl = static_cast<Impl*>(data);
                WebKitApplicationInfo* info = webkit_application_info_new();
                webkit_application_info_set_name(info, impl->ctx.identity.product_name.c_str());
                // If the version text does not parse, the session is described by its name alone.
                if (auto v = parse_semver(APP_VERSION)) {
                    webkit_application_info_set_version(info, v->major, v->minor, v->patch);
                }
                webkit_automation_session_set_application_info(session, info);
                webkit_application_info_unref(info);
                g_signal_connect(session, "create-web-view",
                                 G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                     auto* impl = static_cast<Impl*>(d);
                                     // The driver is given the main window's existing view instead
                                     // of a new one. WebKit accepts it because create_window marks
                                     // views as controlled by automation under the same option.
                                     Window* main = impl->find("main");
                                     return main ? main->view : nullptr;
                                 }),
                                 impl);
            }),
            impl.get());
    }
    return std::unique_ptr<Desktop>(new Desktop(std::move(impl)));
}

const config::AppContext& Desktop::context() const { return impl_->ctx; }

// Builds the window, its view and their handlers, then loads the page and files the window under
// its label. A label already in use is refused before any widget is made.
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
        // The visual has to be chosen before the window is realized. On a screen without an alpha
        // channel the default visual stays.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
            gtk_widget_set_visual(window, visual);
        }
        gtk_widget_set_app_paintable(window, TRUE);
    }

    // The handler name registered here must equal the detail after "::" in the signal connected
    // below, or messages from the page would reach nobody.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "birch", nullptr);
    // Every window is driven, so that a driver can switch to the pop-up in its own window.
    const bool driven = impl_->options.automation;
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context,
                                           "user-content-manager", content,
                                           "is-controlled-by-automation", driven, nullptr));
    // The view keeps the content manager alive from here on; the local pointer is still used below
    // to connect the signal.
    g_object_unref(content);
    // The minimum belongs to the page: the frame around it must not eat into it.
    if (config.min_width > 0 || config.min_height > 0) {
        // -1 leaves a direction without a minimum: 300 and 0 become a request of 300 by -1.
        gtk_widget_set_size_request(GTK_WIDGET(w->view), config.min_width > 0 ? config.min_width : -1,
                                    config.min_height > 0 ? config.min_height : -1);
    }
    // The pages make no use of dropped files; a drop would otherwise navigate the view away.
    gtk_drag_dest_unset(GTK_WIDGET(w->view));
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    // The view paints a background of its own, so a transparent window also needs a transparent
    // view.
    if (config.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w->view, &clear);
    }

    // Both pointers stay valid after the window moves into the map, as just the unique_ptr moves.
    auto* target = new MessageTarget{impl_.get(), w.get()};
    g_signal_connect_data(content, "script-message-with-reply-received::birch",
                          G_CALLBACK(on_script_message), target,
                          +[](gpointer d, GClosure*) { delete static_cast<MessageTarget*>(d); },
                          G_CONNECT_DEFAULT);
    // A second instance instead of sharing the first: each closure deletes its own, and a shared
    // one would be deleted twice.
    auto* close_target = new MessageTarget{impl_.get(), w.get()};
    g_signal_connect_data(window, "delete-event", G_CALLBACK(on_delete), close_target,
                          +[](gpointer d, GClosure*) { delete static_cast<MessageTarget*>(d); },
                          G_CONNECT_DEFAULT);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), w.get());

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));
    // Loading comes after the handlers are connected, so the policy check and the message handler
    // already see the first page.
    webkit_web_view_load_uri(w->view, page_address(impl_->ctx, config.url).c_str());
    if (config.maximized) gtk_window_maximize(w->window);
    if (config.fullscreen) gtk_window_fullscreen(w->window);
    if (config.visible) {
        gtk_widget_show(window);
        if (config.focus) gtk_window_present(w->window);
    } else {
        // A hidden window still gets its native window this way; without one current_monitor would
        // have no monitor to report.
        gtk_widget_realize(window);
    }
    // From here on find() sees the window. The page's messages come through the main loop, so none
    // is handled before this point.
    impl_->windows.emplace(config.label, std::move(w));
    return {};
}

bool Desktop::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

// Here and in hide, unminimize and focus an unknown label means nothing to do; the queries and
// setters further down report it as an error.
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

namespace {

Error no_window(std::string_view label) {
    return Error("window `" + std::string(label) + "` not found");
}

// GTK measures in logical units. Multiplying by this factor gives the physical pixels that
// positions and outer sizes are reported in.
double scale_of(const Window& w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w.window)); }

MonitorInfo monitor_info(GdkMonitor* monitor) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const double scale = gdk_monitor_get_scale_factor(monitor);
    // A monitor of 1920 by 1080 logical units at scale 2 is reported as 3840 by 2160, its origin
    // scaled the same way.
    return MonitorInfo{{area.x * scale, area.y * scale}, {area.width * scale, area.height * scale}, scale};
}

}  // namespace

Status Desktop::destroy(std::string_view label) {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return no_window(label);
    // Out of the map first, so nothing run by the destruction can find the label any more. The
    // struct itself lives until this function returns, because on_window_state may still write to
    // it while the widget goes.
    std::unique_ptr<Window> w = std::move(it->second);
    impl_->windows.erase(it);
    // The content manager may outlive the view; its handler must not reach the freed window.
    if (w->view) {
        g_signal_handlers_disconnect_matched(webkit_web_view_get_user_content_manager(w->view),
                                             G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(on_script_message), nullptr);
    }
    if (w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
    return {};
}

Result<Size> Desktop::outer_size(std::string_view label) const {
    Window* w = impl_->find(label);
    if (!w) return no_window(label);
    const double scale = scale_of(*w);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
    // A visible window is measured with its frame. A hidden one has no frame on screen to measure,
    // so its own size is used; 400 by 300 at scale 2 gives 800 by 600.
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

// An unknown label is an error, whereas a known window that has no native window or lies on no
// monitor gives an empty optional.
Result<std::optional<MonitorInfo>> Desktop::current_monitor(std::string_view label) const {
    Window* w = impl_->find(label);
    if (!w) return no_window(label);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
    if (!gdk) return std::optional<MonitorInfo>();
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
    if (!monitor) return std::optional<MonitorInfo>();
    return std::optional(monitor_info(monitor));
}

// The counterpart of outer_position: physical pixels come in and are divided back to logical
// units. The cast drops the fraction, so 301 at scale 2 moves to 150.
Status Desktop::set_position(std::string_view label, Point physical) {
    Window* w = impl_->find(label);
    if (!w) return no_window(label);
    const double scale = scale_of(*w);
    gtk_window_move(w->window, static_cast<gint>(physical.x / scale), static_cast<gint>(physical.y / scale));
    return {};
}

// Takes logical units, unlike set_position, so no scale is applied.
Status Desktop::set_size(std::string_view label, Size logical) {
    Window* w = impl_->find(label);
    if (!w) return no_window(label);
    // Tested before the cast, which would turn 0.5 into 0, a size gtk_window_resize does not
    // accept.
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
    // Each step passes a null on, so a missing display, seat or pointer ends in the one error
    // below.
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return Error("no pointer device");
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    // Scaled by the monitor under the pointer, or by 1 when there is none, to give physical pixels
    // like outer_position.
    const double scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
    return Point{x * scale, y * scale};
}

void Desktop::emit_all(std::string_view event, const nlohmann::json& payload) {
    for (const auto& [label, _] : impl_->windows) impl_->emit(label, event, payload);
}

void Desktop::emit(std::string_view label, std::string_view event, const nlohmann::json& payload) {
    impl_->emit(label, event, payload);
}

void Desktop::eval(std::string_view label, const std::string& script) { impl_->eval(label, script); }

// Until a handler is set, commands without the "plugin:" prefix are rejected.
void Desktop::set_command_handler(std::function<bool(IpcCall&)> handler) {
    impl_->command_handler = std::move(handler);
}

void Desktop::set_close_handler(std::function<bool(std::string_view)> handler) {
    impl_->close_handler = std::move(handler);
}

// Runs the task on the main loop's thread. Called on that thread while the loop is running, it
// runs the task at once, before post returns; from another thread the task is queued, so the
// caller must not rely on it having finished.
void Desktop::post(std::function<void()> task) {
    // The task must outlive this call when it is queued; the notify function at the end deletes it
    // after it has run.
    auto* owned = new std::function<void()>(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            // An exception must not unwind through GLib's C frames, so it ends here as a log
            // entry.
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (const std::exception& e) {
                logging::log(logging::Level::error, std::string("main-thread task failed: ") + e.what());
            } catch (...) {
                logging::log(logging::Level::error, "main-thread task failed");
            }
            // Removing the source makes the task run once and triggers the deletion.
            return G_SOURCE_REMOVE;
        },
        owned, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Blocks until quit() ends the loop, then returns the code given there.
int Desktop::run() {
    gtk_main();
    return impl_->exit_code;
}

void Desktop::quit(int code) { impl_->quit(code); }

}  // namespace quillmat::platform
