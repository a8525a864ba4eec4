/*
 * Wraps one notifier in another to throttle, share or queue what passes through. The throttling
 * wrapper counts calls under its lock and turns the counts into a summary on the first call at
 * least 30 seconds after the last one. The queueing wrapper splits the work: notify() adds to a
 * bounded queue, and a worker thread takes entries out in order and delivers them with the lock
 * released.
 */
#include "core/process/notifier.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/base/logging.h"

namespace quillmat::notifier {

namespace {

constexpr auto SUMMARY_PERIOD = std::chrono::seconds(30);
constexpr const char* SUMMARY_TITLE = "Birch Run";

class SharedForwarder final : public Notifier {
public:
    explicit SharedForwarder(std::shared_ptr<Notifier> shared) : shared_(std::move(shared)) {}
    void notify(const std::string& title, const std::string& body) override { shared_->notify(title, body); }

private:
    std::shared_ptr<Notifier> shared_;
};

class BackgroundNotifier final : public Notifier {
public:
    // A capacity of 0 becomes 1: with 0, notify() would pop from an empty queue.
    BackgroundNotifier(std::shared_ptr<Notifier> inner, std::size_t capacity)
        : inner_(std::move(inner)), capacity_(std::max<std::size_t>(capacity, 1)), thread_([this] { run(); }) {}

    // Only closes the queue; the wait for the worker happens afterwards, when thread_ is
    // destroyed. The worker watches closed_ and not the jthread's stop request, so without this
    // flag the join would never end.
    ~BackgroundNotifier() override {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        wake_.notify_all();
    }

    BackgroundNotifier(const BackgroundNotifier&) = delete;
    BackgroundNotifier& operator=(const BackgroundNotifier&) = delete;

    void notify(const std::string& title, const std::string& body) override {
        bool first_drop = false;
        {
            std::lock_guard lock(mutex_);
            // The entry being delivered has already left the queue and does not count towards the
            // capacity.
            if (queue_.size() >= capacity_) {
                queue_.pop_front();
                first_drop = !dropping_;
                dropping_ = true;
            }
            queue_.emplace_back(title, body);
        }
        wake_.notify_one();
        if (first_drop) {
            logging::log(logging::Level::warn, fmt::format("The notification service is not keeping up; the oldest waiting "
                                             "notifications are dropped (at most {} wait)",
                                             capacity_));
        }
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [&] { return closed_ || !queue_.empty(); });
            // closed_ is not tested here, so the thread ends only on an empty queue and entries
            // waiting at closing are still delivered.
            if (queue_.empty()) return;
            auto [title, body] = std::move(queue_.front());
            queue_.pop_front();
            // Holding the lock through a slow delivery would make notify() wait for it too.
            lock.unlock();
            try {
                inner_->notify(title, body);
            } catch (const std::exception& e) {
                logging::log(logging::Level::error, fmt::format("Notification failed: {}", e.what()));
            } catch (...) {
                logging::log(logging::Level::error, "Notification failed with an unknown exception");
            }
            lock.lock();
            // Once the service has caught up, a later overflow is news again.
            if (queue_.empty()) dropping_ = false;
        }
    }

    std::shared_ptr<Notifier> inner_;
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<std::string, std::string>> queue_;
    bool closed_ = false;
    bool dropping_ = false;
    std::jthread thread_;  // last: it starts once everything above exists, and is joined first
};

}  // namespace

ThrottledNotifier::ThrottledNotifier(std::unique_ptr<Notifier> inner, Clock clock)
    : inner_(std::move(inner)), clock_(std::move(clock)), last_summary_(clock_()) {}

void ThrottledNotifier::notify(const std::string& title, const std::string& body) {
    std::unique_lock lock(mutex_);
    const auto now = clock_();
    // No timer runs: counts from a finished period wait for the next call.
    if (now - last_summary_ >= SUMMARY_PERIOD && done_ + failed_ != 0) {
        // The counts include the notification shown at the start of the period.
        inner_->notify(SUMMARY_TITLE,
                       fmt::format("另有 {} 个文件已处理（成功 {} / 失败 {}）", done_ + failed_, done_, failed_));
        last_summary_ = clock_();
        done_ = 0;
        failed_ = 0;
    }
    // The outcome is read from the title alone, case-sensitively; a title without this word counts
    // as a success.
    if (title.find("failed") != std::string::npos) {
        ++failed_;
    } else {
        ++done_;
    }
    // Also true right after a summary, which has reset the counts. Five calls within the first 30
    // seconds show one notification; a sixth after that shows a summary of 5, then itself.
    const bool first_of_period = done_ + failed_ == 1;
    lock.unlock();
    if (first_of_period) inner_->notify(title, body);
}

std::unique_ptr<Notifier> notify_shared(std::shared_ptr<Notifier> shared) {
    return std::make_unique<SharedForwarder>(std::move(shared));
}

std::shared_ptr<Notifier> post_in_background(std::shared_ptr<Notifier> inner, std::size_t capacity) {
    return std::make_shared<BackgroundNotifier>(std::move(inner), capacity);
}

}  // namespace quillmat::notifier
