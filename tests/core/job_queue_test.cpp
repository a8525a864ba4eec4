// The queue between the engine and its workers, driven by hand: workers and their clock are
// simulated in steps, so the sharing rule is checked without threads or timing.
#include "core/engine/job_queue.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using quillmat::engine::Job;
using quillmat::engine::JobQueue;

namespace {

std::shared_ptr<const quillmat::tasks::Task> task_named(const std::string& name) {
    auto task = std::make_shared<quillmat::tasks::Task>();
    task->name = name;
    return task;
}

std::string task_of(const JobQueue::Taken& taken) { return taken.job.task->name; }

TEST(JobQueue, ASlowTaskHoldsOnlyItsShareWhileAnotherWaits) {
    // Four workers; each "slow" file holds its worker for 60 steps (a script at its deadline,
    // twice), each "normal" file for one. The normal task turns up one step after the slow one.
    constexpr int WORKERS = 4;
    constexpr int SLOW_STEPS = 60;
    constexpr int STEPS = 600;
    JobQueue queue;
    const auto slow = task_named("slow");
    const auto normal = task_named("normal");
    for (int i = 0; i < 100; ++i) queue.send(Job{"/w/slow" + std::to_string(i), slow, nullptr});

    struct Worker {
        std::optional<JobQueue::Taken> taken;
        int busy_until = 0;
    };
    std::vector<Worker> workers(WORKERS);
    std::map<std::string, int> finished;
    for (int now = 0; now < STEPS; ++now) {
        if (now == 1) {
            for (int i = 0; i < 2 * STEPS * WORKERS; ++i) queue.send(Job{"/w/n" + std::to_string(i), normal, nullptr});
        }
        for (auto& w : workers) {
            if (now < w.busy_until) continue;
            if (w.taken) ++finished[task_of(*w.taken)];
            w.taken.reset();
            w.taken.emplace(*queue.recv());
            w.busy_until = now + (task_of(*w.taken) == "slow" ? SLOW_STEPS : 1);
        }
        std::map<std::string, int> running;
        for (const auto& w : workers) ++running[task_of(*w.taken)];
        if (now == 0) {
            EXPECT_EQ(running["slow"], WORKERS) << "alone, a task uses every worker";
        } else if (now >= SLOW_STEPS) {
            // Once the slow task's first files are through, each task holds half the workers.
            ASSERT_EQ(running["slow"], WORKERS / 2) << "at step " << now;
            ASSERT_EQ(running["normal"], WORKERS / 2) << "at step " << now;
        }
    }
    // The normal task did what it does alone on half the workers, from the step it got them.
    EXPECT_GE(finished["normal"], (STEPS - SLOW_STEPS - 1) * WORKERS / 2);
}

TEST(JobQueue, TasksTakeTurnsAndEachKeepsItsOrder) {
    JobQueue queue;
    const auto a = task_named("a");
    const auto b = task_named("b");
    for (const char* path : {"/a1", "/a2", "/a3"}) queue.send(Job{path, a, nullptr});
    for (const char* path : {"/b1", "/b2"}) queue.send(Job{path, b, nullptr});
    queue.close();
    EXPECT_FALSE(queue.send(Job{"/late", a, nullptr})) << "a closed queue takes no more";

    // Every job is done before the next is taken, so no task is ahead by running jobs: turns alone
    // decide, and the closed queue is drained before it ends.
    std::vector<std::string> order;
    while (auto taken = queue.recv()) order.push_back(taken->job.path.string());
    EXPECT_EQ(order, (std::vector<std::string>{"/a1", "/b1", "/a2", "/b2", "/a3"}));
    EXPECT_EQ(queue.size(), 0u);
}

TEST(JobQueue, FilesOfAReloadedTaskCountAsOneTask) {
    // A reload makes new Task objects; the files of the old and the new one are the same task's.
    JobQueue queue;
    const auto old_a = task_named("a");
    const auto new_a = task_named("a");
    const auto b = task_named("b");
    queue.send(Job{"/a1", old_a, nullptr});
    queue.send(Job{"/a2", new_a, nullptr});
    queue.send(Job{"/b1", b, nullptr});
    auto first = queue.recv();
    ASSERT_EQ(first->job.path, "/a1");
    // "a" has one running, "b" none: b goes first although a's next file waits longer.
    EXPECT_EQ(queue.recv()->job.path, "/b1");
}

}  // namespace
