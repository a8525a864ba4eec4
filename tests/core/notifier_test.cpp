/*
 * Checks which notifications get through, in what order and from which thread, by running scripted
 * calls against receivers that record what reaches them. Time comes from a clock moved by hand, so
 * a 30 s period passes without sleeping. A notification goes through a throttle, a background
 * queue or both before it lands in a receiver. The receivers guard their records with a mutex
 * because calls can come from several threads. The background tests open the blocking receiver
 * first, then let go of the queue, and only then read the record.
 */
#include "core/process/notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/logging.h"
#include "tests/support/temp_dir.h"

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
        // Returns a copy made under the lock, so a test can compare it while other threads still
        // notify.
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
    // The returned function keeps a pointer to this clock, so the clock must be declared before
    // the notifier that uses it and outlive it.
    notifier::ThrottledNotifier::Clock fn() {
        return [this] { return std::chrono::steady_clock::time_point(now.load()); };
    }
};

const std::string DONE = "Birch Run processing done";
// The lower-case "failed" in this title is what puts a notification in the failed count of a
// summary.
const std::string FAILED = "Birch Run processing failed";

// Builds the expected pair, compared character for character; the total is passed separately, so
// callers must keep it equal to done plus failed.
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

// A summary counts what came since the previous one, including the opening notification already
// shown, but not the one that brings it. In the second case "a" to "d" give 4 (3 done, 1 failed)
// and "e" follows separately. The period there runs from clock zero, not from "a": 30 s is enough
// although "a" came at 1 s, while 29.999 s is not. In the first case this lets "b" bring a summary
// at 101 s, one second after "a".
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
            // Odd threads send failures and even ones successes, so each outcome gets 4 * 200 =
            // 800 calls.
            threads.emplace_back([&, t] {
                for (int i = 0; i < EACH; ++i) throttled.notify(t % 2 ? FAILED : DONE, "x");
            });
        }
    }
    // The threads were joined at the end of the block above. The clock stood still meanwhile, so
    // one call of 1600 got through; which one depends on scheduling, so its title is not checked.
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
        // One share is the test's own, the other two belong to the forwarders inside the
        // throttles.
        EXPECT_EQ(recorder.use_count(), 3);
        first.notify(DONE, "1");
        second.notify(FAILED, "2");
        // Falls within the period of "first" and is only counted. Destroying the throttle brings
        // no summary for it, so the record below stays at two entries.
        first.notify(DONE, "held");
    }
    EXPECT_EQ(recorder.use_count(), 1);
    EXPECT_EQ(recorder->shown(), (std::vector<Shown>{{DONE, "1"}, {FAILED, "2"}}));

    notifier::SilentNotifier silent;
    silent.notify(DONE, "nothing happens");
}

namespace {

// Holds every call until the test opens the gate, recording what it was given.
class Gate final : public notifier::Notifier {
public:
    void notify(const std::string& title, const std::string& body) override {
        std::unique_lock lock(mutex_);
        // Counted before the wait, so a test can see that a call has arrived while it still hangs.
        ++entered_;
        // The predicate lets calls made after opening pass straight through and ignores spurious
        // wake-ups.
        opened_.wait(lock, [&] { return open_; });
        shown_.emplace_back(title, body);
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    int entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }
    std::vector<Shown> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    int entered_ = 0;
    std::vector<Shown> shown_;
};

std::size_t log_count(const std::string& needle) {
    // Flushed first so that lines logged just before are found; a line counts once however often
    // it holds the text.
    quillmat::logging::flush();
    std::size_t n = 0;
    for (const auto& line : quillmat::logging::get_logs(10000)) n += line.find(needle) != std::string::npos;
    return n;
}

}  // namespace

TEST(BackgroundNotifier, CallersNeverWaitAndTheOldestWaitingAreDropped) {
    testsupport::TempDir data;
    quillmat::logging::init(data.path());
    auto gate = std::make_shared<Gate>();
    auto posted = notifier::post_in_background(gate, 3);

    std::atomic<bool> sent{false};
    std::jthread caller([&] {
        posted->notify(DONE, "0");
        while (gate->entered() == 0) std::this_thread::yield();  // "0" is now with the service
        // With room for three, "4", "5" and "6" push out "1", "2" and "3". Had "0" still been
        // queued, it would have taken a place and changed which ones are dropped.
        for (int i = 1; i <= 6; ++i) posted->notify(DONE, std::to_string(i));
        sent = true;
    });
    ASSERT_TRUE(testsupport::wait_until([&] { return sent.load(); }, 60s)) << "a caller waited for the service";
    EXPECT_EQ(gate->entered(), 1);
    // Three notifications were dropped, yet the warning is logged once.
    EXPECT_EQ(log_count("the oldest waiting notifications are dropped"), 1u);

    // Must come before the reset, which could not deliver the waiting ones while "0" still hangs
    // at the gate.
    gate->open();
    posted.reset();  // the last share passes on what waits
    EXPECT_EQ(gate->shown(), (std::vector<Shown>{{DONE, "0"}, {DONE, "4"}, {DONE, "5"}, {DONE, "6"}}));
}

TEST(BackgroundNotifier, ThrottleSummariesTakeTheSameRoad) {
    auto gate = std::make_shared<Gate>();
    {
        FakeClock clock;
        // The throttle holds the only share of the queue, so leaving this block delivers what
        // waits before the record is read.
        notifier::ThrottledNotifier throttled(notifier::notify_shared(notifier::post_in_background(gate)), clock.fn());
        throttled.notify(DONE, "a");
        throttled.notify(DONE, "b");
        clock.now = 31s;
        throttled.notify(FAILED, "c");  // brings the summary while the service still hangs on "a"
        gate->open();
    }
    EXPECT_EQ(gate->shown(), (std::vector<Shown>{{DONE, "a"}, summary(2, 2, 0), {FAILED, "c"}}));
}
