/*
 * Exercises the tray pop-up: where it opens, how it is resized, what its items do, and how a
 * window whose page stays silent is replaced. A fake host and a fake engine write into one list of
 * text lines, so a test can compare the order of window and engine operations in a single check.
 * Time and threads are replaced too, which lets the watchdog run to its end inside one call; the
 * last test uses the real GLib timer instead. The heartbeat time and the window generation are
 * process-wide, so tests that depend on a certain value store it first.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

#include <set>
#include <string>
#include <vector>

#include "core/base/logging.h"
#include "shell/commands.h"
#include "shell/main.h"
#include "shell/tray/tray_menu.h"
#include "tests/support/temp_dir.h"

namespace tray = quillmat::shell::tray_menu;
using quillmat::Error;
using quillmat::Result;
using quillmat::Status;
using quillmat::platform::IconButton;
using quillmat::platform::IconEvent;
using quillmat::platform::IconEventKind;
using quillmat::platform::MonitorInfo;
using quillmat::platform::Point;
using quillmat::platform::Size;

namespace {

// The cast drops the fraction, so 802.9 is logged as 802. Expected strings therefore hold whole
// pixels even where the inputs have fractions.
std::string num(double v) { return std::to_string(static_cast<long long>(v)); }

// Records every operation as one line of text; geometry and failures are set per test.
class FakeHost final : public tray::Host {
public:
    // Operations that change something are logged here; size, position, scale, monitor and cursor
    // queries leave no trace, so expected lists need not mention them.
    std::vector<std::string> calls;
    // The transparent comparator lets contains() take a string_view without building a string.
    std::set<std::string, std::less<>> windows{"main", "tray-menu"};
    // With these defaults the 210x140 pop-up fits on the monitor with room to spare, so an
    // unchanged host opens it exactly at 100,100.
    Result<Point> cursor = Point{100, 100};
    std::optional<MonitorInfo> monitor = MonitorInfo{{0, 0}, {1920, 1080}, 1};
    Result<Size> size = Size{210, 140};
    Result<Point> position = Point{100, 100};
    double scale = 1;
    bool fail_create = false;
    bool fail_set_position = false;
    bool fail_set_size = false;
    int polls_until_gone = 0;  // lookups after a destroy that still find the window
    std::vector<quillmat::config::WindowConfig> created;

    // Imitates a window system that destroys windows with a delay. With polls_until_gone at 3,
    // three lookups still find the window and the fourth removes it; with 0 the first lookup
    // already reports it gone. The removal happens here and not in destroy(), so a rebuild has to
    // look the label up before it creates the window again.
    bool has_window(std::string_view label) override {
        if (destroyed_ == label) {
            if (polls_until_gone-- > 0) return true;
            destroyed_.clear();
            windows.erase(std::string(label));
        }
        return windows.contains(label);
    }
    Status create_window(const quillmat::config::WindowConfig& c) override {
        // Logged before the failure check, so a refused attempt still shows up in calls, while
        // created holds successful windows alone.
        calls.push_back("create " + c.label);
        if (fail_create) return Error("no web view");
        created.push_back(c);
        windows.insert(c.label);
        return {};
    }
    Status destroy(std::string_view label) override {
        calls.push_back("destroy " + std::string(label));
        // Just marks the label as pending. It stays in windows, and one label can be pending at a
        // time, since a second destroy overwrites the first.
        destroyed_ = std::string(label);
        return {};
    }
    Status eval(std::string_view label, const std::string& script) override {
        // A script sent to an unknown window fails without a log line, the same rule that record()
        // applies to show, hide and focus.
        if (!windows.contains(label)) return Error("gone");
        calls.push_back("eval " + std::string(label) + " " + script);
        return {};
    }
    Status show(std::string_view label) override { return record("show", label); }
    Status hide(std::string_view label) override { return record("hide", label); }
    Status focus(std::string_view label) override { return record("focus", label); }
    Result<Size> outer_size(std::string_view) override { return size; }
    Result<Point> outer_position(std::string_view) override { return position; }
    Result<double> scale_factor(std::string_view) override { return scale; }
    Result<std::optional<MonitorInfo>> current_monitor(std::string_view) override { return monitor; }
    Result<Point> cursor_position() override { return cursor; }
    Status set_position(std::string_view label, Point p) override {
        // Moves and resizes are logged even when set to fail, which lets a test tell a failed
        // attempt from one that was not made.
        calls.push_back("move " + std::string(label) + " " + num(p.x) + "," + num(p.y));
        if (fail_set_position) return Error("cannot move");
        return {};
    }
    Status set_size(std::string_view label, Size s) override {
        calls.push_back("size " + std::string(label) + " " + num(s.width) + "x" + num(s.height));
        if (fail_set_size) return Error("cannot resize");
        return {};
    }
    Status emit_all(std::string_view event) override {
        calls.push_back("emit " + std::string(event));
        return {};
    }
    void focus_main_window() override { calls.push_back("focus_main_window"); }
    void exit(int code) override { calls.push_back("exit " + std::to_string(code)); }

private:
    Status record(const char* what, std::string_view label) {
        if (!windows.contains(label)) return Error("window not found");
        calls.push_back(std::string(what) + " " + std::string(label));
        return {};
    }
    std::string destroyed_;
};

// Stands in for the engine behind the menu. Its calls pointer refers to the host's own list, so
// the host must be created before it and outlive it, and the hooks capture this, so the Engine
// must stay in place while they are in use.
struct Engine {
    std::vector<std::string>* calls;
    bool paused = false;
    bool running = true;
    tray::EngineHooks hooks() {
        return tray::EngineHooks{[this] { calls->push_back("stop_engine"); },
                               [this] {
                                   calls->push_back("toggle_paused");
                                   // An engine that is not running logs the request but keeps its
                                   // pause flag, so the menu must read the state back and not
                                   // assume that the toggle worked.
                                   if (running) paused = !paused;
                               },
                               [this] { return paused; }};
    }
};

// Sleeps are recorded, not slept; threads run inline.
struct InlineTiming {
    std::vector<std::chrono::milliseconds> sleeps;
    // Runs inside the recorded sleep, so a test can change shared state in the middle of the
    // watchdog's wait.
    std::function<void()> during_sleep;
    bool threads_available = true;
    tray::Timing timing() {
        return tray::Timing{[this](std::chrono::milliseconds d) {
                              sleeps.push_back(d);
                              if (during_sleep) during_sleep();
                          },
                          [this](std::function<void()> body) {
                              // Returning false without running the body mimics a failed thread
                              // start; the caller then has to do the work itself.
                              if (!threads_available) return false;
                              // Runs before the start call returns, so the results can be checked
                              // right after the watchdog without joining anything.
                              body();
                              return true;
                          }};
    }
};

}  // namespace

TEST(TrayPlacement, StaysOnTheMonitorOfTheWindow) {
    const MonitorInfo one{{0, 0}, {1920, 1080}, 1};
    const MonitorInfo hidpi{{0, 0}, {2880, 1800}, 2};
    const MonitorInfo right{{1920, 0}, {1280, 1024}, 1};
    struct Case {
        const char* what;
        Point cursor;
        std::optional<MonitorInfo> monitor;
        std::optional<Size> size;
        Point expected;
    };
    // Right edge: 1800 + 210 passes 1920, so x becomes 1920 - 210 - 4 = 1706, while 1710 + 210 =
    // 1920 still fits and stays. Bottom: the limit is 1080 - 48 = 1032, so 892 + 140 is allowed,
    // but 950 + 140 = 1090 is not and the menu goes above the cursor, to 950 - 140 - 8 = 802.
    for (const auto& c : std::vector<Case>{
             {"no monitor keeps the cursor", {1900, 1070}, std::nullopt, Size{210, 140}, {1900, 1070}},
             {"room everywhere", {100, 100}, one, Size{210, 140}, {100, 100}},
             {"right edge: 4 px inside", {1800, 100}, one, Size{210, 140}, {1920 - 210 - 4, 100}},
             {"exactly fits the right edge", {1710, 100}, one, Size{210, 140}, {1710, 100}},
             {"near the bottom: above the cursor", {100, 950}, one, Size{210, 140}, {100, 950 - 140 - 8}},
             {"bottom limit is 48 px above the edge", {100, 892}, one, Size{210, 140}, {100, 892}},
             {"corner", {1900, 1000}, one, Size{210, 140}, {1920 - 214, 1000 - 148}},
             {"unreadable size at scale 2 uses 420x280", {2600, 1600}, hidpi, std::nullopt,
              {2880 - 420 - 4, 1600 - 280 - 8}},
             {"the window's monitor, not the cursor's", {1850, 100}, right, Size{210, 140}, {1850, 100}},
             {"second monitor's right edge", {3150, 100}, right, Size{210, 140}, {3200 - 214, 100}},
         }) {
        // The last two arguments are the unscaled menu size, used when the real size is unknown;
        // at scale 2 they become 420x280.
        const Point at = tray::placement(c.cursor, c.monitor, c.size, 210, 140);
        EXPECT_EQ(at.x, c.expected.x) << c.what;
        EXPECT_EQ(at.y, c.expected.y) << c.what;
    }
}

TEST(TrayPlacement, PlacesShowsAndFocusesEvenAfterAFailedMove) {
    FakeHost host;
    // Both edges are crossed: x becomes 1920 - 210 - 4 = 1706, and y becomes 950.9 - 140 - 8 =
    // 802.9, logged as 802.
    host.cursor = Point{1800.7, 950.9};
    // A menu in the wrong spot is still usable, so show and focus must follow the failed move.
    host.fail_set_position = true;
    tray::place_at_cursor(host, "tray-menu", 210, 140);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"move tray-menu 1706,802", "show tray-menu", "focus tray-menu"}));
}

TEST(TrayPlacement, WithoutACursorNothingMoves) {
    FakeHost host;
    host.cursor = Error("no pointer");
    tray::place_at_cursor(host, "tray-menu", 210, 140);
    // The menu is not shown either: without a cursor position the whole placement is given up.
    EXPECT_TRUE(host.calls.empty());
}

TEST(TrayWatchdog, RebuildsOnlyWhenThePageStayedSilent) {
    struct Case {
        const char* what;
        std::uint64_t heartbeat;
        std::uint64_t generation_now;
        bool rebuilt;
    };
    constexpr std::uint64_t shown = 1'700'000'000'000;
    // A page counts as silent if its last heartbeat is older than the showing; an equal time
    // counts as alive. The check also carries the generation seen at show time, 7 here. If the
    // current one is 8, the window it was meant for has already been replaced, and a second
    // rebuild would destroy the new one.
    for (const auto& c : std::vector<Case>{
             {"no heartbeat since the showing", shown - 1, 7, true},
             {"never any heartbeat", 0, 7, true},
             {"heartbeat in the same millisecond", shown, 7, false},
             {"heartbeat after the showing", shown + 2500, 7, false},
             {"another rebuild happened meanwhile", shown - 1, 8, false},
         }) {
        // Held by shared_ptr because the check carries the host along and may run long after the
        // click that started it.
        auto host = std::make_shared<FakeHost>();
        tray::HEARTBEAT_MS.store(c.heartbeat);
        tray::WINDOW_GENERATION.store(c.generation_now);
        InlineTiming timing;
        tray::watchdog(tray::StaleCheck{host, tray::TRAY_MENU, shown, 7}, timing.timing());
        ASSERT_FALSE(timing.sleeps.empty()) << c.what;
        // Looks at the first sleep alone, since a rebuild may add further sleeps while it waits
        // for the old window to go.
        EXPECT_EQ(timing.sleeps.front(), std::chrono::milliseconds(3000)) << c.what;
        const bool rebuilt = std::find(host->calls.begin(), host->calls.end(), "create tray-menu") != host->calls.end();
        EXPECT_EQ(rebuilt, c.rebuilt) << c.what;
        // A successful rebuild raises the generation by one, which makes older checks invalid.
        EXPECT_EQ(tray::WINDOW_GENERATION.load(), c.generation_now + (c.rebuilt ? 1 : 0)) << c.what;
    }
}

TEST(TrayWatchdog, AHeartbeatDuringTheWaitPreventsTheRebuild) {
    auto host = std::make_shared<FakeHost>();
    tray::HEARTBEAT_MS.store(0);
    InlineTiming timing;
    // The heartbeat starts at 0 and is refreshed during the wait, so the watchdog has to read it
    // after sleeping; a value read beforehand would trigger a rebuild.
    timing.during_sleep = [] { tray::HEARTBEAT_MS.store(tray::now_ms()); };
    tray::watchdog(tray::StaleCheck{host, tray::TRAY_MENU, tray::now_ms(), tray::WINDOW_GENERATION.load()}, timing.timing());
    EXPECT_TRUE(host->calls.empty());
}

TEST(TrayWatchdog, RebuildsInPlaceWhenNoThreadCanStart) {
    auto host = std::make_shared<FakeHost>();
    tray::HEARTBEAT_MS.store(0);
    InlineTiming timing;
    // With no thread to hand the rebuild to, the watchdog must do it on its own thread; otherwise
    // the dead window would remain.
    timing.threads_available = false;
    tray::watchdog(tray::StaleCheck{host, tray::TRAY_MENU, 5, tray::WINDOW_GENERATION.load()}, timing.timing());
    EXPECT_NE(std::find(host->calls.begin(), host->calls.end(), "create tray-menu"), host->calls.end());
}

TEST(TrayWatchdog, TheErrorLineCarriesTheShowTime) {
    testsupport::TempDir tmp;
    quillmat::logging::init(tmp.path());
    auto host = std::make_shared<FakeHost>();
    tray::HEARTBEAT_MS.store(0);
    InlineTiming timing;
    // An info line from the same origin serves as the counterexample for the level filter checked
    // below.
    quillmat::logging::log_from(tray::LOG_ORIGIN, quillmat::logging::Level::info, "show_tray_menu invoked");
    tray::watchdog(tray::StaleCheck{host, tray::TRAY_MENU, 1234567, tray::WINDOW_GENERATION.load()}, timing.timing());
    quillmat::logging::flush();
    std::string all;
    for (const auto& line : quillmat::logging::get_logs(std::nullopt)) all += line + "\n";
    EXPECT_NE(all.find("ERROR app::tray_menu: tray-menu webview stale (no heartbeat since show at 1234567), "
                       "recreating window"),
              std::string::npos)
        << all;
    // Only warnings and errors of this origin reach the file.
    EXPECT_EQ(all.find("show_tray_menu invoked"), std::string::npos) << all;
    // The message about a successful rebuild is kept out as well, so the error line above is the
    // trace that remains.
    EXPECT_EQ(all.find("recreated after webview failure"), std::string::npos) << all;
}

TEST(TrayRecreate, ReplacesTheWindowAndLeavesItHidden) {
    auto host = std::make_shared<FakeHost>();
    // Three lookups still find the old window, and each is followed by a sleep; the fourth finds
    // it gone. That gives the three sleeps expected below, and creation comes after them because
    // the label must be free first.
    host->polls_until_gone = 3;
    tray::WINDOW_GENERATION.store(4);
    InlineTiming timing;
    tray::recreate_window(tray::StaleCheck{host, tray::TRAY_MENU, 1, 4}, timing.timing());
    // No show or focus follows: the new window waits hidden until the next click on the icon.
    EXPECT_EQ(host->calls, (std::vector<std::string>{"destroy tray-menu", "create tray-menu"}));
    EXPECT_EQ(timing.sleeps.size(), 3u);
    EXPECT_EQ(tray::WINDOW_GENERATION.load(), 5u);
    ASSERT_EQ(host->created.size(), 1u);
    const auto& w = host->created.front();
    EXPECT_EQ(w.url, "tray_menu.html?v=2");
    EXPECT_EQ(w.title, "Birch Run Tray Menu");
    EXPECT_EQ(w.width, 210);
    EXPECT_EQ(w.height, 140);
    EXPECT_FALSE(w.visible || w.focus || w.resizable || w.decorations || w.shadow);
    EXPECT_TRUE(w.transparent && w.always_on_top);
}

TEST(TrayRecreate, GivesUpWaitingAfterAHundredLookups) {
    auto host = std::make_shared<FakeHost>();
    // Far more than the waiting loop allows, so the wait ends by its limit of 100 and not because
    // the window has gone.
    host->polls_until_gone = 1000;
    host->fail_create = true;  // the label is still taken
    tray::WINDOW_GENERATION.store(2);
    InlineTiming timing;
    tray::recreate_window(tray::StaleCheck{host, tray::TRAY_MENU, 1, 2}, timing.timing());
    EXPECT_EQ(timing.sleeps.size(), 100u);
    // A failed creation leaves the generation alone, as no new window exists to be told apart from
    // the old one.
    EXPECT_EQ(tray::WINDOW_GENERATION.load(), 2u);
    EXPECT_EQ(host->calls.back(), "create tray-menu");  // not placed
}

TEST(TrayMenuAction, CarriesOutTheChosenItem) {
    struct Case {
        std::string action;
        bool engine_running;
        std::vector<std::string> expected;
    };
    const std::string paused_zh = "eval tray-menu if (window.__applyState) { window.__applyState(true, true); }";
    const std::string running_zh = "eval tray-menu if (window.__applyState) { window.__applyState(false, true); }";
    // The first argument of __applyState is the pause state after the toggle, the second the
    // Chinese flag passed to the action. A running engine goes from false to true; a stopped one
    // stays false, and the page is told so. In each row the menu is hidden before the chosen work
    // starts.
    for (const auto& c : std::vector<Case>{
             {"quit", true, {"hide tray-menu", "stop_engine", "exit 0"}},
             {"pause", true, {"hide tray-menu", "toggle_paused", paused_zh}},
             {"pause", false, {"hide tray-menu", "toggle_paused", running_zh}},
             {"prefs", true, {"hide tray-menu", "focus_main_window", "emit open-settings"}},
         }) {
        FakeHost host;
        Engine engine{&host.calls, false, c.engine_running};
        EXPECT_TRUE(tray::tray_menu_action(host, engine.hooks(), "tray-menu", c.action, true).ok()) << c.action;
        EXPECT_EQ(host.calls, c.expected) << c.action;
    }
}

// An action the menu does not have is refused, and the pop-up stays as it was.
TEST(TrayMenuAction, RefusesAnUnknownActionAndHidesNothing) {
    // Names must match exactly: a capital letter or a trailing space is enough for a refusal.
    // "hide" is a host operation but not a menu item.
    for (const std::string action : {"Quit", "", "hide", "pause "}) {
        FakeHost host;
        Engine engine{&host.calls};
        const auto done = tray::tray_menu_action(host, engine.hooks(), "tray-menu", action, true);
        ASSERT_FALSE(done.ok()) << action;
        EXPECT_NE(done.error().chain().find("unknown tray menu action \"" + action + "\""), std::string::npos)
            << done.error().chain();
        EXPECT_TRUE(host.calls.empty()) << action;
    }
}

TEST(TrayMenuAction, QuitFromAWindowThatIsGoneStillExits) {
    FakeHost host;
    // Hiding now fails and leaves no log line. That error must not stop the quit, or the user
    // could not leave the program.
    host.windows.clear();
    Engine engine{&host.calls};
    EXPECT_TRUE(tray::tray_menu_action(host, engine.hooks(), "tray-menu", "quit", false).ok());
    EXPECT_EQ(host.calls, (std::vector<std::string>{"stop_engine", "exit 0"}));
}

TEST(ResizeTrayMenu, SizesTheWindowAndKeepsItsBottomEdge) {
    struct Case {
        const char* what;
        double scale;
        Size old_size;
        Point old_position;
        double height;
        std::vector<std::string> expected;
    };
    // Requested sizes are logical, while the old size and position are in physical pixels. At
    // scale 1 the bottom edge is 500 + 140 = 640, so a height of 146 puts the top at 494. At scale
    // 2 it is 500.7 + 280 = 780.7, and 120 logical pixels take 240, giving 540.7, logged as 540. A
    // difference of 0.4 pixels, as in the last row, causes no move.
    for (const auto& c : std::vector<Case>{
             {"taller at scale 1", 1, {210, 140}, {50, 500}, 146, {"size tray-menu 210x146", "move tray-menu 50,494"}},
             {"shorter at scale 2", 2, {420, 280}, {50.6, 500.7}, 120, {"size tray-menu 210x120", "move tray-menu 50,540"}},
             {"same height", 2, {420, 292}, {50, 500}, 146, {"size tray-menu 210x146"}},
             {"within half a pixel", 1, {210, 146.4}, {50, 500}, 146, {"size tray-menu 210x146"}},
         }) {
        FakeHost host;
        host.scale = c.scale;
        // The fake keeps reporting this size after set_size, so the new top has to come from the
        // requested height, not from a second reading.
        host.size = c.old_size;
        host.position = c.old_position;
        // The last argument is the time of the call. A resize request proves that the page is
        // running, so it is stored as the heartbeat.
        auto reply = tray::resize_tray_menu(host, "tray-menu", 210, c.height, 42);
        ASSERT_TRUE(reply.ok()) << c.what;
        EXPECT_TRUE(reply->is_null()) << c.what;
        EXPECT_EQ(host.calls, c.expected) << c.what;
        EXPECT_EQ(tray::HEARTBEAT_MS.load(), 42u) << c.what;
    }
}

TEST(ResizeTrayMenu, SizesOutsideTheSaneRangeAreRefusedButTheHeartbeatCounts) {
    // NaN compares false with any bound, so a test for "too small or too large" alone would let it
    // through; infinity and zero must be refused as well.
    for (const auto& [width, height] : std::vector<std::pair<double, double>>{
             {1e12, 140}, {210, 3e9}, {0, 140}, {210, -5}, {std::nan(""), 140}, {210, INFINITY}}) {
        FakeHost host;
        tray::HEARTBEAT_MS.store(0);
        auto reply = tray::resize_tray_menu(host, "tray-menu", width, height, 91);
        ASSERT_FALSE(reply.ok()) << width << " x " << height;
        EXPECT_TRUE(reply.error().message().starts_with("resize_tray_menu: width and height must be between 1 and"));
        EXPECT_TRUE(host.calls.empty()) << width << " x " << height;
        // Even a refused request shows that the page is alive; without this the watchdog would
        // replace a working window.
        EXPECT_EQ(tray::HEARTBEAT_MS.load(), 91u);
    }
    FakeHost host;
    // The limits themselves are valid: a width of 1 and a height of 10000 are accepted.
    EXPECT_TRUE(tray::resize_tray_menu(host, "tray-menu", 1, 10000, 92).ok());
}

TEST(ResizeTrayMenu, WindowErrorsAreTheReplyButTheHeartbeatCounts) {
    FakeHost unreadable;
    // The old size is needed to keep the bottom edge, so it is read before anything changes, and a
    // failure there leaves the window untouched.
    unreadable.size = Error("window `tray-menu` not found");
    tray::HEARTBEAT_MS.store(0);
    auto a = tray::resize_tray_menu(unreadable, "tray-menu", 210, 146, 77);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().chain(), "window `tray-menu` not found");
    EXPECT_EQ(tray::HEARTBEAT_MS.load(), 77u);
    EXPECT_TRUE(unreadable.calls.empty());

    FakeHost stuck;
    // Going from 140 to 146 would normally be followed by a move; after a failed resize that move
    // would shift a window that kept its height.
    stuck.fail_set_size = true;
    auto b = tray::resize_tray_menu(stuck, "tray-menu", 210, 146, 78);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().chain(), "cannot resize");
    EXPECT_EQ(stuck.calls, (std::vector<std::string>{"size tray-menu 210x146"}));  // no move
}

TEST(TrayCommands, ArgumentsAreDecodedBeforeAnythingHappens) {
    using namespace quillmat::shell;
    CommandTable table;
    register_commands(table);
    ShellState state;
    Dispatcher dispatcher(std::move(table), state, 1, 1);
    struct Case {
        const char* command;
        nlohmann::json args;
        std::string error;
    };
    tray::HEARTBEAT_MS.store(0);
    for (const auto& c : std::vector<Case>{
             {"resize_tray_menu", {{"width", 210}}, "invalid args `height` for command `resize_tray_menu`: command resize_tray_menu missing required key height"},
             {"resize_tray_menu", {{"width", "210"}, {"height", 146}}, "invalid args `width` for command `resize_tray_menu`: invalid type: string \"210\", expected f64"},
             {"tray_menu_action", {{"action", 1}}, "invalid args `action` for command `tray_menu_action`: invalid type: integer `1`, expected a string"},
         }) {
        // Declared before the call because the reply writes to it by reference. An empty value
        // means no reply came at all, which differs from a reply with an error.
        std::optional<std::pair<bool, std::string>> got;
        quillmat::platform::IpcCall call;
        call.command = c.command;
        call.args = c.args;
        call.window_label = "tray-menu";
        call.reply = quillmat::platform::Reply([&](bool ok, std::string payload) { got.emplace(ok, payload); });
        ASSERT_TRUE(dispatcher.dispatch_command(call)) << c.command;
        ASSERT_TRUE(got) << c.command;
        EXPECT_FALSE(got->first);
        EXPECT_EQ(got->second, c.error);
    }
    // The zero shows that decoding comes before the handler body: a malformed resize request does
    // not count as a heartbeat.
    EXPECT_EQ(tray::HEARTBEAT_MS.load(), 0u);
}

TEST(TrayIconEvent, LeftAndRightClicks) {
    struct Case {
        const char* what;
        IconEvent event;
        bool has_popup;
        std::vector<std::string> expected;
        bool watchdog;
    };
    const std::string fit = "eval tray-menu window.__zuTrayFit && window.__zuTrayFit();";
    // The language flag depends on the machine running the test, so the expected text asks the
    // same function.
    const std::string state = std::string("eval tray-menu if (window.__applyState) { window.__applyState(true, ") +
                              (tray::system_lang_is_zh() ? "true" : "false") + "); }";
    // Only the release of a button acts, so one click does not fire twice. A right release shows
    // the menu first, then makes the page fit itself and receive the current state, and last
    // starts the watchdog. The exported menu's Quit takes the same route as the item in the
    // pop-up.
    for (const auto& c : std::vector<Case>{
             {"left release", {IconEventKind::click, IconButton::left, true}, true, {"focus_main_window"}, false},
             {"left press", {IconEventKind::click, IconButton::left, false}, true, {}, false},
             {"double click", {IconEventKind::double_click, IconButton::left, true}, true, {}, false},
             {"hover", {IconEventKind::enter, IconButton::left, true}, true, {}, false},
             {"middle release", {IconEventKind::click, IconButton::middle, true}, true, {}, false},
             {"right release",
              {IconEventKind::click, IconButton::right, true},
              true,
              {"move tray-menu 100,100", "show tray-menu", "focus tray-menu", fit, state},
              true},
             {"right release without a pop-up", {IconEventKind::click, IconButton::right, true}, false, {}, false},
             {"Quit from the exported menu",
              {IconEventKind::menu, IconButton::left, true, "quit"},
              true,
              {"hide tray-menu", "stop_engine", "exit 0"},
              false},
         }) {
        auto host = std::make_shared<FakeHost>();
        if (!c.has_popup) host->windows.erase("tray-menu");
        // The engine starts paused, so the state script in the right-click row must carry true.
        Engine engine{&host->calls, true};
        tray::WINDOW_GENERATION.store(9);
        std::vector<tray::StaleCheck> started;
        const auto before = tray::now_ms();
        // Records the check in place of starting a timer; returning true reports that the watchdog
        // was started.
        quillmat::shell::handle_tray_icon_event(host, engine.hooks(), c.event, [&](tray::StaleCheck check) {
            started.push_back(check);
            return true;
        });
        EXPECT_EQ(host->calls, c.expected) << c.what;
        ASSERT_EQ(started.size(), c.watchdog ? 1u : 0u) << c.what;
        if (c.watchdog) {
            // The show time comes from the clock, so it is bounded by readings taken before and
            // after the event.
            EXPECT_GE(started[0].shown_at_ms, before);
            EXPECT_LE(started[0].shown_at_ms, tray::now_ms());
            EXPECT_EQ(started[0].generation, 9u);
            EXPECT_EQ(started[0].app, host);
        }
    }
}

TEST(TrayLanguage, FirstPreferredLanguageDecides) {
    // Case is ignored and the country or script suffix does not matter; the lone "z" guards
    // against reading past a short name.
    for (const auto& [lang, zh] : std::vector<std::pair<const char*, bool>>{
             {"zh_CN.UTF-8", true}, {"ZH-Hant", true}, {"zh", true}, {"en_US", false}, {"C", false}, {"", false}, {"z", false}}) {
        EXPECT_EQ(tray::lang_is_zh(lang), zh) << lang;
    }
    testsupport::ScopedEnv language("LANGUAGE", "zh_CN:en");
    // Both variables name Chinese, so the result does not depend on which one is consulted first.
    testsupport::ScopedEnv all("LC_ALL", "zh_CN.UTF-8");
    EXPECT_TRUE(tray::system_lang_is_zh());
}

TEST(TrayWatchdog, RunsAsATimerOfTheMainLoopAndRebuildsThere) {
    auto host = std::make_shared<FakeHost>();
    tray::WINDOW_GENERATION.store(7);
    tray::HEARTBEAT_MS.store(0);
    ASSERT_TRUE(tray::start_watchdog(tray::StaleCheck{host, tray::TRAY_MENU, tray::now_ms(), 7}));
    // Nothing happens on another thread: only iterating this loop lets the timer fire.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(host->calls.empty());
    EXPECT_TRUE(testsupport::wait_until(
        [] {
            // FALSE makes each iteration return at once when nothing is ready, so the inner loop
            // drains the pending events and then lets the condition be checked again.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            return tray::WINDOW_GENERATION.load() == 8;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(host->calls, (std::vector<std::string>{"destroy tray-menu", "create tray-menu"}));
}
