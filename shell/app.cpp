/*
 * Starts the desktop program, ties its parts together and ends it. app_main settles which instance
 * runs, repairs an interrupted update, builds the context and commands, creates the window and
 * tray icon, and then stays in the desktop's run loop until quit. The handlers it installs refer
 * to its local objects, so those must outlive the loop. Tray events go through
 * handle_tray_icon_event, and a second launch ends up in focus_main_window. GLib messages are
 * routed into the same log as the program's own.
 */
#include <glib.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "config/app_context.h"
#include "core/base/data_dir.h"
#include "core/base/logging.h"
#include "core/base/utf8.h"
#include "platform/system/single_instance.h"
#include "platform/update/restart.h"
#include "shell/commands.h"
#include "shell/main.h"

namespace quillmat::shell {

namespace {

constexpr std::size_t CONTEXT_STACK = 8 * 1024 * 1024;
constexpr std::chrono::milliseconds QUIT_GRACE{600};

// The context is built on a thread with a large stack of its own, joined at once.
Result<config::AppContext> build_context_on_own_thread() {
    // Lives on the caller's stack while the new thread writes to it, so the join must come before
    // any return once the thread has started. The join also makes the results visible here without
    // a lock.
    struct Job {
        std::optional<config::AppContext> ctx;
        std::string failure;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, CONTEXT_STACK);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* job = static_cast<Job*>(data);
            // An exception must not leave a thread's start function, as that would end the
            // process. Its text is carried back in failure and becomes the detail of the returned
            // Error.
            try {
                job->ctx = config::build_app_context(config::embedded_assets());
            } catch (const std::exception& e) {
                job->failure = e.what();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    // pthread functions return their error code and do not set errno, so rc is what strerror gets.
    if (rc != 0) return Error("cannot start the context thread", std::strerror(rc));
    pthread_join(thread, nullptr);
    if (!job.ctx) return Error("cannot build the application context", job.failure);
    return std::move(*job.ctx);
}

// Writes to standard error as well as the log, since the first failure app_main can report comes
// before logging::init. The flush comes first because the caller goes on to end the process.
int fatal(const std::string& text) {
    logging::log(logging::Level::error, text);
    logging::flush();
    std::cerr << "birch_run: " << text << '\n';
    return 1;
}

// GLib's and libvips' messages join the application log under their domain.
GLogWriterOutput route_glib_message(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
    // Stands when the message has no GLIB_DOMAIN field.
    std::string domain = "glib";
    std::string message;
    for (gsize i = 0; i < count; ++i) {
        const std::string_view key = fields[i].key;
        const auto* value = static_cast<const char*>(fields[i].value);
        if (!value) continue;
        // A length of -1 marks a NUL-terminated text.
        std::string text = fields[i].length < 0 ? std::string(value)
                                                : std::string(value, static_cast<std::size_t>(fields[i].length));
        if (key == "GLIB_DOMAIN") domain = std::move(text);
        else if (key == "MESSAGE") message = std::move(text);
    }
    auto text_level = logging::Level::info;
    // Levels are bit flags, so they are tested by mask, the most severe first. Debug messages are
    // dropped but still reported as handled, and the remaining levels are logged as info.
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) text_level = logging::Level::error;
    else if (level & G_LOG_LEVEL_WARNING) text_level = logging::Level::warn;
    else if (level & G_LOG_LEVEL_DEBUG) return G_LOG_WRITER_HANDLED;
    logging::log_from(domain, text_level, message);
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_library_messages() {
    // GLib allows the writer function to be set only once per process; the static initialiser runs
    // once, however often or from however many threads this is called.
    static const bool routed = [] {
        g_log_set_writer_func(route_glib_message, nullptr, nullptr);
        return true;
    }();
    (void)routed;
}

std::filesystem::path choose_config_path() {
    // A value that is not valid UTF-8 is ignored, and the path falls back to the data folder.
    if (const char* value = std::getenv("QUILL_MAT_CONFIG"); value && utf8::is_valid(value)) {
        return std::filesystem::path(value);
    }
    return data_dir() / "quill_mat.toml";
}

Result<std::unique_ptr<platform::StatusIcon>> setup_app(platform::Desktop& desktop, ShellState& state) {
    logging::init(data_dir());
    route_library_messages();
    // Shared because the icon's event callback keeps its own reference and uses the host after
    // this function has returned.
    std::shared_ptr<tray_menu::Host> app = tray_menu::desktop_host(desktop);
    if (auto st = tray_menu::build_window(*app, tray_menu::TRAY_MENU); !st) {
        return std::move(st).error().context("cannot create the pop-up menu window");
    }
    const auto& identity = desktop.context().identity;
    auto icon = platform::StatusIcon::create(
        platform::IconInfo{identity.identifier, identity.product_name,
                           [engine = tray_menu::engine_hooks(state)] {
                               // Evaluated each time the items are asked for, so the pause entry
                               // follows the engine's present state and the system language.
                               return tray_menu::menu_items(engine.is_paused(), tray_menu::system_lang_is_zh());
                           }},
        [app, engine = tray_menu::engine_hooks(state)](const platform::IconEvent& event) {
            handle_tray_icon_event(app, engine, event);
        });
    if (!icon) return std::move(icon).error().context("cannot create the menu-bar icon");
    return icon;
}

// Handles three cases: a choice from the exported menu, a left click that brings up the main
// window, and a right click that opens the pop-up. Clicks count on release only, so one press and
// release does not act twice.
void handle_tray_icon_event(const std::shared_ptr<tray_menu::Host>& app, const tray_menu::EngineHooks& engine,
                            const platform::IconEvent& event,
                            const std::function<bool(tray_menu::StaleCheck)>& start_watchdog) {
    if (event.kind == platform::IconEventKind::menu) {
        // The exported menu stands for the pop-up's items.
        const bool zh = event.action == "pause" && tray_menu::system_lang_is_zh();
        const auto done = tray_menu::tray_menu_action(*app, engine, tray_menu::TRAY_MENU.label, event.action, zh);
        if (!done) logging::log_from(tray_menu::LOG_ORIGIN, logging::Level::warn, done.error().chain());
        return;
    }
    if (event.kind != platform::IconEventKind::click || !event.released) return;
    if (event.button == platform::IconButton::left) {
        app->focus_main_window();
        return;
    }
    if (event.button != platform::IconButton::right) return;

    constexpr auto& config = tray_menu::TRAY_MENU;
    const std::string label(config.label);
    logging::log_from(tray_menu::LOG_ORIGIN, logging::Level::info, "show_tray_menu invoked");
    if (app->has_window(label)) {
        tray_menu::place_at_cursor(*app, label, config.width, config.height);
        // The time and window generation are taken before the fit script is sent, so the watchdog
        // judges this opening and not a later one.
        tray_menu::StaleCheck check{app, config, tray_menu::now_ms(),
                                    tray_menu::WINDOW_GENERATION.load(std::memory_order_acquire)};
        // A failed dispatch is only logged; the watchdog is started either way.
        if (auto st = app->eval(label, tray_menu::fit_script()); !st) {
            logging::log_from(tray_menu::LOG_ORIGIN, logging::Level::warn,
                              "tray-menu fit eval dispatch failed: " + st.error().chain());
        }
        start_watchdog(std::move(check));
    } else {
        logging::log_from(tray_menu::LOG_ORIGIN, logging::Level::warn, "tray-menu window `" + label + "` not found");
    }
    // Asked again because the window may have gone since the first check. The script brings the
    // pop-up's pause state and language up to date on each opening.
    if (app->has_window(label)) {
        (void)app->eval(label, tray_menu::state_script(engine.is_paused(), tray_menu::system_lang_is_zh()));
    }
}

bool handle_window_event(platform::Desktop& desktop, std::string_view label) {
    // Closing only hides the window, so focus_main_window can bring the same one back.
    desktop.hide(label);
    return true;
}

void focus_main_window(platform::Desktop& desktop) {
    // Does nothing while there is no main window. Otherwise it is restored and shown before it is
    // given the focus, as a minimised or hidden window cannot usefully take it.
    if (!desktop.has_window("main")) return;
    desktop.unminimize("main");
    desktop.show("main");
    desktop.focus("main");
}

void on_second_instance(platform::Desktop& desktop) { focus_main_window(desktop); }

// The order of the steps matters: each one uses what the earlier ones set up, and a failure before
// the run loop returns 1 through fatal.
int app_main(int argc, char** argv, const UpdaterCustomiser& customise_updater) {
    bool automation = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--automation") automation = true;
    }

    // A later launch hands over to the running instance before anything else exists.
    auto instance = platform::SingleInstance::acquire(
        platform::single_instance_socket(config::APP_IDENTIFIER));
    if (!instance) return fatal(instance.error().chain());
    // A second launch is a normal outcome, so it exits with 0.
    if (!instance->is_primary()) return 0;
    // Only the running instance may put right an update install cut short (another launch could
    // meet an install still under way), and it does so before anything reads the installed files.
    // The log is set up first so that what the repair did is kept.
    logging::init(data_dir());
    repair_interrupted_update(platform::own_executable(), platform::own_arguments(), platform::exec_replacing_self);

    ShellState state;
    state.config_path = ConfigPath{choose_config_path()};
    CommandTable table;
    register_commands(table);

    auto ctx = build_context_on_own_thread();
    if (!ctx) return fatal(ctx.error().chain());
    // Copied now because the context is moved into the desktop before the window is created.
    const config::WindowConfig main_window = ctx->main_window;
    UpdaterSetup updater = program_updater_setup(*ctx);
    // Runs before the set-up is moved into the command table, the last point at which the caller
    // can change it.
    if (customise_updater) customise_updater(updater);
    register_updater_commands(table, std::move(updater));

    auto desktop = platform::Desktop::create(std::move(*ctx), platform::DesktopOptions{automation});
    if (!desktop) return fatal(desktop.error().chain());
    platform::Desktop& shell = **desktop;

    // Takes over the table, so every command has to be registered by now.
    Dispatcher dispatcher(std::move(table), state);
    shell.set_command_handler([&](platform::IpcCall& call) { return dispatcher.dispatch_command(call); });
    shell.set_close_handler([&](std::string_view label) { return handle_window_event(shell, label); });

    if (auto st = shell.create_window(main_window); !st) return fatal(st.error().chain());
    // Set before setup_app, which hands this state to the tray's engine hooks.
    state.desktop = &shell;
    state.asset_scope = shell.context().asset_scope;
    auto icon = setup_app(shell, state);
    if (!icon) return fatal("set-up failed: " + icon.error().chain());
    // Starts only once the main window exists, so a second launch has something to bring forward.
    instance->listen([&] { on_second_instance(shell); });

    const int code = shell.run();
    // Quit ends the process now: background work is told to stop (AI requests abort, run now
    // ends at the next file boundary) and gets a moment to reach that point, but nothing is
    // joined. Whatever is still in a file when the moment is over leaves only the processor's
    // temporary files behind.
    const auto quit_at = std::chrono::steady_clock::now();
    instance->release();
    // The wait that follows runs to a fixed deadline counted from quit_at: if releasing the
    // instance and asking for the stop took 100 ms, 500 ms of the 600 remain.
    dispatcher.request_stop();
    (void)dispatcher.wait_idle(quit_at + QUIT_GRACE);
    logging::flush(std::chrono::milliseconds(200));
    std::fflush(nullptr);
    // _Exit runs no destructors or exit handlers and need not flush stdio, hence the two explicit
    // flushes above. Background threads that are still busy end with the process and never see the
    // local objects destroyed.
    std::_Exit(code);
}

}  // namespace quillmat::shell
