// The desktop's shared state, private to this folder: the windows by label, the one web context
// and the handlers the program installed. Each concern keeps its own file beside it: the life of
// the desktop (desktop.cpp), the page and asset schemes (schemes.cpp), the command gate
// (command_gate.cpp), the windows and their geometry (windows.cpp). Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/desktop/desktop.h"
#include "platform/desktop/long_reply.h"

namespace quillmat::platform {

struct Window {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    bool minimized = false;
    bool maximized = false;
};

struct Desktop::Impl {
    config::AppContext ctx;
    DesktopOptions options;
    WebKitWebContext* web_context = nullptr;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
    std::function<bool(IpcCall&)> command_handler;
    std::function<bool(std::string_view)> close_handler;
    int exit_code = 0;
    // Long command replies waiting for their page to take them (command_gate.cpp).
    LongReplies long_replies;

    Window* find(std::string_view label) const {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }

    // desktop.cpp
    void emit(std::string_view label, std::string_view event, const nlohmann::json& payload);
    void eval(std::string_view label, const std::string& script);
    void quit(int code);

    // command_gate.cpp
    void route(Window& w, IpcCall& call);
    void plugin(Window& w, IpcCall& call);

    // windows.cpp
    void request_close(Window& w);
    void start_dragging(Window& w);
};

// What a C callback of one window gets: the desktop and that window.
struct WindowTarget {
    Desktop::Impl* impl;
    Window* window;
};

// The page scheme, and the asset scheme when the context enables it, on the web context.
void register_schemes(Desktop::Impl& impl);

// Sends the view's command messages through the gate. Disconnect before the window goes: the
// content manager may outlive the view.
void connect_command_gate(Desktop::Impl& impl, Window& w, WebKitUserContentManager* content);
void disconnect_command_gate(WebKitWebView* view);

}  // namespace quillmat::platform
