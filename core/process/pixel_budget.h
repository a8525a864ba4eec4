// One process-wide allowance of the memory that image operations hold: decoded pixels, a resize's
// target and the encoder's working memory. An operation reserves its whole need once the decoder
// has accepted the header and keeps it until it is done; requests are served in order of arrival,
// so many workers meeting huge images at once cannot exhaust the machine and a large image is not
// overtaken for ever by smaller ones. Any thread may reserve; a lease is returned by the thread
// that holds it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "imaging/transcode.h"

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

    // Waits until every earlier request is served and `bytes` are free, and takes them. A request
    // above the whole capacity takes the whole capacity, so it waits for everyone else instead of
    // forever.
    Lease reserve(std::uint64_t bytes);

    struct Stats {
        std::uint64_t capacity = 0;
        std::uint64_t in_use = 0;
        std::uint64_t peak = 0;          // the most ever held at once
        std::uint64_t reservations = 0;  // how many were granted
        std::uint64_t waiting = 0;       // requests not served yet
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
    std::uint64_t next_ticket_ = 0;  // handed to each request as it arrives
    std::uint64_t serving_ = 0;      // the ticket whose turn it is
};

// A quarter of the memory the process may use (the smaller of the physical memory and its
// control groups' limit), and never less than one image at the decoder's own limit.
std::uint64_t default_capacity();

// The budget every image operation of this process draws from, of default_capacity() unless
// size_process_budget() came first (benchmarks playing a smaller machine).
Budget& process_budget();
// False when the process budget exists already and keeps its size.
bool size_process_budget(std::uint64_t capacity);

// The working memory of one encode of a `width` x `height` image, beside the decoded pixels: the
// encoder's own copy of the pixels, its state, and for a capped WebP encode the fresh copy each
// quality starts from.
std::uint64_t encoder_bytes(transcode::OutputFormat format, std::uint32_t width, std::uint32_t height);

}  // namespace quillmat::pixel_budget
