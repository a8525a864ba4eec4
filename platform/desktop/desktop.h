// The desktop shell over GTK 3 and WebKitGTK: windows by label, each with a web view on one
// shared web context; the pages' scheme served from the embedded files under their policy, the
// asset scheme checked against the asset scope, the command transport with the permission check,
// events and script evaluation, and the plugin calls the pages make (window, app, opener, dialog,
// process). Everything here runs on the main thread unless a method says otherwise.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/app_context.h"
#include "core/base/error.h"
#include "platform/desktop/ipc_call.h"

namespace quillmat::platform {

// Screen geometry in physical pixels unless a method says logical.
struct Point {
    double x = 0;
    double y = 0;
};
struct Size {
    double width = 0;
    double height = 0;
};
struct MonitorInfo {
    Point position;
    Size size;
    double scale = 1;
};

struct DesktopOptions {
    // Lets WebKit's WebDriver drive the main window's view.
    bool automation = false;
};

class Desktop {
public:
    // Fails when no display can be opened.
    static Result<std::unique_ptr<Desktop>> create(config::AppContext context, DesktopOptions options);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    const config::AppContext& context() const;

    // A window whose web view loads the named embedded page.
    Status create_window(const config::WindowConfig& config);
    bool has_window(std::string_view label) const;

    void show(std::string_view label);
    void hide(std::string_view label);
    void unminimize(std::string_view label);
    void focus(std::string_view label);
    Status destroy(std::string_view label);

    // Geometry of a window: its frame in physical pixels, its scale factor and the monitor it
    // is on (none when the window has not been placed yet).
    Result<Size> outer_size(std::string_view label) const;
    Result<Point> outer_position(std::string_view label) const;
    Result<double> scale_factor(std::string_view label) const;
    Result<std::optional<MonitorInfo>> current_monitor(std::string_view label) const;
    Status set_position(std::string_view label, Point physical);
    Status set_size(std::string_view label, Size logical);
    Result<Point> cursor_position() const;

    // Delivers an application event to the page's listeners.
    void emit(std::string_view label, std::string_view event, const nlohmann::json& payload);
    void eval(std::string_view label, const std::string& script);
    void emit_all(std::string_view event, const nlohmann::json& payload);

    // The program's own commands. Return false for a name that is not yours; the shell then
    // answers with its error for an unknown command. Take the call (move it) only when handling.
    void set_command_handler(std::function<bool(IpcCall&)> handler);

    // Asked on every close request; returning true keeps the window.
    void set_close_handler(std::function<bool(std::string_view label)> handler);

    // Runs `task` on the main thread; callable from any thread.
    static void post(std::function<void()> task);

    int run();
    void quit(int code);

    struct Impl;  // the GTK side, shared with its C callbacks

private:
    explicit Desktop(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmat::platform
