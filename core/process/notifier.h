// Notifiers: how the engine tells the user about processed files.
//
// `Notifier` is the one-operation interface; `SilentNotifier` shows nothing; `ThrottledNotifier`
// shows the first notification of a period and later one summary of the ones it held back;
// notify_shared() makes a forwarder to a notifier shared by several owners; post_in_background()
// puts a queue and a thread of its own in front of a slow notifier. The desktop implementation
// lives in the platform layer. Every implementation may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quillmat::notifier {

class Notifier {
public:
    virtual ~Notifier() = default;
    // Never fails and never waits for the user.
    virtual void notify(const std::string& title, const std::string& body) = 0;
};

class SilentNotifier final : public Notifier {
public:
    void notify(const std::string&, const std::string&) override {}
};

class ThrottledNotifier final : public Notifier {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The period starts now, by `clock`.
    explicit ThrottledNotifier(std::unique_ptr<Notifier> inner, Clock clock = &std::chrono::steady_clock::now);

    void notify(const std::string& title, const std::string& body) override;

private:
    std::unique_ptr<Notifier> inner_;
    Clock clock_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point last_summary_;
    std::uint32_t done_ = 0;
    std::uint32_t failed_ = 0;
};

// A notifier that passes every notification on to `shared`, keeping it alive while it lives.
std::unique_ptr<Notifier> notify_shared(std::shared_ptr<Notifier> shared);

// Notifications waiting for a slow notification service; a burst beyond this is stale anyway.
inline constexpr std::size_t NOTIFY_QUEUE_CAPACITY = 16;

// A notifier whose notify() only queues: one thread of its own passes each notification on to
// `inner`, in order, so callers never wait for the notification service. When `capacity` wait
// already, the oldest is dropped, with one WARN line for each run of drops. When the last share
// goes, the thread passes on what still waits and ends; the last share's release waits for it.
std::shared_ptr<Notifier> post_in_background(std::shared_ptr<Notifier> inner,
                                             std::size_t capacity = NOTIFY_QUEUE_CAPACITY);

}  // namespace quillmat::notifier
