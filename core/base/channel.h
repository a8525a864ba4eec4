// An unbounded first-in-first-out channel between threads; closing it lets receivers drain
// what is queued and then end.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace quillmat {

template <typename T>
class Channel {
public:
    // False when the channel is closed; the value is dropped then.
    bool send(T value) {
        {
            std::lock_guard lock(m_);
            if (closed_) return false;
            queue_.push_back(std::move(value));
        }
        cv_.notify_one();
        return true;
    }

    // Waits for the next value; nullopt once the channel is closed and empty.
    std::optional<T> recv() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return std::nullopt;
        T value = std::move(queue_.front());
        queue_.pop_front();
        return value;
    }

    void close() {
        {
            std::lock_guard lock(m_);
            closed_ = true;
        }
        cv_.notify_all();
    }

    std::size_t size() const {
        std::lock_guard lock(m_);
        return queue_.size();
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<T> queue_;
    bool closed_ = false;
};

}  // namespace quillmat
