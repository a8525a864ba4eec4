// Internal to the imaging library: the processor threads that AVIF encodings may use. One budget
// serves the whole process, so concurrent encodings split the cores between them instead of each
// starting a thread per core. Thread-safe.
#pragma once

#include <mutex>
#include <utility>

namespace quillmat::transcode::detail {

class ThreadBudget {
public:
    explicit ThreadBudget(unsigned total);

    // Threads held by one encoding until it ends.
    class Lease {
    public:
        Lease(Lease&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), threads_(other.threads_) {}
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        unsigned threads() const { return threads_; }

    private:
        friend class ThreadBudget;
        Lease(ThreadBudget& budget, unsigned threads) : budget_(&budget), threads_(threads) {}
        ThreadBudget* budget_;  // null once moved from
        unsigned threads_;
    };

    // Never waits: an equal share of the budget among the encodings running now, as far as the
    // threads are free, and at least one (the caller's own thread, which does the work when the
    // encoder is given no more).
    Lease borrow();

private:
    std::mutex mutex_;
    const unsigned total_;
    unsigned in_use_ = 0;
    unsigned borrowers_ = 0;
};

// The budget that every AVIF encoding of the process shares: one thread per processor.
ThreadBudget& avif_thread_budget();

}  // namespace quillmat::transcode::detail
