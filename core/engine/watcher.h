// What the engine needs from a file-system watcher. The platform layer provides the real one;
// dropping a Watcher stops its events.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "core/base/error.h"

namespace quillmat::engine {

// One change: the paths it concerns. Kinds are not passed on; callers look at paths only.
struct WatchEvent {
    std::vector<std::filesystem::path> paths;
};

// Called on the watcher's own thread (or the one calling rearm()) with either an event or an error.
using WatchCallback = std::function<void(const Result<WatchEvent>&)>;

class Watcher {
public:
    virtual ~Watcher() = default;
    // Called on the engine's tick. A watched folder that disappeared (deleted, moved away,
    // unmounted) is watched again here once it exists; files in it that changed since the old
    // folder was last seen are reported, those it brought along unchanged are not.
    virtual void rearm() {}
};

using WatcherFactory = std::function<Result<std::unique_ptr<Watcher>>(
    const std::filesystem::path& path, bool recursive, WatchCallback callback)>;

}  // namespace quillmat::engine
