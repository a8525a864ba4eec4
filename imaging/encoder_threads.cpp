#include "imaging/encoder_threads.h"

#include <algorithm>

#include "core/base/machine.h"

namespace quillmat::transcode::detail {

ThreadBudget::ThreadBudget(unsigned total) : total_(std::max(1u, total)) {}

ThreadBudget::Lease ThreadBudget::borrow() {
    std::lock_guard lock(mutex_);
    ++borrowers_;
    return Lease(*this, std::max(1u, total_ / borrowers_));
}

ThreadBudget::Lease::~Lease() {
    if (!budget_) return;
    std::lock_guard lock(budget_->mutex_);
    --budget_->borrowers_;
}

ThreadBudget& avif_thread_budget() {
    // Detached engine workers may still be encoding while the process exits: never destroyed.
    static auto* const budget = new ThreadBudget(machine::usable_processors());
    return *budget;
}

}  // namespace quillmat::transcode::detail
