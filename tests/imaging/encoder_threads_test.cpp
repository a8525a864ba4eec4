#include "imaging/encoder_threads.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

using quillmat::transcode::detail::ThreadBudget;

TEST(EncoderThreads, ConcurrentEncodingsSplitOneBudget) {
    ThreadBudget budget(8);
    std::optional<ThreadBudget::Lease> first(budget.borrow());
    EXPECT_EQ(first->threads(), 8u);
    // Everything is lent: the newcomer still encodes, on its own thread only.
    std::optional<ThreadBudget::Lease> second(budget.borrow());
    EXPECT_EQ(second->threads(), 1u);

    first.reset();
    // Three encodings now: an equal share each, as far as threads are free.
    std::optional<ThreadBudget::Lease> third(budget.borrow());
    EXPECT_EQ(third->threads(), 4u);
    std::optional<ThreadBudget::Lease> fourth(budget.borrow());
    EXPECT_EQ(fourth->threads(), 2u);
    std::optional<ThreadBudget::Lease> fifth(budget.borrow());
    EXPECT_EQ(fifth->threads(), 1u);

    second.reset();
    third.reset();
    fourth.reset();
    fifth.reset();
    EXPECT_EQ(budget.borrow().threads(), 8u);
}

TEST(EncoderThreads, EveryThreadComesBackFromConcurrentLeases) {
    ThreadBudget budget(8);
    {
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
