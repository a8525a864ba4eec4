// The image memory budget: holders never together exceed it, waiters get in as it frees up and in
// the order they came.
#include "core/process/pixel_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imaging/transcode.h"

namespace pixel_budget = quillmat::pixel_budget;

namespace {

// Polls until `done` holds; fails the test after a deadline generous for any machine.
template <typename F>
bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(PixelBudget, EightWorkersNeverHoldMoreThanTheBudget) {
    constexpr std::uint64_t IMAGE = 100;
    pixel_budget::Budget budget(3 * IMAGE + IMAGE / 2);
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i) {
        workers.emplace_back([&] {
            auto lease = budget.reserve(IMAGE);
            gate.wait();
        });
    }
    ASSERT_TRUE(eventually([&] { return budget.stats().in_use == 3 * IMAGE; }));
    // The other five wait while three hold their share.
    EXPECT_EQ(budget.stats().reservations, 3u);
    open.set_value();
    for (auto& w : workers) w.join();

    const auto stats = budget.stats();
    EXPECT_EQ(stats.reservations, 8u);
    EXPECT_EQ(stats.in_use, 0u);
    EXPECT_EQ(stats.peak, 3 * IMAGE);
}

TEST(PixelBudget, RequestAboveTheWholeBudgetWaitsForEveryoneElse) {
    pixel_budget::Budget budget(10);
    auto small = budget.reserve(4);
    auto big = std::async(std::launch::async, [&] { return budget.reserve(1000); });
    small.release();
    auto lease = big.get();
    EXPECT_EQ(lease.bytes(), 10u);
    EXPECT_EQ(budget.stats().peak, 10u);
    lease.release();
    EXPECT_EQ(budget.stats().in_use, 0u);
}

TEST(PixelBudget, ALargeRequestIsNotOvertakenBySmallerOnes) {
    pixel_budget::Budget budget(10);
    auto held = budget.reserve(6);
    std::mutex m;
    std::vector<std::string> order;
    auto take = [&](std::string name, std::uint64_t bytes) {
        auto lease = budget.reserve(bytes);
        std::lock_guard lock(m);
        order.push_back(std::move(name));
        return lease;
    };
    auto large = std::async(std::launch::async, take, "large", 8);
    ASSERT_TRUE(eventually([&] { return budget.stats().waiting == 1; }));
    // Four bytes are free and three would fit, but the large request came first.
    auto small = std::async(std::launch::async, take, "small", 3);
    ASSERT_TRUE(eventually([&] { return budget.stats().waiting == 2; }));
    EXPECT_EQ(budget.stats().reservations, 1u);

    held.release();
    auto large_lease = large.get();
    EXPECT_EQ(budget.stats().in_use, 8u);
    EXPECT_EQ(budget.stats().waiting, 1u) << "the small one waits for room behind it";
    large_lease.release();
    small.get().release();
    EXPECT_EQ(order, (std::vector<std::string>{"large", "small"}));
    EXPECT_EQ(budget.stats().in_use, 0u);
}

TEST(PixelBudget, EightWorkersOnLargeAvifPhotosOfAnEightGigabyteMachine) {
    // A quarter of 8 GiB, and the need of a 24 MP JPEG (three bytes a pixel) converted to AVIF.
    constexpr std::uint64_t CAPACITY = 2048ULL * 1024 * 1024;
    const std::uint64_t need = 6000ULL * 4000 * 3 +
                               pixel_budget::encoder_bytes(quillmat::transcode::OutputFormat::Avif, 6000, 4000);
    pixel_budget::Budget budget(CAPACITY);
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i) {
        workers.emplace_back([&] {
            auto lease = budget.reserve(need);
            gate.wait();
        });
    }
    ASSERT_TRUE(eventually([&] { return budget.stats().reservations == CAPACITY / need; }));
    ASSERT_TRUE(eventually([&] { return budget.stats().waiting == 8 - CAPACITY / need; }));
    // libaom's working memory is counted, so no more encodes run than the budget can carry: two.
    EXPECT_EQ(CAPACITY / need, 2u);
    open.set_value();
    for (auto& w : workers) w.join();
    EXPECT_EQ(budget.stats().reservations, 8u);
}

TEST(PixelBudget, ProcessBudgetHoldsAtLeastOneImageAtTheDecodeLimit) {
    EXPECT_GE(pixel_budget::process_budget().stats().capacity, quillmat::transcode::DECODE_LIMIT_BYTES);
    EXPECT_FALSE(pixel_budget::size_process_budget(1)) << "a budget in use keeps its size";
}

}  // namespace
