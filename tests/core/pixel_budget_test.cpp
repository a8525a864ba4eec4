// The pixel memory budget: holders never together exceed it, waiters get in as it frees up.
#include "core/process/pixel_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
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

TEST(PixelBudget, ProcessBudgetHoldsAtLeastOneImageAtTheDecodeLimit) {
    EXPECT_GE(pixel_budget::process_budget().stats().capacity, quillmat::transcode::DECODE_LIMIT_BYTES);
    EXPECT_EQ(pixel_budget::decoded_bytes(8192, 8192), quillmat::transcode::DECODE_LIMIT_BYTES);
}

}  // namespace
