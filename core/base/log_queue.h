// The queue between the threads that log and the one that writes the file. A caller never waits
// for room: at capacity the oldest line gives way. Memory is taken per line held and given back
// as lines are written, so a log that is nearly always idle costs next to nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace quillmat::logging {

template <typename Line, typename Alloc = std::allocator<Line>>
class LineQueue {
public:
    explicit LineQueue(std::size_t capacity, const Alloc& alloc = Alloc()) : capacity_(capacity), lines_(alloc) {}

    // Returns false when the oldest line was dropped to make room.
    bool push(Line line) {
        bool kept_all = true;
        {
            std::lock_guard lock(m_);
            if (lines_.size() >= capacity_) {
                lines_.pop_front();
                ++dropped_;
                kept_all = false;
            }
            lines_.push_back(std::move(line));
        }
        ready_.notify_one();
        return kept_all;
    }

    // Waits for the oldest line and takes it; the queue counts as busy until done() is called.
    Line take() {
        std::unique_lock lock(m_);
        ready_.wait(lock, [&] { return !lines_.empty(); });
        Line line = std::move(lines_.front());
        lines_.pop_front();
        busy_ = true;
        return line;
    }

    void done() {
        {
            std::lock_guard lock(m_);
            busy_ = false;
            if (!lines_.empty()) return;
        }
        idle_.notify_all();
    }

    // Waits until every line pushed so far has been taken and done, or until `deadline`.
    bool wait_idle(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(m_);
        return idle_.wait_until(lock, deadline, [&] { return lines_.empty() && !busy_; });
    }

    std::size_t size() const {
        std::lock_guard lock(m_);
        return lines_.size();
    }

    std::size_t dropped() const {
        std::lock_guard lock(m_);
        return dropped_;
    }

private:
    const std::size_t capacity_;
    mutable std::mutex m_;
    std::condition_variable ready_;
    std::condition_variable idle_;
    std::deque<Line, Alloc> lines_;
    std::size_t dropped_ = 0;
    bool busy_ = false;
};

}  // namespace quillmat::logging
