/*
 * Runs the pop-up menu of the status icon: it builds the window hidden, places it at the cursor,
 * carries out the chosen action and replaces the window when its page has died. Window work goes
 * through Host, and DesktopHost brings it to the main thread. The page's resize call doubles as
 * its sign of life and stores the time in HEARTBEAT_MS. The watchdog waits, then compares that
 * time with the moment the pop-up was shown. If the page has been silent and WINDOW_GENERATION has
 * not moved, the window is destroyed and rebuilt, and the generation goes up by one.
 */
#include "shell/tray/tray_menu.h"

#include <glib.h>
#include <fmt/format.h>

#include <cmath>
#include <future>
#include <thread>

#include "core/base/logging.h"
#include "shell/engine_control.h"
#include "shell/main.h"

namespace quillmat::shell::tray_menu {

// Time of the page's last resize call, on the clock of now_ms(). The initial 0 means no call yet
// and counts as older than any later show.
std::atomic<std::uint64_t> HEARTBEAT_MS{0};
// Goes up with each successful rebuild. A check remembers the value it started with, so one begun
// before a rebuild cannot condemn the new window.
std::atomic<std::uint64_t> WINDOW_GENERATION{0};

namespace {

using nlohmann::json;

void tray_log(logging::Level level, const std::string& message) { logging::log_from(LOG_ORIGIN, level, message); }

// How long a call from another thread waits for the main thread; calls made on the main thread do
// not wait.
constexpr std::chrono::seconds MAIN_THREAD_WAIT{5};
// With steps of 10 ms, 100 polls give a destroyed window about one second to vanish.
constexpr int DISAPPEAR_POLLS = 100;
constexpr std::chrono::milliseconds DISAPPEAR_STEP{10};

// Makes the Desktop calls usable from other threads. Labels, scripts and configurations are
// captured by value, since posted work may run after the caller has given up and its string_views
// have gone. The object must be held by a shared_ptr, because on_main calls shared_from_this, and
// the Desktop must outlive the posted work.
class DesktopHost final : public Host, public std::enable_shared_from_this<DesktopHost> {
public:
    // Has to be built on the GTK main thread: on_main takes the thread id stored here for the main
    // one.
    explicit DesktopHost(platform::Desktop& desktop) : desktop_(desktop), main_(std::this_thread::get_id()) {}

    // When the main thread is late the answer is false, the same as for a window that does not
    // exist.
    bool has_window(std::string_view label) override {
        return on_main<bool>([label = std::string(label)](platform::Desktop& d) { return d.has_window(label); },
                             false);
    }
    Status create_window(const config::WindowConfig& config) override {
        return on_main<Status>([config](platform::Desktop& d) { return d.create_window(config); }, timed_out());
    }
    Status destroy(std::string_view label) override {
        return on_main<Status>([label = std::string(label)](platform::Desktop& d) { return d.destroy(label); },
                               timed_out());
    }
    Status eval(std::string_view label, const std::string& script) override {
        return on_main<Status>(
            [label = std::string(label), script](platform::Desktop& d) -> Status {
                // Checked in the same piece of main-thread work as the call below, so no other
                // posted work can remove the window in between.
                if (!d.has_window(label)) return missing(label);
                d.eval(label, script);
                return {};
            },
            timed_out());
    }
    Status show(std::string_view label) override { return window_op(label, &platform::Desktop::show); }
    Status hide(std::string_view label) override { return window_op(label, &platform::Desktop::hide); }
    Status focus(std::string_view label) override { return window_op(label, &platform::Desktop::focus); }
    Result<platform::Size> outer_size(std::string_view label) override {
        return on_main<Result<platform::Size>>(
            [label = std::string(label)](platform::Desktop& d) { return d.outer_size(label); }, timed_out());
    }
    Result<platform::Point> outer_position(std::string_view label) override {
        return on_main<Result<platform::Point>>(
            [label = std::string(label)](platform::Desktop& d) { return d.outer_position(label); }, timed_out());
    }
    Result<double> scale_factor(std::string_view label) override {
        return on_main<Result<double>>(
            [label = std::string(label)](platform::Desktop& d) { return d.scale_factor(label); }, timed_out());
    }
    Result<std::optional<platform::MonitorInfo>> current_monitor(std::string_view label) override {
        return on_main<Result<std::optional<platform::MonitorInfo>>>(
            [label = std::string(label)](platform::Desktop& d) { return d.current_monitor(label); }, timed_out());
    }
    Result<platform::Point> cursor_position() override {
        return on_main<Result<platform::Point>>([](platform::Desktop& d) { return d.cursor_position(); },
                                                timed_out());
    }
    Status set_position(std::string_view label, platform::Point physical) override {
        return on_main<Status>(
            [label = std::string(label), physical](platform::Desktop& d) { return d.set_position(label, physical); },
            timed_out());
    }
    Status set_size(std::string_view label, platform::Size logical) override {
        return on_main<Status>(
            [label = std::string(label), logical](platform::Desktop& d) { return d.set_size(label, logical); },
            timed_out());
    }
    Status emit_all(std::string_view event) override {
        return on_main<Status>(
            [event = std::string(event)](platform::Desktop& d) -> Status {
                d.emit_all(event, nullptr);
                return {};
            },
            timed_out());
    }
    void focus_main_window() override {
        on_main<bool>(
            [](platform::Desktop& d) {
                // The qualified name picks the free function; without it the lookup would stop at
                // this class's own member.
                shell::focus_main_window(d);
                return true;
            },
            false);
    }
    void exit(int code) override {
        on_main<bool>(
            [code](platform::Desktop& d) {
                d.quit(code);
                return true;
            },
            false);
    }

private:
    static Error timed_out() { return Error("the main thread did not answer in time"); }
    static Error missing(std::string_view label) { return Error("window `" + std::string(label) + "` not found"); }

    // The Desktop functions taken here return nothing, so the check for the window is what turns
    // an unknown label into an error.
    Status window_op(std::string_view label, void (platform::Desktop::*op)(std::string_view)) {
        return on_main<Status>(
            [label = std::string(label), op](platform::Desktop& d) -> Status {
                if (!d.has_window(label)) return missing(label);
                (d.*op)(label);
                return {};
            },
            timed_out());
    }

    // GTK is used from the main thread only; other threads hand the work over and wait.
    template <typename R, typename F>
    R on_main(F f, R when_late) {
        // On the main thread the work must run directly: posting it and waiting would block the
        // very loop that has to run it.
        if (std::this_thread::get_id() == main_) return f(desktop_);
        // Shared with the posted work, which may run after this call has timed out and returned;
        // it then still has a valid promise to fulfil. The captured self keeps the host alive in
        // the same way.
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        platform::Desktop::post([self = shared_from_this(), promise, f]() mutable {
            promise->set_value(f(self->desktop_));
        });
        // Giving up does not cancel the work: it still runs once the main thread gets to it, and
        // its result is dropped. A timeout error therefore does not mean that nothing was done.
        if (future.wait_for(MAIN_THREAD_WAIT) != std::future_status::ready) return when_late;
        return future.get();
    }

    platform::Desktop& desktop_;
    std::thread::id main_;
};

}  // namespace

std::shared_ptr<Host> desktop_host(platform::Desktop& desktop) { return std::make_shared<DesktopHost>(desktop); }

// The hooks hold a reference to the state and must not outlive it.
EngineHooks engine_hooks(ShellState& state) {
    return EngineHooks{[&state] { stop_engine(state.engine); }, [&state] { toggle_paused(state.engine); },
                       [&state] { return is_paused(state.engine); }};
}

std::uint64_t now_ms() {
    // Monotonic: a clock set back must not make every heartbeat look stale (or a dead page fresh).
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A negative count would turn into a huge unsigned time, so it becomes 0.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The guard makes this do nothing in a page that has not defined the function yet.
std::string fit_script() { return "window.__zuTrayFit && window.__zuTrayFit();"; }

// For a paused engine and an English menu this gives "if (window.__applyState) {
// window.__applyState(true, false); }".
std::string state_script(bool paused, bool zh) {
    return std::string("if (window.__applyState) { window.__applyState(") + (paused ? "true" : "false") + ", " +
           (zh ? "true" : "false") + "); }";
}

// True for "zh_CN" and "ZH", false for "en_US" and for a single "z".
bool lang_is_zh(std::string_view first_language) {
    if (first_language.size() < 2) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(first_language[0]) == 'z' && lower(first_language[1]) == 'h';
}

bool system_lang_is_zh() {
    const gchar* const* names = g_get_language_names();
    return names && names[0] && lang_is_zh(names[0]);
}

// The first entry names what a click will do, not the present state: while paused it offers to
// resume. The ids pause, prefs and quit are the actions tray_menu_action accepts, so both must
// change together.
std::vector<platform::MenuItem> menu_items(bool paused, bool zh) {
    const char* pause = zh ? (paused ? "恢复监控" : "暂停监控") : (paused ? "Resume watching" : "Pause watching");
    return {{"pause", pause}, {"", ""}, {"prefs", zh ? "首选项..." : "Preferences..."}, {"", ""},
            {"quit", zh ? "退出" : "Quit"}};
}

// The window is created hidden and without focus; place_at_cursor moves it before it shows it.
Status build_window(Host& app, const TrayMenuConfig& config) {
    config::WindowConfig w;
    w.label = std::string(config.label);
    w.title = std::string(config.title);
    w.url = std::string(config.url);
    w.width = static_cast<int>(config.width);
    w.height = static_cast<int>(config.height);
    w.resizable = false;
    w.visible = false;
    w.transparent = true;
    w.decorations = false;
    w.always_on_top = true;
    w.focus = false;
    w.shadow = false;
    return app.create_window(w);
}

// Works in physical pixels and returns the top left corner. Take a 1920 x 1080 monitor at 0,0 with
// scale 1, a 200 x 150 window and the cursor at 1900,1060. The right limit is 1920 and the bottom
// limit 1032, so x becomes 1920 - 200 - 4 = 1716 and y becomes 1060 - 150 - 8 = 902.
platform::Point placement(platform::Point cursor, const std::optional<platform::MonitorInfo>& monitor,
                          const std::optional<platform::Size>& window_size, double width, double height) {
    platform::Point at = cursor;
    if (!monitor) return at;
    // Without a measured size the logical one is scaled: a width of 200 at scale 1.25 counts as
    // 250.
    const platform::Size size = window_size ? *window_size
                                            : platform::Size{std::trunc(width * monitor->scale),
                                                             std::trunc(height * monitor->scale)};
    const double right = monitor->position.x + monitor->size.width;
    // The strip left free at the bottom grows with the scale: 48 pixels at scale 1, 96 at scale 2.
    const double bottom = monitor->position.y + monitor->size.height - 48 * monitor->scale;
    if (at.x + size.width > right) at.x = right - size.width - 4;
    // Too low, the window flips to above the cursor; too far right, it is only pushed back from
    // the edge.
    if (at.y + size.height > bottom) at.y = cursor.y - size.height - 8;
    return at;
}

// Only a missing cursor position gives up. Without a monitor or a window size, placement falls
// back to what it has, and a failed move is logged but the pop-up is still shown.
void place_at_cursor(Host& app, std::string_view label, double width, double height) {
    auto cursor = app.cursor_position();
    if (!cursor) {
        tray_log(logging::Level::error, "tray-menu cursor_position failed: " + cursor.error().chain());
        return;
    }
    std::optional<platform::MonitorInfo> monitor;
    if (auto m = app.current_monitor(label); m) monitor = *m;
    std::optional<platform::Size> size;
    // The size matters only for keeping the window on a monitor, so it is not asked for without
    // one.
    if (monitor) {
        if (auto s = app.outer_size(label); s) size = *s;
    }
    const platform::Point at = placement(*cursor, monitor, size, width, height);
    if (auto st = app.set_position(label, {std::trunc(at.x), std::trunc(at.y)}); !st) {
        tray_log(logging::Level::error, "tray-menu set_position failed: " + st.error().chain());
    }
    if (auto st = app.show(label); !st) tray_log(logging::Level::error, "tray-menu show failed: " + st.error().chain());
    if (auto st = app.focus(label); !st) tray_log(logging::Level::error, "tray-menu set_focus failed: " + st.error().chain());
}

// For a pop-up shown at 5000, a last heartbeat of 4200 is stale while one of exactly 5000 is not.
// A changed generation means the window was already replaced.
bool page_is_stale(const StaleCheck& check, std::uint64_t heartbeat_ms, std::uint64_t generation) {
    return heartbeat_ms < check.shown_at_ms && generation == check.generation;
}

// The production waits and threads; start_watchdog supplies its own pair instead. The returned
// bool tells only whether the thread started: a failure inside the body is logged there and goes
// no further.
Timing real_timing() {
    return Timing{
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
        [](std::function<void()> body) {
            try {
                std::thread([body = std::move(body)] {
                    // An exception leaving the thread's function would end the process.
                    try {
                        body();
                    } catch (const std::exception& e) {
                        tray_log(logging::Level::error, std::string("tray-menu background work failed: ") + e.what());
                    } catch (...) {
                        tray_log(logging::Level::error, "tray-menu background work failed");
                    }
                }).detach();
                return true;
            } catch (const std::system_error& e) {
                tray_log(logging::Level::error, std::string("tray-menu cannot start a thread: ") + e.what());
                return false;
            }
        },
    };
}

void watchdog(const StaleCheck& check, const Timing& timing) {
    timing.sleep(STALE_AFTER);
    // Both values are read after the wait, so a heartbeat or a rebuild that happened meanwhile
    // counts.
    if (!page_is_stale(check, HEARTBEAT_MS.load(std::memory_order_acquire),
                       WINDOW_GENERATION.load(std::memory_order_acquire))) {
        return;
    }
    tray_log(logging::Level::error, "tray-menu webview stale (no heartbeat since show at " + std::to_string(check.shown_at_ms) +
                     "), recreating window");
    // Without a thread of its own the rebuild runs here: a dead pop-up must not stay.
    if (!timing.spawn_detached([check, timing] { recreate_window(check, timing); })) recreate_window(check, timing);
}

void recreate_window(const StaleCheck& check, const Timing& timing) {
    Host& app = *check.app;
    const std::string_view label = check.config.label;
    if (app.has_window(label)) {
        if (auto st = app.destroy(label); !st) tray_log(logging::Level::error, "tray-menu destroy failed: " + st.error().chain());
        // The label should be free before build_window uses it again. The loop ends as soon as the
        // window is gone, and after the last poll the build is tried anyway.
        for (int i = 0; i < DISAPPEAR_POLLS && app.has_window(label); ++i) timing.sleep(DISAPPEAR_STEP);
    }
    if (auto st = build_window(app, check.config); !st) {
        tray_log(logging::Level::error, "tray-menu window recreate failed: " + st.error().chain());
        return;
    }
    // Counted only after a successful build: this voids the checks still waiting on the old
    // window, while a failed build leaves a later check free to try again.
    WINDOW_GENERATION.fetch_add(1, std::memory_order_acq_rel);
    tray_log(logging::Level::info, "tray-menu window recreated after webview failure");
    // The new pop-up stays hidden until the next right click: shown now, it would pop up on
    // its own seconds after the click, wherever the cursor has gone since.
}

bool start_watchdog(StaleCheck check) {
    // A timer of the main loop, not a thread: the check and the rebuild are window work, which
    // belongs on the GTK thread, and a timer cannot fail to start the way a thread can.
    const auto delay = static_cast<guint>(STALE_AFTER.count());
    // The timer owns this copy, and GLib deletes it through the destroy function given below once
    // the timer is removed; the callback itself must not delete it.
    auto* owned = new StaleCheck(std::move(check));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, delay,
        +[](gpointer data) -> gboolean {
            // The timer has done the 3 s wait; the rebuild runs here, on the main thread.
            const Timing on_main{[](std::chrono::milliseconds d) {
                                     // Only the wait that the timer has already done is skipped;
                                     // the short polls of recreate_window are still slept. The two
                                     // lengths must therefore stay different.
                                     if (d != STALE_AFTER) std::this_thread::sleep_for(d);
                                 },
                                 [](std::function<void()> body) {
                                     // Runs the rebuild before returning. The true keeps watchdog
                                     // from running it a second time.
                                     body();
                                     return true;
                                 }};
            // The callback is called from GLib's C code, which an exception must not pass through.
            try {
                watchdog(*static_cast<StaleCheck*>(data), on_main);
            } catch (const std::exception& e) {
                tray_log(logging::Level::error, std::string("tray-menu watchdog failed: ") + e.what());
            } catch (...) {
                tray_log(logging::Level::error, "tray-menu watchdog failed");
            }
            // Makes the timer fire once; each start_watchdog call adds its own.
            return G_SOURCE_REMOVE;
        },
        owned, +[](gpointer data) { delete static_cast<StaleCheck*>(data); });
    return true;
}

Status tray_menu_action(Host& app, const EngineHooks& engine, std::string_view window, std::string_view action,
                        bool zh) {
    // An action the menu does not have is a mistake of its caller: say so, and leave the pop-up as it is.
    if (action != "quit" && action != "pause" && action != "prefs") {
        return Error(fmt::format("unknown tray menu action \"{}\" (expected pause, prefs or quit)", action));
    }
    (void)app.hide(window);
    if (action == "quit") {
        // The engine is stopped before the exit is requested, while the application is still
        // running.
        engine.stop_engine();
        app.exit(0);
    } else if (action == "pause") {
        engine.toggle_paused();
        // The state is asked for after the toggle, so the menu text follows what the engine now
        // reports. It goes to the pop-up's own label, whichever window sent the action.
        if (app.has_window(TRAY_MENU.label)) (void)app.eval(TRAY_MENU.label, state_script(engine.is_paused(), zh));
    } else {
        app.focus_main_window();
        (void)app.emit_all("open-settings");
    }
    return {};
}

Result<json> resize_tray_menu(Host& app, std::string_view window, double width, double height,
                              std::uint64_t now) {
    // Stored before the sizes are checked: a page that sends a bad size is still alive and must
    // not be rebuilt.
    HEARTBEAT_MS.store(now, std::memory_order_release);
    // Beyond any screen, and outside the range the window system's integers can hold.
    constexpr double MAX_SIDE = 10000;
    // Both ends are allowed, so 1 and 10000 pass, while 0, NaN and infinity are refused.
    const auto sane = [](double v) { return std::isfinite(v) && v >= 1 && v <= MAX_SIDE; };
    if (!sane(width) || !sane(height)) {
        return Error(fmt::format("resize_tray_menu: width and height must be between 1 and {}, got {} x {}", MAX_SIDE,
                                 width, height));
    }
    // Size and position are read before set_size, because the bottom edge to keep is that of the
    // old window.
    auto size = app.outer_size(window);
    if (!size) return std::move(size).error();
    auto position = app.outer_position(window);
    if (!position) return std::move(position).error();
    auto scale = app.scale_factor(window);
    if (!scale) return std::move(scale).error();
    if (auto st = app.set_size(window, {width, height}); !st) return std::move(st).error();
    // The page sends logical pixels, while the measured size is physical. An old height of 300 at
    // y 700 and a new height of 200 at scale 1.25 give 250, so y becomes 700 + 300 - 250 = 750 and
    // the bottom edge stays at 1000.
    const double new_height = height * *scale;
    // Up to half a pixel is taken as rounding, so an unchanged height does not move the window.
    if (std::abs(size->height - new_height) > 0.5) {
        // Keep the bottom edge where it was: the menu may have opened above the cursor.
        (void)app.set_position(window, {std::trunc(position->x), std::trunc(position->y + size->height - new_height)});
    }
    return json(nullptr);
}

namespace {

void tray_menu_action_command(IpcCall& call, ShellState& state) {
    auto action = arg_text(call, "action");
    if (!action) return call.reply.reject(action.error().chain());
    if (!state.desktop) return call.reply.reject("the desktop shell is not running");
    // Only the pause action rewrites the menu's texts, so the language is not looked up for the
    // others.
    const bool zh = *action == "pause" && system_lang_is_zh();
    const auto done = tray_menu_action(*desktop_host(*state.desktop), engine_hooks(state), call.window_label, *action, zh);
    if (done) call.reply.resolve(nullptr);
    else call.reply.reject(done.error().chain());
}

void resize_tray_menu_command(IpcCall& call, ShellState& state) {
    auto width = arg_number(call, "width");
    if (!width) return call.reply.reject(width.error().chain());
    auto height = arg_number(call, "height");
    if (!height) return call.reply.reject(height.error().chain());
    if (!state.desktop) {
        // Even without a desktop, the call shows that the page is alive.
        HEARTBEAT_MS.store(now_ms(), std::memory_order_release);
        return call.reply.reject("the desktop shell is not running");
    }
    reply_with(call, resize_tray_menu(*desktop_host(*state.desktop), call.window_label, *width, *height, now_ms()));
}

}  // namespace

// Both commands must stay in place: each builds a DesktopHost, which takes the thread it is built
// on for the main one. On a pool thread it would then use GTK from there.
void register_tray_commands(CommandTable& table) {
    table.add("tray_menu_action", RunOn::in_place, tray_menu_action_command);
    table.add("resize_tray_menu", RunOn::in_place, resize_tray_menu_command);
}

}  // namespace quillmat::shell::tray_menu
