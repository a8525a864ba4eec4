// One process-wide allowance of memory for decoded pixels. A worker reserves an image's decoded
// size before it decodes and keeps it until the pixels are gone; while the others hold the
// allowance it waits, so many workers meeting huge images at once cannot exhaust the machine.
// Any thread may reserve; a lease is returned by the thread that holds it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quillmat::pixel_budget {

class Budget;

// Holds reserved bytes until it is destroyed.
class Lease {
public:
    Lease() = default;
    Lease(Lease&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }
    std::uint64_t bytes() const { return budget_ ? bytes_ : 0; }
    void release();

private:
    friend class Budget;
    Lease(Budget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    Budget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
};

class Budget {
public:
    explicit Budget(std::uint64_t capacity) : capacity_(capacity) {}
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // Waits until `bytes` are free and takes them. A request above the whole capacity takes the
    // whole capacity, so it waits for everyone else instead of forever.
    Lease reserve(std::uint64_t bytes);

    struct Stats {
        std::uint64_t capacity = 0;
        std::uint64_t in_use = 0;
        std::uint64_t peak = 0;          // the most ever held at once
        std::uint64_t reservations = 0;  // how many were granted
    };
    Stats stats() const;

private:
    friend class Lease;
    void give_back(std::uint64_t bytes);

    const std::uint64_t capacity_;
    mutable std::mutex m_;
    std::condition_variable freed_;
    std::uint64_t in_use_ = 0;
    std::uint64_t peak_ = 0;
    std::uint64_t reservations_ = 0;
};

// A quarter of the machine's memory, and never less than one image at the decoder's own limit.
std::uint64_t default_capacity();

// The budget every decode of this process draws from.
Budget& process_budget();

// What an image of this size may need once decoded: four channels of 16 bits per pixel, the
// widest pixel the decoder keeps for ordinary files.
std::uint64_t decoded_bytes(std::uint32_t width, std::uint32_t height);

}  // namespace quillmat::pixel_budget
