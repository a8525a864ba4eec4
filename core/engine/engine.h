// The long-running engine: holds engine.lock, watches the watch folders of usable tasks, turns
// files that kept their size for the quiet period into jobs for its workers, and rebuilds its task
// table when task files or the configuration file change.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/base/error.h"
#include "core/process/notifier.h"
#include "core/engine/watcher.h"

namespace quillmat::engine {

// How often the engine hands stable files to its workers and looks after its watches.
inline constexpr std::chrono::milliseconds TICK_INTERVAL{300};
// A reload waits this long after the first signal of a burst, so that an editor's several writes
// of one save rebuild the task table once.
inline constexpr std::chrono::milliseconds RELOAD_DEBOUNCE{600};
// Reload signals that may wait at once; one more adds nothing the waiting ones do not already do.
inline constexpr int MAX_QUEUED_RELOADS = 4;
// The range the configured worker count is held to.
inline constexpr std::uint32_t MIN_WORKERS = 1;
inline constexpr std::uint32_t MAX_WORKERS = 8;

// The wake-ups of one run: the exit (its sender closed) and reload signals (at most
// MAX_QUEUED_RELOADS waiting; a signal that does not fit is dropped).
class Mailbox {
public:
    enum class Wake { tick, reload, exit };

    void close();
    bool closed();
    bool try_reload();
    // Waits until `deadline` (a tick), a reload signal or the exit, whichever comes first.
    Wake wait_until(std::chrono::steady_clock::time_point deadline);

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool closed_ = false;
    int reloads_ = 0;
};

// The sending side of the exit channel: dropping it tells the engine to stop.
class ExitSender {
public:
    explicit ExitSender(std::shared_ptr<Mailbox> mailbox) : mailbox_(std::move(mailbox)) {}
    ExitSender(ExitSender&&) noexcept = default;
    ExitSender& operator=(ExitSender&& other) noexcept {
        if (this != &other) {
            close();
            mailbox_ = std::move(other.mailbox_);
        }
        return *this;
    }
    ~ExitSender() { close(); }
    void close() {
        if (mailbox_) mailbox_->close();
        mailbox_.reset();
    }

private:
    std::shared_ptr<Mailbox> mailbox_;
};

struct ExitChannel {
    ExitSender sender;
    std::shared_ptr<Mailbox> receiver;
};

ExitChannel exit_channel();

// A started engine: holds the lock, its workers and its watches until it handles the exit (or
// goes). step() does one wake-up's work as of `now`, so tests can drive it with fixed times;
// loop() waits on the mailbox for the next wake-up, or the next tick, and steps, until the exit.
// One thread drives an engine; its watchers and workers run on threads of their own.
class Engine {
public:
    using Clock = std::chrono::steady_clock;

    // Takes the lock in the data folder and starts workers and watches. Errors as run()'s.
    static Result<Engine> start(const std::filesystem::path& config_path, std::shared_ptr<notifier::Notifier> notifier,
                                std::shared_ptr<Mailbox> exit, std::shared_ptr<std::atomic<bool>> paused,
                                WatcherFactory watch);
    Engine(Engine&&) noexcept;
    Engine& operator=(Engine&&) noexcept;
    ~Engine();

    // A tick hands files quiet since QUIET_PERIOD before `now` to the workers and rebuilds the
    // task table once RELOAD_DEBOUNCE has passed since the first reload signal; a reload starts
    // that wait; the exit stops the engine. False once the exit has been handled.
    bool step(Mailbox::Wake wake, Clock::time_point now);
    void loop();

private:
    struct Impl;
    explicit Engine(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Runs until the exit channel closes. Errors only while starting (lock, history, configuration,
// workers); afterwards every failure is logged and the engine runs on.
Status run(const std::filesystem::path& config_path, std::shared_ptr<notifier::Notifier> notifier,
           std::shared_ptr<Mailbox> exit, std::shared_ptr<std::atomic<bool>> paused, WatcherFactory watch);

}  // namespace quillmat::engine
