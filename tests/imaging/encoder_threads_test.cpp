/*
 * Checks how a ThreadBudget splits a fixed number of threads among the leases alive at the same
 * time. The share a borrow gets follows the number of leases at that moment, and a destroyed lease
 * stops counting. One test walks through the shares step by step, the other borrows from eight
 * threads at once.
 */
#include "imaging/encoder_threads.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

using quillmat::transcode::detail::ThreadBudget;

TEST(EncoderThreads, EachEncodingGetsAnEqualShareOfThoseRunning) {
    ThreadBudget budget(8);
    std::optional<ThreadBudget::Lease> first(budget.borrow());
    EXPECT_EQ(first->threads(), 8u) << "alone, an encoding uses every processor";
    // The first still holds all eight: a newcomer gets its half anyway, not the one left over.
    std::optional<ThreadBudget::Lease> second(budget.borrow());
    EXPECT_EQ(second->threads(), 4u);

    first.reset();
    std::optional<ThreadBudget::Lease> third(budget.borrow());
    EXPECT_EQ(third->threads(), 4u);
    std::optional<ThreadBudget::Lease> fourth(budget.borrow());
    // Three leases are alive now, and 8 / 3 rounds down to 2.
    EXPECT_EQ(fourth->threads(), 2u);
    std::vector<ThreadBudget::Lease> more;
    // Nine leases are alive after the loop; 8 / 9 would be 0, so the share stops at 1.
    for (int i = 0; i < 6; ++i) more.push_back(budget.borrow());
    EXPECT_EQ(more.back().threads(), 1u) << "more encodings than processors: one thread each";

    second.reset();
    third.reset();
    fourth.reset();
    more.clear();
    EXPECT_EQ(budget.borrow().threads(), 8u);
}

TEST(EncoderThreads, EveryThreadComesBackFromConcurrentLeases) {
    ThreadBudget budget(8);
    {
        // A jthread joins when destroyed, so the block's end waits for all workers before the last
        // borrow.
        std::vector<std::jthread> workers;
        for (int w = 0; w < 8; ++w) {
            workers.emplace_back([&budget] {
                for (int i = 0; i < 2000; ++i) {
                    const auto lease = budget.borrow();
                    ASSERT_GE(lease.threads(), 1u);
                    ASSERT_LE(lease.threads(), 8u);
                }
            });
        }
    }
    EXPECT_EQ(budget.borrow().threads(), 8u);
}
