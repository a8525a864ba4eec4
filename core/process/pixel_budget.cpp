#include "core/process/pixel_budget.h"

#include <algorithm>
#include <optional>

#include "core/base/machine.h"

namespace quillmat::pixel_budget {

namespace {

// Peak bytes per pixel of an encode beyond the decoded image, measured with bench/pixel_peak_bench
// (`photo 1 1 avif|webp`: the peak resident size of one worker converting one 24 MP photo, less
// the process before it and the decoded pixels, over the pixel count). AVIF: 756 MB in all, 684 MB
// beyond the 72 MB of decoded RGB, 28.5 bytes a pixel: libaom at speed 6 and the 10-bit 4:4:4
// planes it is handed (6 bytes a pixel, 8 with alpha). WebP: 43 MB beyond the decoded pixels,
// 1.8 bytes a pixel, its YUV 4:2:0 picture and the encoder's state; an image that is not 8-bit
// RGB(A) is first copied to 8-bit RGBA (4 more), and a capped encode holds a second picture.
// Rounded up, since an estimate that falls short is what lets the machine run out.
constexpr std::uint64_t AVIF_BYTES_PER_PIXEL = 32;
constexpr std::uint64_t WEBP_BYTES_PER_PIXEL = 8;

std::optional<std::uint64_t>& chosen_capacity() {
    static std::optional<std::uint64_t> capacity;
    return capacity;
}

std::mutex& sizing() {
    static auto* const m = new std::mutex;
    return *m;
}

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
    const auto ticket = next_ticket_++;
    freed_.wait(lock, [&] { return serving_ == ticket && capacity_ - in_use_ >= bytes; });
    ++serving_;
    in_use_ += bytes;
    peak_ = std::max(peak_, in_use_);
    ++reservations_;
    lock.unlock();
    // The next in line may fit in what is left.
    freed_.notify_all();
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
    return {capacity_, in_use_, peak_, reservations_, next_ticket_ - serving_};
}

std::uint64_t default_capacity() { return std::max(machine::usable_memory() / 4, transcode::DECODE_LIMIT_BYTES); }

Budget& process_budget() {
    // Detached workers may still hold a reservation while the process exits: never destroyed.
    std::lock_guard lock(sizing());
    static auto* const budget = new Budget(chosen_capacity().value_or(default_capacity()));
    return *budget;
}

bool size_process_budget(std::uint64_t capacity) {
    {
        std::lock_guard lock(sizing());
        if (chosen_capacity()) return false;
        chosen_capacity() = capacity;
    }
    return process_budget().stats().capacity == capacity;
}

std::uint64_t encoder_bytes(transcode::OutputFormat format, std::uint32_t width, std::uint32_t height) {
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
    return pixels * (format == transcode::OutputFormat::Avif ? AVIF_BYTES_PER_PIXEL : WEBP_BYTES_PER_PIXEL);
}

}  // namespace quillmat::pixel_budget
