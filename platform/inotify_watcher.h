// The file watcher over inotify. Recursion is ours: folders that appear (created or moved in)
// are watched at once and scanned once, so files created before their watch existed are seen.
#pragma once

#include "core/watcher.h"

namespace quillmat::platform {

// Starts watching `path` (a folder). Every creation, modification and rename into a watched
// folder reports the file's path. A queue overflow is logged as a warning.
Result<std::unique_ptr<engine::Watcher>> watch_folder(const std::filesystem::path& path, bool recursive,
                                                      engine::WatchCallback callback);

// The factory the engine is given.
engine::WatcherFactory inotify_watcher_factory();

}  // namespace quillmat::platform
