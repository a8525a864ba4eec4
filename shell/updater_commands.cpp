#include "shell/updater_commands.h"

#include <mutex>
#include <optional>

#include "core/base/logging.h"
#include "platform/desktop/desktop.h"
#include "platform/update/restart.h"
#include "shell/engine_control.h"

namespace quillmat::shell {

using nlohmann::json;
using nlohmann::ordered_json;

class UpdaterService {
public:
    explicit UpdaterService(UpdaterSetup setup)
        : setup_(std::move(setup)), target_(platform::locate_install(setup_.executable)) {}

    Result<ordered_json> check() {
        if (!target_) return target_.error();
        auto offer = platform::check_for_update(setup_.options);
        if (!offer) return std::move(offer).error();
        std::lock_guard lock(mutex_);
        pending_ = *offer;
        package_.reset();
        if (!*offer) return ordered_json(nullptr);
        const auto& o = **offer;
        ordered_json reply{{"version", o.version},
                           {"currentVersion", setup_.options.current_version},
                           {"notes", o.notes.empty() ? ordered_json(nullptr) : ordered_json(o.notes)},
                           {"date", o.pub_date.empty() ? ordered_json(nullptr) : ordered_json(o.pub_date)}};
        return reply;
    }

    using Emitter = std::function<void(const json&)>;

    Status download(const Emitter& emit) {
        if (!target_) return target_.error();
        std::optional<platform::UpdateOffer> offer;
        {
            std::lock_guard lock(mutex_);
            if (!pending_) return Error("no update to download: check for updates first");
            if (busy_) return Error("an update download is already running");
            busy_ = true;
            offer = pending_;
        }
        platform::TransferEvents events;
        events.started = [&](std::optional<std::uint64_t> length) {
            emit({{"event", "Started"}, {"data", {{"contentLength", length ? json(*length) : json(nullptr)}}}});
        };
        events.chunk = [&](std::size_t n) { emit({{"event", "Progress"}, {"data", {{"chunkLength", n}}}}); };
        auto package = platform::download_update(setup_.options, *offer, events);
        std::lock_guard lock(mutex_);
        busy_ = false;
        if (!package) return std::move(package).error();
        emit({{"event", "Finished"}});
        package_ = std::move(*package);
        return {};
    }

    Status install() {
        if (!target_) return target_.error();
        std::string package;
        {
            std::lock_guard lock(mutex_);
            if (!package_) return Error("no verified update to install: download it first");
            if (busy_) return Error("an update download is already running");
            busy_ = true;
            package = std::move(*package_);
            package_.reset();
        }
        auto st = platform::install_package(package, *target_);
        std::lock_guard lock(mutex_);
        busy_ = false;
        if (!st) return std::move(st).error().context("the update could not be installed");
        logging::log(logging::Level::info, "update " + (pending_ ? pending_->version : std::string()) + " installed into " +
                                 target_->prefix.string());
        pending_.reset();
        return {};
    }

    // Stops the engine so that engine.lock is free, then becomes the installed program.
    UpdaterSetup::EmitFn emit_hook() const { return setup_.emit; }

    Error restart(EngineState& engine) {
        stop_engine(engine);
        const auto exe = target_ ? target_->executable() : setup_.executable;
        auto args = setup_.arguments;
        if (args.empty()) args.push_back(exe.string());
        logging::log(logging::Level::info, "restarting as " + exe.string());
        logging::flush();
        return setup_.exec ? setup_.exec(exe, args) : platform::exec_replacing_self(exe, args);
    }

private:
    UpdaterSetup setup_;
    Result<platform::InstallTarget> target_;
    std::mutex mutex_;
    std::optional<platform::UpdateOffer> pending_;
    std::optional<std::string> package_;
    bool busy_ = false;
};

namespace {

// Progress goes to the window that asked, through the main thread, which owns the web views.
UpdaterService::Emitter emitter_for(const UpdaterService& service, const IpcCall& call, ShellState& state) {
    if (auto hook = service.emit_hook()) {
        return [hook, window = call.window_label](const json& payload) { hook(window, payload); };
    }
    platform::Desktop* desktop = state.desktop;
    if (!desktop) return [](const json&) {};
    return [desktop, window = call.window_label](const json& payload) {
        platform::Desktop::post([desktop, window, payload] { desktop->emit(window, UPDATER_EVENT, payload); });
    };
}

}  // namespace

// Every updater call waits on the network or the disk: none may hold a runtime thread.
void register_updater_commands(CommandTable& table, UpdaterSetup setup) {
    auto service = std::make_shared<UpdaterService>(std::move(setup));
    table.add("plugin:updater|check", RunOn::blocking,
              [service](IpcCall& call, ShellState&) {
                  auto info = service->check();
                  if (info) call.reply.resolve_ordered(*info);
                  else call.reply.reject(info.error().chain());
              });
    table.add("plugin:updater|download", RunOn::blocking,
              [service](IpcCall& call, ShellState& state) {
                  reply_status(call, service->download(emitter_for(*service, call, state)));
              });
    table.add("plugin:updater|install", RunOn::blocking,
              [service](IpcCall& call, ShellState&) { reply_status(call, service->install()); });
    table.add("plugin:updater|download_and_install", RunOn::blocking, [service](IpcCall& call, ShellState& state) {
        auto st = service->download(emitter_for(*service, call, state));
        if (st) st = service->install();
        reply_status(call, st);
    });
    table.add("plugin:process|restart", RunOn::in_place, [service](IpcCall& call, ShellState& state) {
        call.reply.reject(service->restart(state.engine).chain());
    });
}

UpdaterSetup program_updater_setup(const config::AppContext& context) {
    UpdaterSetup setup;
    setup.options = platform::default_updater_options(context.updater, context.identity.version);
    setup.executable = platform::own_executable();
    setup.arguments = platform::own_arguments();
    return setup;
}

}  // namespace quillmat::shell
