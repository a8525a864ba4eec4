/*
 * Hands jobs from senders to workers through one lane per task name, with one mutex over all lanes
 * and counters. send() files a job and wakes one worker; recv() picks a lane and returns a Taken,
 * whose destructor calls finished() to lower that lane's running count. The queue must outlive its
 * Taken objects, as they point back to it.
 */
#include "core/engine/job_queue.h"

#include <tuple>

namespace quillmat::engine {

// Nulls the other's queue pointer, so only the final holder counts the job as finished.
JobQueue::Taken::Taken(Taken&& other) noexcept
    : job(std::move(other.job)), queue_(std::exchange(other.queue_, nullptr)), lane_(std::move(other.lane_)) {}

JobQueue::Taken::~Taken() {
    if (queue_) queue_->finished(lane_);
}

bool JobQueue::send(Job job) {
    {
        std::lock_guard lock(m_);
        if (closed_) return false;
        // The name is copied out before the job is moved into its lane. Jobs without a task share
        // the lane with the empty name.
        auto name = job.task ? job.task->name : std::string();
        lanes_[std::move(name)].waiting.push_back(std::move(job));
        ++waiting_;
    }
    cv_.notify_one();
    return true;
}

std::optional<JobQueue::Taken> JobQueue::recv() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return closed_ || waiting_ > 0; });
    if (waiting_ == 0) return std::nullopt;
    auto pick = lanes_.end();
    for (auto it = lanes_.begin(); it != lanes_.end(); ++it) {
        if (it->second.waiting.empty()) continue;
        if (pick == lanes_.end() || std::tie(it->second.running, it->second.served) <
                                        std::tie(pick->second.running, pick->second.served)) {
            pick = it;
        }
    }
    auto& lane = pick->second;
    Job job = std::move(lane.waiting.front());
    lane.waiting.pop_front();
    --waiting_;
    ++lane.running;
    // Counts from 1, so a new lane, still at 0, goes first among lanes with equal running counts.
    lane.served = ++turns_;
    return Taken(this, std::move(job), pick->first);
}

void JobQueue::finished(const std::string& name) {
    std::lock_guard lock(m_);
    const auto it = lanes_.find(name);
    if (it == lanes_.end()) return;
    --it->second.running;
    // An idle lane is dropped together with its turn; if the task returns, it starts at 0 again.
    if (it->second.running == 0 && it->second.waiting.empty()) lanes_.erase(it);
}

void JobQueue::close() {
    {
        std::lock_guard lock(m_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::size_t JobQueue::size() const {
    std::lock_guard lock(m_);
    return waiting_;
}

}  // namespace quillmat::engine
