#include "imaging/encoder_threads.h"

#include <algorithm>
#include <thread>

namespace quillmat::transcode::detail {

ThreadBudget::ThreadBudget(unsigned total) : total_(std::max(1u, total)) {}

ThreadBudget::Lease ThreadBudget::borrow() {
    std::lock_guard lock(mutex_);
    ++borrowers_;
    const unsigned share = std::max(1u, total_ / borrowers_);
    const unsigned free = total_ > in_use_ ? total_ - in_use_ : 0;
    const unsigned threads = std::max(1u, std::min(share, free));
    in_use_ += threads;
    return Lease(*this, threads);
}

ThreadBudget::Lease::~Lease() {
    if (!budget_) return;
    std::lock_guard lock(budget_->mutex_);
    budget_->in_use_ -= threads_;
    --budget_->borrowers_;
}

ThreadBudget& avif_thread_budget() {
    // Detached engine workers may still be encoding while the process exits: never destroyed.
    static auto* const budget = new ThreadBudget(std::thread::hardware_concurrency());
    return *budget;
}

}  // namespace quillmat::transcode::detail
