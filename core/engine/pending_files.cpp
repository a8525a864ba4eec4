/*
 * Holds changed files by path until a scan finds their size unchanged after the quiet period.
 * record() adds or refreshes an entry and restarts its wait; take_stable() turns settled entries
 * into jobs and forgets them, so a later change needs a new record(). Time comes from the caller,
 * and one mutex guards the map.
 */
#include "core/engine/pending_files.h"

#include <sys/stat.h>

#include <algorithm>

namespace quillmat::engine {

void PendingFiles::record(const std::filesystem::path& path, std::uint64_t size,
                          std::shared_ptr<const tasks::Task> task, std::shared_ptr<const script::CompiledScript> script,
                          Clock::time_point now) {
    std::lock_guard lock(m_);
    const auto known = files_.find(path.native());
    // Only a new path uses up an arrival number; a known one keeps its place in line.
    const auto arrival = known != files_.end() ? known->second.arrival : arrivals_++;
    files_.insert_or_assign(path.native(), Entry{size, std::move(task), std::move(script), now, arrival});
}

std::vector<Job> PendingFiles::take_stable(Clock::time_point now) {
    std::vector<std::pair<std::uint64_t, Job>> ready;
    std::lock_guard lock(m_);
    for (auto it = files_.begin(); it != files_.end();) {
        auto& file = it->second;
        if (now - file.changed < QUIET_PERIOD) {
            ++it;
            continue;
        }
        struct stat st {};
        if (::stat(it->first.c_str(), &st) != 0) {
            it = files_.erase(it);
        } else if (static_cast<std::uint64_t>(st.st_size) == file.size) {
            ready.emplace_back(file.arrival,
                               Job{std::filesystem::path(it->first), std::move(file.task), std::move(file.script)});
            it = files_.erase(it);
        } else {
            // The new size becomes the baseline: recorded at 0 s with 100 bytes and found at 2 s
            // with 300, the file must still have 300 at 4 s or later.
            file.size = static_cast<std::uint64_t>(st.st_size);
            file.changed = now;
            ++it;
        }
    }
    // The map has no useful order, so the arrival numbers restore it.
    std::sort(ready.begin(), ready.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Job> jobs;
    jobs.reserve(ready.size());
    for (auto& [arrival, job] : ready) jobs.push_back(std::move(job));
    return jobs;
}

void PendingFiles::clear() {
    std::lock_guard lock(m_);
    files_.clear();
}

std::size_t PendingFiles::size() const {
    std::lock_guard lock(m_);
    return files_.size();
}

}  // namespace quillmat::engine
