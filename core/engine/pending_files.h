// Files that changed in a watch folder and wait until their size has held still for the quiet period.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/engine/job.h"

namespace quillmat::engine {

// How long a file's size must hold still before it counts as written: copies and downloads
// grow a file in bursts, and a half-written image must not reach a worker.
inline constexpr std::chrono::seconds QUIET_PERIOD{2};

class PendingFiles {
public:
    using Clock = std::chrono::steady_clock;

    // Records (or re-records) a change; the entry keeps the task and script it was seen with.
    void record(const std::filesystem::path& path, std::uint64_t size, std::shared_ptr<const tasks::Task> task,
                std::shared_ptr<const script::CompiledScript> script, Clock::time_point now);

    // The tick's scan: entries quiet for QUIET_PERIOD are measured again; an unchanged size makes a job,
    // a vanished file is dropped, a changed size starts the wait again. Jobs come in the order their
    // files were first recorded.
    std::vector<Job> take_stable(Clock::time_point now);

    void clear();
    std::size_t size() const;

private:
    struct Entry {
        std::uint64_t size = 0;
        std::shared_ptr<const tasks::Task> task;
        std::shared_ptr<const script::CompiledScript> script;
        Clock::time_point changed;
        std::uint64_t arrival = 0;  // order of first recording; later changes keep a file's place
    };
    mutable std::mutex m_;
    std::unordered_map<std::string, Entry> files_;
    std::uint64_t arrivals_ = 0;
};

}  // namespace quillmat::engine
