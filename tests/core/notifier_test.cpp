#include "core/notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace notifier = quillmat::notifier;
using namespace std::chrono_literals;
using Shown = std::pair<std::string, std::string>;

namespace {

class Recorder final : public notifier::Notifier {
public:
    void notify(const std::string& title, const std::string& body) override {
        std::lock_guard lock(mutex_);
        shown_.emplace_back(title, body);
    }
    std::vector<Shown> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    std::mutex mutex_;
    std::vector<Shown> shown_;
};

// A clock that stands still until the test moves it; starts at the epoch of steady_clock.
struct FakeClock {
    std::atomic<std::chrono::steady_clock::duration> now{};
    notifier::ThrottledNotifier::Clock fn() {
        return [this] { return std::chrono::steady_clock::time_point(now.load()); };
    }
};

const std::string DONE = "Birch Run processing done";
const std::string FAILED = "Birch Run processing failed";

Shown summary(int total, int done, int failed) {
    return {"Birch Run", "另有 " + std::to_string(total) + " 个文件已处理（成功 " + std::to_string(done) + " / 失败 " +
                             std::to_string(failed) + "）"};
}

struct Event {
    std::chrono::milliseconds at;
    std::string title;
    std::string body;
};

struct Timeline {
    const char* name;
    std::vector<Event> events;
    std::vector<Shown> want;
};

}  // namespace

TEST(ThrottledNotifier, Timelines) {
    const std::vector<Timeline> cases = {
        {"a burst after a quiet start, then one more after 30 s",
         {{100s, DONE, "a"}, {101s, DONE, "b"}, {102s, DONE, "c"}, {140s, DONE, "d"}},
         {{DONE, "a"}, summary(1, 1, 0), {DONE, "b"}, summary(2, 2, 0), {DONE, "d"}}},
        {"held back until a notification comes at 30 s",
         {{1s, DONE, "a"}, {2s, FAILED, "b"}, {5s, DONE, "c"}, {29'999ms, DONE, "d"}, {30s, DONE, "e"}},
         {{DONE, "a"}, summary(4, 3, 1), {DONE, "e"}}},
        {"without a later notification no summary is ever shown",
         {{1s, DONE, "a"}, {2s, FAILED, "b"}, {5s, DONE, "c"}},
         {{DONE, "a"}}},
        {"only a title containing lower-case failed counts as failed",
         {{0s, FAILED, "a"}, {1s, DONE, "b"}, {2s, "Birch Run processing FAILED", "c"}, {3s, "xfailedx", "d"},
          {31s, DONE, "e"}},
         {{FAILED, "a"}, summary(4, 2, 2), {DONE, "e"}}},
        {"the period restarts at the summary, not at the first notification",
         {{0s, DONE, "a"}, {10s, DONE, "b"}, {31s, DONE, "c"}, {50s, DONE, "d"}, {60s, DONE, "e"}, {61s, DONE, "f"}},
         {{DONE, "a"}, summary(2, 2, 0), {DONE, "c"}, summary(3, 3, 0), {DONE, "f"}}},
        {"a failure can open a period and is shown",
         {{0s, FAILED, "a"}, {40s, FAILED, "b"}},
         {{FAILED, "a"}, summary(1, 0, 1), {FAILED, "b"}}},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        auto recorder = std::make_shared<Recorder>();
        notifier::ThrottledNotifier throttled(notifier::notify_shared(recorder), clock.fn());
        for (const auto& e : c.events) {
            clock.now = e.at;
            throttled.notify(e.title, e.body);
        }
        EXPECT_EQ(recorder->shown(), c.want) << c.name;
    }
}

TEST(ThrottledNotifier, ConcurrentCallersShowOneAndCountAll) {
    FakeClock clock;
    auto recorder = std::make_shared<Recorder>();
    notifier::ThrottledNotifier throttled(notifier::notify_shared(recorder), clock.fn());
    constexpr int THREADS = 8;
    constexpr int EACH = 200;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < EACH; ++i) throttled.notify(t % 2 ? FAILED : DONE, "x");
            });
        }
    }
    EXPECT_EQ(recorder->shown().size(), 1u);
    clock.now = 30s;
    throttled.notify(DONE, "last");
    const auto shown = recorder->shown();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[1], summary(THREADS * EACH, THREADS / 2 * EACH, THREADS / 2 * EACH));
    EXPECT_EQ(shown[2], (Shown{DONE, "last"}));
}

TEST(Notifiers, ForwardersShareOneNotifierAndReleaseTheirShare) {
    auto recorder = std::make_shared<Recorder>();
    FakeClock clock;
    {
        notifier::ThrottledNotifier first(notifier::notify_shared(recorder), clock.fn());
        notifier::ThrottledNotifier second(notifier::notify_shared(recorder), clock.fn());
        EXPECT_EQ(recorder.use_count(), 3);
        first.notify(DONE, "1");
        second.notify(FAILED, "2");
        first.notify(DONE, "held");
    }
    EXPECT_EQ(recorder.use_count(), 1);
    EXPECT_EQ(recorder->shown(), (std::vector<Shown>{{DONE, "1"}, {FAILED, "2"}}));

    notifier::SilentNotifier silent;
    silent.notify(DONE, "nothing happens");
}
