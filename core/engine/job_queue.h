// The queue between the engine loop and its workers. Jobs of one task leave in the order they were
// sent; across tasks a free worker takes the task with waiting jobs that has the fewest of its jobs
// running, and among equals the one served longest ago. So a task alone gets every worker, and a
// task whose files are slow holds no more than its share while another task has files waiting.
// Any thread may send, take, or close.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/engine/job.h"

namespace quillmat::engine {

class JobQueue {
public:
    // A job handed to a worker. Its task counts the job as running until the Taken is gone.
    class Taken {
    public:
        Taken(Taken&& other) noexcept;
        Taken& operator=(Taken&&) = delete;
        Taken(const Taken&) = delete;
        ~Taken();
        Job job;

    private:
        friend class JobQueue;
        Taken(JobQueue* queue, Job j, std::string lane) : job(std::move(j)), queue_(queue), lane_(std::move(lane)) {}
        JobQueue* queue_;  // null once moved from
        std::string lane_;
    };

    // False when the queue is closed; the job is dropped then.
    bool send(Job job);
    // Waits for the next job by the rule above; nullopt once the queue is closed and empty.
    std::optional<Taken> recv();
    // Workers drain what is queued and then end.
    void close();
    // Jobs waiting, not counting those running.
    std::size_t size() const;

private:
    struct Lane {
        std::deque<Job> waiting;
        unsigned running = 0;
        std::uint64_t served = 0;  // when this task last got a worker, on the queue's own count
    };
    void finished(const std::string& lane);

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, Lane> lanes_;  // by task name: a reload makes new Task objects for the same task
    std::size_t waiting_ = 0;
    std::uint64_t turns_ = 0;
    bool closed_ = false;
};

}  // namespace quillmat::engine
