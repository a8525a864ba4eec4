#include "core/process/pixel_budget.h"

#include <unistd.h>

#include <algorithm>

#include "imaging/transcode.h"

namespace quillmat::pixel_budget {

namespace {

constexpr std::uint64_t WIDEST_PIXEL_BYTES = 4 * 2;

}  // namespace

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = other.budget_;
        bytes_ = other.bytes_;
        other.budget_ = nullptr;
    }
    return *this;
}

void Lease::release() {
    if (budget_) budget_->give_back(bytes_);
    budget_ = nullptr;
}

Lease Budget::reserve(std::uint64_t bytes) {
    bytes = std::min(bytes, capacity_);
    std::unique_lock lock(m_);
    freed_.wait(lock, [&] { return capacity_ - in_use_ >= bytes; });
    in_use_ += bytes;
    peak_ = std::max(peak_, in_use_);
    ++reservations_;
    return Lease(this, bytes);
}

void Budget::give_back(std::uint64_t bytes) {
    {
        std::lock_guard lock(m_);
        in_use_ -= bytes;
    }
    freed_.notify_all();
}

Budget::Stats Budget::stats() const {
    std::lock_guard lock(m_);
    return {capacity_, in_use_, peak_, reservations_};
}

std::uint64_t default_capacity() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    const std::uint64_t memory =
        pages > 0 && page_size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) : 0;
    return std::max(memory / 4, transcode::DECODE_LIMIT_BYTES);
}

Budget& process_budget() {
    // Detached workers may still hold a reservation while the process exits: never destroyed.
    static auto* const budget = new Budget(default_capacity());
    return *budget;
}

std::uint64_t decoded_bytes(std::uint32_t width, std::uint32_t height) {
    return static_cast<std::uint64_t>(width) * height * WIDEST_PIXEL_BYTES;
}

}  // namespace quillmat::pixel_budget
