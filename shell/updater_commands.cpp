/*
 * Serves the updater and restart commands by carrying one service object through check, download
 * and install. A check stores the offer, a download turns that offer into a verified package, and
 * an install uses the package up, so each step fails when the one before it left nothing. The
 * commands share this state under a mutex that is released during network and disk work, while a
 * busy flag keeps downloads and installs from overlapping. A separate start-up routine deals with
 * installs that were cut short, and may replace the running process.
 */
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

// Every failure is logged with its reason (the page shows only that the update failed), and
// every step that succeeds once.
Error logged_failure(Error err) {
    // Hands the error back after logging it, so a failing path can log and return in one
    // expression.
    logging::log(logging::Level::warn, err.chain());
    return err;
}

// Blocking handlers may enter this object at the same time. The mutex guards the offer, the
// package and the busy flag; the setup and the install target stay as constructed and are read
// without it.
class UpdaterService {
public:
    // The target is located from the member, since the parameter has already been moved from. This
    // relies on setup_ being declared before target_.
    explicit UpdaterService(UpdaterSetup setup)
        : setup_(std::move(setup)), target_(platform::locate_install(setup_.executable)) {}

    Result<ordered_json> check() {
        auto offer = target_ ? platform::check_for_update(setup_.options)
                             : Result<std::optional<platform::UpdateOffer>>(target_.error().context("update check failed"));
        // Locked only once the request has returned, so a slow server doesn't hold up the other
        // commands.
        std::lock_guard lock(mutex_);
        package_.reset();
        // A failed check offers nothing: an earlier offer must not be installed after it.
        pending_.reset();
        if (!offer) return logged_failure(std::move(offer).error());
        pending_ = *offer;
        if (!*offer) {
            logging::log(logging::Level::info, "update check: " + setup_.options.current_version + " is the latest version");
            // A null reply, not an error, tells the page that it is up to date.
            return ordered_json(nullptr);
        }
        const auto& o = **offer;
        logging::log(logging::Level::info, "update check: " + o.version + " is offered");
        ordered_json reply{{"version", o.version},
                           {"currentVersion", setup_.options.current_version},
                           {"notes", o.notes.empty() ? ordered_json(nullptr) : ordered_json(o.notes)},
                           {"date", o.pub_date.empty() ? ordered_json(nullptr) : ordered_json(o.pub_date)}};
        return reply;
    }

    using Emitter = std::function<void(const json&)>;

    // Needs an offer from an earlier check. A failed download keeps that offer, so it can be tried
    // again without another check.
    Status download(const Emitter& emit) {
        if (!target_) return logged_failure(target_.error().context("update download failed"));
        std::optional<platform::UpdateOffer> offer;
        {
            std::lock_guard lock(mutex_);
            if (!pending_) return logged_failure(Error("no update to download: check for updates first"));
            if (busy_) return logged_failure(Error("an update download is already running"));
            busy_ = true;
            // Works on a copy, because a check that runs during the transfer may reset or replace
            // the stored offer.
            offer = pending_;
        }
        platform::TransferEvents events;
        events.started = [&](std::optional<std::uint64_t> length) {
            emit({{"event", "Started"}, {"data", {{"contentLength", length ? json(*length) : json(nullptr)}}}});
        };
        events.chunk = [&](std::size_t n) { emit({{"event", "Progress"}, {"data", {{"chunkLength", n}}}}); };
        auto verified = platform::download_update(setup_.options, *offer, events);
        std::lock_guard lock(mutex_);
        // Cleared before the result is looked at, so a failed download also makes room for the
        // next one.
        busy_ = false;
        if (!verified) return logged_failure(std::move(verified).error());
        logging::log(logging::Level::info, "update " + verified->version + " downloaded and verified (" +
                                               std::to_string(verified->package.size()) + " bytes)");
        // Still under the mutex: an emitter must not call back into this service on the same
        // thread, or it would deadlock.
        emit({{"event", "Finished"}});
        package_ = std::move(*verified);
        return {};
    }

    Status install() {
        if (!target_) return logged_failure(target_.error().context("the update could not be installed"));
        platform::VerifiedUpdate update;
        {
            std::lock_guard lock(mutex_);
            if (!package_) return logged_failure(Error("no verified update to install: download it first"));
            if (busy_) return logged_failure(Error("an update download is already running"));
            busy_ = true;
            // Taken out before installing, so one package is tried once. After a failure the page
            // has to download again, but the offer is still there for that.
            update = std::move(*package_);
            package_.reset();
        }
        auto st = platform::install_package(update.package, *target_);
        std::lock_guard lock(mutex_);
        busy_ = false;
        if (!st) return logged_failure(std::move(st).error().context("the update could not be installed"));
        logging::log(logging::Level::info, "update " + update.version + " installed into " + target_->prefix.string());
        // The offer has been used up; a further download is refused until a new check finds one.
        pending_.reset();
        return {};
    }

    // Stops the engine so that engine.lock is free, then becomes the installed program.
    UpdaterSetup::EmitFn emit_hook() const { return setup_.emit; }

    // Returns only when the program could not be replaced, and by then the engine is already
    // stopped.
    Error restart(EngineState& engine) {
        stop_engine(engine);
        // Without a located install the program's own path is used, so a restart works even where
        // updating doesn't.
        const auto exe = target_ ? target_->executable() : setup_.executable;
        auto args = setup_.arguments;
        // The first argument is by convention the program's name, so an empty list becomes one
        // holding just the path.
        if (args.empty()) args.push_back(exe.string());
        logging::log(logging::Level::info, "restarting as " + exe.string());
        // A successful exec discards this process's memory, and any log lines still buffered there
        // with it.
        logging::flush();
        return logged_failure(setup_.exec ? setup_.exec(exe, args) : platform::exec_replacing_self(exe, args));
    }

private:
    UpdaterSetup setup_;
    Result<platform::InstallTarget> target_;
    std::mutex mutex_;
    std::optional<platform::UpdateOffer> pending_;
    std::optional<platform::VerifiedUpdate> package_;
    bool busy_ = false;
};

namespace {

// Progress goes to the window that asked, through the main thread, which owns the web views.
UpdaterService::Emitter emitter_for(const UpdaterService& service, const IpcCall& call, ShellState& state) {
    // The hook runs directly on the thread that downloads, without passing through the main
    // thread.
    if (auto hook = service.emit_hook()) {
        return [hook, window = call.window_label](const json& payload) { hook(window, payload); };
    }
    platform::Desktop* desktop = state.desktop;
    // With no desktop the progress is dropped, but the download itself still runs.
    if (!desktop) return [](const json&) {};
    return [desktop, window = call.window_label](const json& payload) {
        // Captured by value, since the posted task may run after this call has returned.
        platform::Desktop::post([desktop, window, payload] { desktop->emit(window, UPDATER_EVENT, payload); });
    };
}

}  // namespace

// Every updater call waits on the network or the disk: none may hold a runtime thread.
void register_updater_commands(CommandTable& table, UpdaterSetup setup) {
    // Shared by the handlers below, so what one command stores is there for the next, whichever
    // window calls.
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
        // Skipped when the download failed; the single reply then carries the download's error.
        if (st) st = service->install();
        reply_status(call, st);
    });
    table.add("plugin:process|restart", RunOn::in_place, [service](IpcCall& call, ShellState& state) {
        // Only a failure is ever answered, because after a successful restart this process is
        // gone.
        call.reply.reject(service->restart(state.engine).chain());
    });
}

// Here `exec` must be set: unlike the restart command, this has no fallback, and calling an empty
// function throws.
void repair_interrupted_update(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                               const ExecFn& exec) {
    const auto target = platform::locate_install(executable);
    if (!target) return;  // nothing this user could have installed into
    auto repaired = platform::repair_interrupted_installs(*target);
    if (!repaired) {
        logging::log(logging::Level::warn, repaired.error().chain());
        return;
    }
    if (repaired->install_under_way) {
        logging::log(logging::Level::info, "an update install into " + target->prefix.string() +
                                               " is under way in another process; it is left to finish");
        return;
    }
    for (const auto& what : repaired->done) logging::log(logging::Level::info, what);
    // The running program is still the installed one, so start-up carries on in this process.
    if (!repaired->program_replaced) return;
    logging::log(logging::Level::info, "starting the restored program " + target->executable().string() +
                                           " in place of the one the roll-back replaced");
    // Flushed before the process is replaced. Should that fail, the error is logged and start-up
    // continues in the present program.
    logging::flush();
    (void)logged_failure(exec(target->executable(), arguments));
}

// Leaves both hooks empty, so progress goes to the calling window and a restart uses the real
// exec.
UpdaterSetup program_updater_setup(const config::AppContext& context) {
    UpdaterSetup setup;
    setup.options = platform::default_updater_options(context.updater, context.identity.version);
    setup.executable = platform::own_executable();
    setup.arguments = platform::own_arguments();
    return setup;
}

}  // namespace quillmat::shell
