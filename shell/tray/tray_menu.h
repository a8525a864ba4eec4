// The menu-bar pop-up: a borderless web-view window labelled "tray-menu", built once and then
// shown at the cursor and hidden. Its page reports its height through `resize_tray_menu`, and each
// report is a heartbeat; a watchdog started at every showing rebuilds the window, hidden until the
// next showing, when the page stayed silent for 3 s. Also the two commands the page sends, and the
// engine hooks the pop-up needs (stop, pause toggle, paused flag).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_context.h"
#include "core/base/error.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/status_icon.h"
#include "shell/commands.h"

namespace quillmat::shell::tray_menu {

struct TrayMenuConfig {
    std::string_view label = "tray-menu";
    std::string_view url = "tray_menu.html?v=2";
    std::string_view title = "Birch Run Tray Menu";
    double width = 210;
    double height = 140;
};
inline constexpr TrayMenuConfig TRAY_MENU{};

inline constexpr std::string_view LOG_ORIGIN = "app::tray_menu";
inline constexpr std::chrono::milliseconds STALE_AFTER{3000};

// Milliseconds on the monotonic clock (now_ms) of the last `resize_tray_menu`; 0 until the first one.
extern std::atomic<std::uint64_t> HEARTBEAT_MS;
// Counts the successful rebuilds of the pop-up window.
extern std::atomic<std::uint64_t> WINDOW_GENERATION;

// The application as the pop-up uses it. The desktop's version may be called from any thread:
// calls from other threads are carried to the main thread and waited for (bounded).
class Host {
public:
    virtual ~Host() = default;
    virtual bool has_window(std::string_view label) = 0;
    virtual Status create_window(const config::WindowConfig& config) = 0;
    virtual Status destroy(std::string_view label) = 0;
    virtual Status eval(std::string_view label, const std::string& script) = 0;  // dispatch only
    virtual Status show(std::string_view label) = 0;
    virtual Status hide(std::string_view label) = 0;
    virtual Status focus(std::string_view label) = 0;
    virtual Result<platform::Size> outer_size(std::string_view label) = 0;
    virtual Result<platform::Point> outer_position(std::string_view label) = 0;
    virtual Result<double> scale_factor(std::string_view label) = 0;
    virtual Result<std::optional<platform::MonitorInfo>> current_monitor(std::string_view label) = 0;
    virtual Result<platform::Point> cursor_position() = 0;
    virtual Status set_position(std::string_view label, platform::Point physical) = 0;
    virtual Status set_size(std::string_view label, platform::Size logical) = 0;
    virtual Status emit_all(std::string_view event) = 0;  // without payload
    virtual void focus_main_window() = 0;
    virtual void exit(int code) = 0;
};

std::shared_ptr<Host> desktop_host(platform::Desktop& desktop);

// What the pop-up needs from engine control.
struct EngineHooks {
    std::function<void()> stop_engine;    // returns once the engine thread has ended
    std::function<void()> toggle_paused;  // no effect while no engine runs
    std::function<bool()> is_paused;
};
// The hooks for this shell's engine state.
EngineHooks engine_hooks(ShellState& state);

std::uint64_t now_ms();  // monotonic clock, the heartbeat's and the show time's

std::string fit_script();
std::string state_script(bool paused, bool zh);

// The first of the user's preferred languages starts with "zh" (ASCII case ignored).
bool lang_is_zh(std::string_view first_language);
bool system_lang_is_zh();

// The pop-up's items for the menu-bar item's exported menu, labelled as the pop-up labels them.
std::vector<platform::MenuItem> menu_items(bool paused, bool zh);

Status build_window(Host& app, const TrayMenuConfig& config);

// Where the pop-up goes for a cursor position: inside the monitor's right edge, and above the
// cursor when it would reach into the bottom 48 (logical) pixels. Physical pixels throughout.
platform::Point placement(platform::Point cursor, const std::optional<platform::MonitorInfo>& monitor,
                          const std::optional<platform::Size>& window_size, double width, double height);
void place_at_cursor(Host& app, std::string_view label, double width, double height);

struct StaleCheck {
    std::shared_ptr<Host> app;
    TrayMenuConfig config;
    std::uint64_t shown_at_ms = 0;
    std::uint64_t generation = 0;
};

bool page_is_stale(const StaleCheck& check, std::uint64_t heartbeat_ms, std::uint64_t generation);

// How the watchdog waits and starts threads; tests replace both.
struct Timing {
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<bool(std::function<void()>)> spawn_detached;  // false when no thread started
};
Timing real_timing();

void watchdog(const StaleCheck& check, const Timing& timing = real_timing());
void recreate_window(const StaleCheck& check, const Timing& timing = real_timing());
// Starts the watchdog of one showing as a timer of the main loop (the caller's thread must be
// the main thread); false when it could not be started.
bool start_watchdog(StaleCheck check);

// The command bodies, on the main thread. An unknown action is an error and changes nothing.
Status tray_menu_action(Host& app, const EngineHooks& engine, std::string_view window, std::string_view action,
                        bool zh);
Result<nlohmann::json> resize_tray_menu(Host& app, std::string_view window, double width, double height,
                                        std::uint64_t now);

void register_tray_commands(CommandTable& table);

}  // namespace quillmat::shell::tray_menu
