/*
 * Thins out bursts of notifications: the first of a period reaches the wrapped notifier, later
 * ones only raise a success or failure count, and the next call after the period sends the counts
 * as a summary.
 */
#include "core/notifier.h"

#include <utility>

#include <fmt/format.h>

namespace quillmat::notifier {

namespace {

constexpr auto SUMMARY_PERIOD = std::chrono::seconds(30);
constexpr const char* SUMMARY_TITLE = "Birch Run";

// Lets an owner that demands a unique_ptr use a notifier that others also hold.
class SharedForwarder final : public Notifier {
public:
    explicit SharedForwarder(std::shared_ptr<Notifier> shared) : shared_(std::move(shared)) {}
    void notify(const std::string& title, const std::string& body) override { shared_->notify(title, body); }

private:
    std::shared_ptr<Notifier> shared_;
};

}  // namespace

// `clock_` must be declared before `last_summary_`: members initialise in declaration order, and
// this calls the stored clock.
ThrottledNotifier::ThrottledNotifier(std::unique_ptr<Notifier> inner, Clock clock)
    : inner_(std::move(inner)), clock_(std::move(clock)), last_summary_(clock_()) {}

void ThrottledNotifier::notify(const std::string& title, const std::string& body) {
    std::unique_lock lock(mutex_);
    const auto now = clock_();
    if (now - last_summary_ >= SUMMARY_PERIOD && done_ + failed_ != 0) {
        // The counts include the notification shown at the start of the period.
        inner_->notify(SUMMARY_TITLE,
                       fmt::format("另有 {} 个文件已处理（成功 {} / 失败 {}）", done_ + failed_, done_, failed_));
        last_summary_ = clock_();
        done_ = 0;
        failed_ = 0;
    }
    if (title.find("failed") != std::string::npos) {
        ++failed_;
    } else {
        ++done_;
    }
    // Decided under the lock, so of several racing calls just one sees a total of 1.
    const bool first_of_period = done_ + failed_ == 1;
    lock.unlock();
    if (first_of_period) inner_->notify(title, body);
}

std::unique_ptr<Notifier> notify_shared(std::shared_ptr<Notifier> shared) {
    return std::make_unique<SharedForwarder>(std::move(shared));
}

}  // namespace quillmat::notifier
