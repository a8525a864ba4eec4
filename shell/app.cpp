#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

#include "config/app_context.h"
#include "core/data_dir.h"
#include "core/logging.h"
#include "core/utf8.h"
#include "platform/single_instance.h"
#include "shell/commands.h"
#include "shell/main.h"

namespace quillmat::shell {

namespace {

constexpr std::size_t CONTEXT_STACK = 8 * 1024 * 1024;

// The context is built on a thread with a large stack of its own, joined at once.
Result<config::AppContext> build_context_on_own_thread() {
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
            try {
                job->ctx = config::build_app_context(config::embedded_assets());
            } catch (const std::exception& e) {
                job->failure = e.what();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return Error("cannot start the context thread", std::strerror(rc));
    pthread_join(thread, nullptr);
    if (!job.ctx) return Error("cannot build the application context", job.failure);
    return std::move(*job.ctx);
}

config::WindowConfig tray_window_config() {
    config::WindowConfig w;
    w.label = "tray-menu";
    w.title = "Birch Run";
    w.url = "tray_menu.html";
    w.width = 210;
    w.height = 300;
    w.visible = false;
    w.focus = false;
    w.resizable = false;
    w.decorations = false;
    w.shadow = false;
    w.transparent = true;
    w.always_on_top = true;
    w.skip_taskbar = true;
    return w;
}

int fatal(const std::string& text) {
    logging::log("ERROR", text);
    logging::flush();
    std::cerr << "birch_run: " << text << '\n';
    return 1;
}

}  // namespace

std::filesystem::path choose_config_path() {
    if (const char* value = std::getenv("QUILL_MAT_CONFIG"); value && utf8::is_valid(value)) {
        return std::filesystem::path(value);
    }
    return data_dir() / "quill_mat.toml";
}

Status setup_app(platform::Desktop& desktop) {
    logging::init(data_dir());
    if (auto st = desktop.create_window(tray_window_config()); !st) {
        return std::move(st).error().context("cannot create the pop-up menu window");
    }
    return {};
}

bool handle_window_event(platform::Desktop& desktop, std::string_view label) {
    desktop.hide(label);
    return true;
}

void focus_main_window(platform::Desktop& desktop) {
    if (!desktop.has_window("main")) return;
    desktop.unminimize("main");
    desktop.show("main");
    desktop.focus("main");
}

void on_second_instance(platform::Desktop& desktop) { focus_main_window(desktop); }

int app_main(int argc, char** argv) {
    bool automation = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--automation") automation = true;
    }

    // A later launch hands over to the running instance before anything else exists.
    auto instance = platform::SingleInstance::acquire(
        platform::single_instance_socket(config::APP_IDENTIFIER));
    if (!instance) return fatal(instance.error().chain());
    if (!instance->is_primary()) return 0;

    ShellState state;
    state.config_path = ConfigPath{choose_config_path()};
    CommandTable table;
    register_commands(table);

    auto ctx = build_context_on_own_thread();
    if (!ctx) return fatal(ctx.error().chain());
    const config::WindowConfig main_window = ctx->main_window;

    auto desktop = platform::Desktop::create(std::move(*ctx), platform::DesktopOptions{automation});
    if (!desktop) return fatal(desktop.error().chain());
    platform::Desktop& shell = **desktop;

    Dispatcher dispatcher(std::move(table), state);
    shell.set_command_handler([&](platform::IpcCall& call) { return dispatcher.dispatch_command(call); });
    shell.set_close_handler([&](std::string_view label) { return handle_window_event(shell, label); });

    if (auto st = shell.create_window(main_window); !st) return fatal(st.error().chain());
    if (auto st = setup_app(shell); !st) return fatal("set-up failed: " + st.error().chain());
    instance->listen([&] { on_second_instance(shell); });

    const int code = shell.run();
    logging::flush();
    return code;
}

}  // namespace quillmat::shell
