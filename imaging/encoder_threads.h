// Internal to the imaging library: the processor threads that AVIF encodings may use. One budget
// of the processors the process may run on serves the whole process, so concurrent encodings split
// them instead of each starting a thread per core. Thread-safe.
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

    // Never waits: an equal share of the budget among the encodings running now, this one
    // included, and at least one thread. The encoder keeps its thread count for its whole run, so
    // while an earlier encoding still holds a larger share the threads may briefly outnumber the
    // processors; a newcomer still gets its fair share rather than what happens to be left over.
    Lease borrow();

private:
    std::mutex mutex_;
    const unsigned total_;
    unsigned borrowers_ = 0;
};

// The budget that every AVIF encoding of the process shares: one thread per processor the
// process may use (its CPU affinity and control-group quota).
ThreadBudget& avif_thread_budget();

}  // namespace quillmat::transcode::detail
