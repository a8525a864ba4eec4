// The command gate: every message a page posts arrives here, is checked (the application's own
// pages only, plugin commands by the window's permissions), then handled by the plugin commands
// below or handed to the program's command handler; the reply goes back through the view's
// message channel on the main thread.
#include "core/base/logging.h"
#include "platform/desktop/desktop_impl.h"
#include "platform/desktop/folder_dialog.h"
#include "platform/desktop/opener.h"

namespace quillmat::platform {

using nlohmann::json;

namespace {

bool is_local_page(const config::AppContext& ctx, WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && config::is_app_page(ctx, uri);
}

// A reply as long as a piece or longer does not travel as one script string: making that string
// costs about three times the text at once, all while the text is held. The gate keeps the text
// and answers with a handle; the page then asks for the pieces through this same channel, and
// each becomes a script string only when asked for and is let go once sent. (Served from the page scheme
// instead, the text would leave in WebKit's 8 KiB reads, a main-loop turn and a message to the
// page for each, which made a long reply several times slower than one string.)
JSCValue* reply_value(Desktop::Impl& impl, const std::string& window, JSCContext* js, std::string text) {
    auto handle = text.size() >= impl.long_replies.piece_bytes()
                      ? impl.long_replies.keep(std::move(text), window)
                      : std::nullopt;
    if (!handle) return jsc_value_new_string(js, text.c_str());
    JSCValue* value = jsc_value_new_object(js, nullptr, nullptr);
    JSCValue* token = jsc_value_new_string(js, handle->token.c_str());
    JSCValue* pieces = jsc_value_new_number(js, static_cast<double>(handle->pieces));
    jsc_value_object_set_property(value, "longReply", token);
    jsc_value_object_set_property(value, "pieces", pieces);
    g_object_unref(pieces);
    g_object_unref(token);
    return value;
}

Reply reply_through(Desktop::Impl& impl, std::string window, WebKitScriptMessageReply* message_reply,
                    JSCContext* js) {
    webkit_script_message_reply_ref(message_reply);
    g_object_ref(js);
    return Reply([&impl, window = std::move(window), message_reply, js](bool ok, std::string payload) {
        Desktop::post([&impl, window, message_reply, js, ok, payload = std::move(payload)]() mutable {
            if (ok) {
                // The reply travels as JSON text and the page parses it: handing over a parsed
                // object lets the transport reorder its keys, and some replies' order is part of them.
                JSCValue* value = reply_value(impl, window, js, std::move(payload));
                webkit_script_message_reply_return_value(message_reply, value);
                g_object_unref(value);
            } else {
                // Errors travel as JSON text too: handed over as a C string they would end at
                // the first NUL of a message that quotes its input.
                const std::string text =
                    nlohmann::json(payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                webkit_script_message_reply_return_error_message(message_reply, text.c_str());
            }
            webkit_script_message_reply_unref(message_reply);
            g_object_unref(js);
        });
    });
}

// The page asks for the next piece of a long reply by posting {longReply: token}.
void give_piece(Desktop::Impl& impl, Window& w, const std::string& token, WebKitScriptMessageReply* message_reply,
                JSCContext* js) {
    auto piece = is_local_page(impl.ctx, w.view) ? impl.long_replies.next(token, w.label) : std::nullopt;
    if (!piece) {
        webkit_script_message_reply_return_error_message(message_reply, "\"no such reply\"");
        return;
    }
    JSCValue* value = jsc_value_new_string(js, piece->c_str());
    piece.reset();
    webkit_script_message_reply_return_value(message_reply, value);
    g_object_unref(value);
}

std::optional<std::string> string_property(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::optional<std::string> text;
    if (jsc_value_is_string(value)) {
        gchar* s = jsc_value_to_string(value);
        text = s;
        g_free(s);
    }
    g_object_unref(value);
    return text;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* message_reply, gpointer data) {
    auto* target = static_cast<WindowTarget*>(data);
    JSCContext* js = jsc_value_get_context(message);
    if (jsc_value_is_object(message)) {
        if (auto token = string_property(message, "longReply")) {
            give_piece(*target->impl, *target->window, *token, message_reply, js);
            return TRUE;
        }
    }
    IpcCall call;
    call.window_label = target->window->label;
    call.reply = reply_through(*target->impl, call.window_label, message_reply, js);

    if (jsc_value_is_object(message)) {
        call.command = string_property(message, "cmd").value_or("");
        JSCValue* args = jsc_value_object_get_property(message, "args");
        if (jsc_value_is_array_buffer(args) || jsc_value_is_typed_array(args)) {
            call.bytes_payload = true;
        } else if (!jsc_value_is_undefined(args) && !jsc_value_is_null(args)) {
            gchar* text = jsc_value_to_json(args, 0);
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

}  // namespace

void Desktop::Impl::route(Window& w, IpcCall& call) {
    if (!is_local_page(ctx, w.view)) {
        call.reply.reject("commands are accepted from the application's own pages only");
        return;
    }
    if (call.command.starts_with("plugin:") && !ctx.permissions.allows(w.label, true, call.command)) {
        call.reply.reject(call.command + " not allowed on window \"" + w.label + "\"");
        return;
    }
    // This runs inside a GLib callback: an exception must become the call's error.
    const Reply reply = call.reply;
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

void Desktop::Impl::plugin(Window& w, IpcCall& call) {
    const std::string_view name = std::string_view(call.command).substr(7);
    const Reply& reply = call.reply;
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
    if (name == "event|listen" || name == "event|unlisten") return reply.resolve(nullptr);
    if (name == "event|emit" || name == "event|emit_to") {
        const auto event = text_arg("event");
        if (!event) return reply.reject("missing event name");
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
        const auto directory = call.args.is_object() ? call.args.find("directory") : call.args.end();
        if (directory != call.args.end() && !directory->is_boolean() && !directory->is_null()) {
            return reply.reject("invalid args `directory` for command `dialog|open`: expected a boolean");
        }
        if (directory == call.args.end() || !directory->is_boolean() || !directory->get<bool>()) {
            return reply.reject("only folders can be picked");
        }
        const std::string title = text_arg("title").value_or("");
        pick_folder(w.window, title, [reply](std::optional<std::filesystem::path> chosen) {
            reply.resolve(chosen ? json(chosen->string()) : json(nullptr));
        });
        return;
    }
    if (name == "process|exit") {
        const auto given = call.args.is_object() ? call.args.find("code") : call.args.end();
        int code = 0;
        if (given != call.args.end() && !given->is_null()) {
            if (!given->is_number_integer() || given->get<std::int64_t>() < INT32_MIN ||
                given->get<std::int64_t>() > INT32_MAX) {
                return reply.reject("invalid args `code` for command `process|exit`: expected i32");
            }
            code = static_cast<int>(given->get<std::int64_t>());
        }
        reply.resolve(nullptr);
        return quit(code);
    }
    if (name.starts_with("updater|")) return reply.reject("the updater is not available in this build");
    reply.reject(call.command + " is not available on this platform");
}

void connect_command_gate(Desktop::Impl& impl, Window& w, WebKitUserContentManager* content) {
    g_signal_connect_data(content, "script-message-with-reply-received::birch", G_CALLBACK(on_script_message),
                          new WindowTarget{&impl, &w},
                          +[](gpointer d, GClosure*) { delete static_cast<WindowTarget*>(d); }, G_CONNECT_DEFAULT);
}

void disconnect_command_gate(WebKitWebView* view) {
    g_signal_handlers_disconnect_matched(webkit_web_view_get_user_content_manager(view), G_SIGNAL_MATCH_FUNC, 0, 0,
                                         nullptr, reinterpret_cast<gpointer>(on_script_message), nullptr);
}

}  // namespace quillmat::platform
