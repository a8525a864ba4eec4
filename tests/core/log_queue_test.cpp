/*
 * Exercises a bounded line queue that one consumer drains. The first three tests run on one thread
 * and pin down overflow, memory use and the idle condition; the last sets four producers against a
 * writer thread. A consumer calls take to get a line and then done once it has dealt with it, and
 * wait_idle holds back until both have happened.
 */
#include "core/base/log_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

using quillmat::logging::LineQueue;

namespace {

// Counts the bytes the queue holds from its allocator at any moment.
template <typename T>
struct CountingAlloc {
    using value_type = T;
    std::atomic<long>* live;
    explicit CountingAlloc(std::atomic<long>* l) : live(l) {}
    // Containers rebind the allocator to their internal types. Sharing the pointer keeps those
    // allocations, such as a deque's block index, in the same total.
    template <typename U>
    CountingAlloc(const CountingAlloc<U>& other) : live(other.live) {}
    T* allocate(std::size_t n) {
        *live += static_cast<long>(n * sizeof(T));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) {
        *live -= static_cast<long>(n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const CountingAlloc<U>& other) const { return live == other.live; }
};

}  // namespace

TEST(LineQueue, FullQueueDropsTheOldestAndKeepsOrder) {
    LineQueue<int> q(3);
    std::vector<bool> kept;
    for (int i = 1; i <= 5; ++i) kept.push_back(q.push(i));
    // The pushes of 4 and 5 return false although both values are stored: false tells that an
    // older line, 1 and then 2, was dropped to make room.
    EXPECT_EQ(kept, (std::vector<bool>{true, true, true, false, false}));
    EXPECT_EQ(q.dropped(), 2u);
    ASSERT_EQ(q.size(), 3u);
    for (int want : {3, 4, 5}) {
        EXPECT_EQ(q.take(), want);
        q.done();
    }
}

TEST(LineQueue, HoldsMemoryOnlyForTheLinesInIt) {
    using Line = std::array<char, 400>;
    std::atomic<long> live{0};
    LineQueue<Line, CountingAlloc<Line>> q(128'000, CountingAlloc<Line>(&live));
    const long empty = live.load();
    // Reserving 128,000 lines of 400 bytes would take 51,200,000 bytes, far above this bound.
    EXPECT_LT(empty, 64 * 1024) << "an idle queue must not reserve its capacity";

    constexpr int lines = 20'000;
    for (int i = 0; i < lines; ++i) q.push(Line{});
    EXPECT_GE(live.load(), static_cast<long>(lines * sizeof(Line)));

    for (int i = 0; i < lines; ++i) {
        q.take();
        q.done();
    }
    // What is left is the deque's index of blocks, a small fraction of what the lines took.
    EXPECT_LT(live.load(), static_cast<long>(lines * sizeof(Line)) / 10);
}

TEST(LineQueue, IdleOnlyWhenEveryTakenLineIsDone) {
    LineQueue<int> q(10);
    // The current time as deadline turns wait_idle into an immediate check.
    const auto now = [] { return std::chrono::steady_clock::now(); };
    EXPECT_TRUE(q.wait_idle(now()));
    q.push(1);
    EXPECT_FALSE(q.wait_idle(now()));
    q.take();
    EXPECT_FALSE(q.wait_idle(now())) << "a line being written is not written yet";
    q.done();
    EXPECT_TRUE(q.wait_idle(now()));
}

TEST(LineQueue, WaitIdleWakesWhenTheWriterCatchesUp) {
    LineQueue<int> q(1'000'000);
    std::atomic<int> sum{0};
    std::jthread writer([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            const int v = q.take();
            if (v < 0) break;
            sum += v;
            q.done();
        }
    });
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int i = 1; i <= 1000; ++i) q.push(i);
        });
    }
    // Clearing joins the producers, so the 4000 pushes are complete before the wait. Otherwise the
    // queue could be idle for a moment between two pushes.
    callers.clear();
    ASSERT_TRUE(q.wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    EXPECT_EQ(sum.load(), 4 * 500500);
    // The writer may be waiting inside take, where it cannot check its stop token. The negative
    // value gets it out of the loop before its destructor joins it.
    q.push(-1);
}
