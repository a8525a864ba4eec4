// The file watcher over inotify.
//
// All watchers made by one factory share one inotify instance and one event thread, with our own
// map from watch descriptors to watchers: the kernel's per-user limits are spent per folder, never
// per task, and a reload that watches the same folders again reuses their watches. Recursion is
// ours: folders that appear (created or moved in) are watched at once and scanned once, so files
// created before their watch existed are seen; a folder moved within a watch only changes the
// paths we know. A watched folder that disappears is logged once and watched again by rearm()
// once it exists; so is a subfolder whose file system is unmounted and mounted again, which then
// reports what differs from what it held when it went. A folder whose path is beyond the system's
// limit cannot be watched: it is named once in a WARN and not gone into. Trees are walked and
// dropped without holding up the event thread or flooding the kernel's queue. When that queue
// overflows, every watched tree is looked through again (one warning says what was found). A path
// is reported again only once the file changed since it was last reported. Callbacks run on
// the event thread, and for the files a returning folder brings on the thread calling rearm(); a
// watcher may be dropped from any thread, and no callback of it runs after its destructor has
// returned.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "core/engine/watcher.h"

namespace quillmat::platform {

// Where events were lost or a folder was not watched for a while, files whose change time lies
// at most this long before the gap are reported too: some file systems keep times in 2-second
// steps, and a file changed that recently had not been quiet long enough to be taken up yet.
inline constexpr std::chrono::seconds CHANGE_TIME_SLACK{2};

// Starts watching `path` (a folder) with an inotify instance of its own. Every creation,
// modification and rename of a file in a watched folder reports the file's path.
Result<std::unique_ptr<engine::Watcher>> watch_folder(const std::filesystem::path& path, bool recursive,
                                                      engine::WatchCallback callback);

// The factory the engine is given: one inotify instance, opened now, for every watcher it makes.
engine::WatcherFactory inotify_watcher_factory();

// What a watcher made here keeps of the files on file systems mounted below its folder, to tell
// which of them are new when one comes back: for tests and benchmarks to look at.
struct MountedFilesHeld {
    std::size_t files = 0;
    std::size_t bytes = 0;
};
MountedFilesHeld mounted_files_held(const engine::Watcher& watcher);

// The system's text for a failed inotify call; when a per-user limit is the likely cause, its
// name, current value and the command that raises it.
std::string watch_failure_reason(int err);

}  // namespace quillmat::platform
