/*
 * Takes one file through its task's script and records how it ended. worker_loop() feeds
 * process_file() from the job queue, and run now calls it directly, so both share the set of paths
 * in progress. process_file() claims the path, runs the operations up to twice, and then ends in
 * one of three ways: skipped without a history row, quarantined with a "fail" row, or done with an
 * "ok" row. The claim is held until it returns, so it also covers the quarantine move and the row.
 */
#include "core/engine/processor.h"

#include <sys/stat.h>

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/engine/engine_paths.h"
#include "core/process/executor.h"
#include "core/process/file_steps.h"
#include "core/base/fileops.h"
#include "core/base/logging.h"
#include "core/base/reserved.h"
#include "core/base/utf8.h"

namespace quillmat::processor {

namespace fs = std::filesystem;

namespace {

// Paths being processed anywhere in this process (engine workers and run now alike), so one
// source is never worked on twice at the same time. Workers are detached and may still be
// finishing a file while the process exits, so the set is never destroyed.
struct InProgressPaths {
    std::mutex mutex;
    std::set<std::string> paths;
};

InProgressPaths& in_progress() {
    static auto* const paths = new InProgressPaths;
    return *paths;
}

// Claims a path for the lifetime of the object. The insert tells whether the path was free, so
// check and claim are one step under the mutex; callers must test claimed() before touching the
// file.
class InProgress {
public:
    explicit InProgress(const fs::path& path) : key_(path.native()) {
        std::lock_guard lock(in_progress().mutex);
        claimed_ = in_progress().paths.insert(key_).second;
    }
    ~InProgress() {
        // A refused guard must not erase the key, or it would release the claim of the thread that
        // is still working on the file.
        if (!claimed_) return;
        std::lock_guard lock(in_progress().mutex);
        in_progress().paths.erase(key_);
    }
    InProgress(const InProgress&) = delete;
    InProgress& operator=(const InProgress&) = delete;
    bool claimed() const { return claimed_; }

private:
    std::string key_;
    bool claimed_ = false;
};


// The task's own setting wins; the default counts only where the task has none.
bool notifications_on(const tasks::Task& task, bool notify_default) { return task.notify.value_or(notify_default); }

}  // namespace

std::string done_body(const fs::path& source, const fs::path& result, std::uint64_t source_size,
                      std::uint64_t result_size) {
    // The sizes are unsigned, so a grown result is caught before subtracting. 500000 bytes down to
    // 120000 saves 380000, which whole division by 1024 gives as 371 KB.
    const std::uint64_t saved_kb = source_size >= result_size ? (source_size - result_size) / 1024 : 0;
    return fmt::format("{} -> {} (saved {} KB)", utf8::path_text(source), utf8::path_text(result), saved_kb);
}

Error retry_error(const Error& first, const Error& second) {
    return Error(fmt::format("{} (first error: {})", second.chain(), first.chain()));
}

bool process_file(const tasks::Task& task, const script::CompiledScript& script, const fs::path& path,
                  history::HistoryDb& history, notifier::Notifier& notifier, bool notify_default,
                  std::optional<fileops::FileId> listed_folder) {
    if (engine::in_reserved_dir(path) || engine::is_temp_file(path)) return false;
    struct stat st {};
    // stat follows links, so a link to a regular file passes; folders, sockets and broken links
    // are ignored.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

    InProgress guard(path);
    if (!guard.claimed()) return false;

    // Looked at again now that the path is claimed: another worker may have moved the file away
    // between the first check and the claim.
    struct stat st2 {};
    const std::uint64_t source_size = ::stat(path.c_str(), &st2) == 0 ? static_cast<std::uint64_t>(st2.st_size) : 0;
    struct stat st3 {};
    if (::stat(path.c_str(), &st3) != 0 || !path.has_filename()) {
        logging::log(logging::Level::warn, fmt::format("Unreadable file or missing file name, skipped: {}", path.string()));
        return false;
    }
    const auto info = script::make_file_info(path, source_size);

    // Outputs and the move into quarantine are recorded before they happen, and the end of the
    // script's operations once it is reached, so a process killed before the history row is
    // written leaves enough behind for the next start to finish the file, or to undo the half it
    // did (file_steps::finish_interrupted), rather than save it again.
    file_steps::FileSteps steps(history, task, path, source_size, listed_folder);
    const executor::RunContext context{listed_folder, &steps};
    auto outcome = executor::run_ops(task, script, info, path, source_size, context);
    if (auto* first = std::get_if<Error>(&outcome)) {
        // A copy, because assigning the second attempt to outcome destroys the error that first
        // points to.
        const Error first_error = *first;
        logging::log(logging::Level::warn, fmt::format("First attempt failed, retrying: {}: {}", path.string(), first_error.chain()));
        outcome = executor::run_ops(task, script, info, path, source_size, context);
        // Only a second failure is kept as the result, with both texts in it. If the retry
        // succeeds or skips, the first error remains in the log alone.
        if (auto* second = std::get_if<Error>(&outcome)) outcome = retry_error(first_error, *second);
    }

    if (std::holds_alternative<executor::OpsSkipped>(outcome)) {
        // This path writes no history row, so the steps are ended here and not through with_row()
        // as on the other two.
        steps.finished();
        return false;
    }

    if (auto* err = std::get_if<Error>(&outcome)) {
        const auto error_text = err->chain();
        steps.quarantining(error_text);
        // A failed move does not stop the record: the note then says the file was left in place,
        // and the row, log line and notification still follow.
        auto moved = executor::move_source(task, path, listed_folder, FAILED_DIR, &steps);
        const auto note = moved ? fmt::format("quarantined to _quillmat_failed: {}", moved->string())
                                : fmt::format("quarantine failed (file left in place): {}", moved.error().chain());
        logging::log(logging::Level::error, fmt::format("Processing failed ({}): {}", note, error_text));
        history::insert(task, history, utf8::path_text(path), "", source_size, 0, "fail", error_text, steps.with_row());
        if (notifications_on(task, notify_default)) {
            notifier.notify("Birch Run processing failed", fmt::format("{} {}: {}", utf8::path_text(path), note, error_text));
        }
        // A failed file counts as processed, so run now includes it in its total.
        return true;
    }

    const auto& done = std::get<executor::OpsDone>(outcome);
    const auto body = done_body(done.source, done.result, source_size, done.result_size);
    // The row is written before the notification is sent, so an exception from the notifier cannot
    // cost the file its record.
    history::insert(task, history, utf8::path_text(done.source), utf8::path_text(done.result), source_size,
                    done.result_size, "ok", "", steps.with_row());
    if (done.note) logging::log(logging::Level::warn, fmt::format("{}: {}", done.source.string(), *done.note));
    if (notifications_on(task, notify_default)) notifier.notify("Birch Run processing done", body);
    logging::log(logging::Level::info, fmt::format("Processed: {}", body));
    return true;
}

void worker_loop(std::shared_ptr<engine::JobQueue> jobs, std::shared_ptr<history::HistoryDb> history,
                 std::unique_ptr<notifier::Notifier> notifier, bool notify_default) {
    // taken lives until the end of the loop body, so the task counts this job as running for the
    // whole of process_file(). The job's shared pointers keep its task and script alive even if a
    // reload replaces them; both must be set, as they are dereferenced unchecked.
    while (auto taken = jobs->recv()) {
        const engine::Job* job = &taken->job;
        // Caught per file, so one bad file does not end the worker and leave the rest of the queue
        // to the others.
        try {
            process_file(*job->task, *job->script, job->path, *history, *notifier, notify_default);
        } catch (const std::exception& e) {
            logging::log(logging::Level::error, fmt::format("Panic while processing a file; the file was not completed: {}: {}",
                                              job->path.string(), e.what()));
        } catch (...) {
            logging::log(logging::Level::error, fmt::format("Panic while processing a file; the file was not completed: {}: {}",
                                              job->path.string(), "unknown exception"));
        }
    }
}

}  // namespace quillmat::processor
