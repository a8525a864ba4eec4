// One running instance per user. The first launch holds a lock file and listens on a Unix socket
// beside it in the user's runtime folder ($XDG_RUNTIME_DIR when it is private to the user, else a
// private folder in /tmp); a later launch connects, which tells the first one to come forward,
// and ends once the first has acknowledged it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "core/base/error.h"

namespace quillmat::platform {

std::filesystem::path single_instance_socket(std::string_view app_id);

class SingleInstance {
public:
    // Connects to a running instance (handing over to it) or becomes the running instance.
    static Result<SingleInstance> acquire(const std::filesystem::path& socket_path);

    SingleInstance(SingleInstance&&) noexcept;
    SingleInstance& operator=(SingleInstance&&) noexcept;
    ~SingleInstance();

    // False when another instance was running and has been told to come forward.
    bool is_primary() const;

    // Primary only: on_second runs on the default main context for every later launch.
    void listen(std::function<void()> on_second);

    // Stops answering later launches and frees the socket and lock for the next instance, for a
    // process that is about to end.
    void release();

private:
    struct Impl;
    explicit SingleInstance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmat::platform
