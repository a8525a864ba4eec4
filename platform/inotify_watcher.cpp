/*
 * Turns inotify events into path callbacks, for one folder or a whole tree. Starting watches the
 * root, adds the folders below it when recursive, and then launches a thread that sleeps in poll
 * on the inotify descriptor and a stop eventfd. Each event's watch descriptor is mapped back to a
 * folder path, joined with the event's name and passed to the callback on that thread. Destroying
 * the watcher wakes the thread and waits for it, including a callback in progress.
 */
#include "platform/inotify_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/unique_fd.h"

namespace quillmat::platform {

namespace fs = std::filesystem;

namespace {

// Removals and moves out are requested too, and the callback gets just a path, so a reported path
// may no longer exist.
constexpr std::uint32_t FILE_EVENTS = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM |
                                      IN_DELETE | IN_ATTRIB;

std::string os_error(int err) { return std::system_category().message(err); }


class InotifyWatcher final : public engine::Watcher {
public:
    InotifyWatcher(fs::path root, bool recursive, engine::WatchCallback cb)
        : root_(std::move(root)), recursive_(recursive), callback_(std::move(cb)),
          inotify_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), stop_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    ~InotifyWatcher() override {
        // The thread waits in poll and checks no stop token, so the eventfd write is what ends it;
        // the jthread's own join would wait forever. After a failed start there is no thread to
        // join.
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(stop_.get(), &one, sizeof one);
            thread_.join();
        }
    }

    Status start() {
        if (inotify_.get() < 0 || stop_.get() < 0) return Error("Failed to create file watcher", os_error(errno));
        // An unwatchable root fails the start, while an unwatchable folder below it is merely
        // skipped. Files already present are not reported.
        if (auto st = add_watch(root_); !st) return st;
        if (recursive_) add_below(root_, false);
        thread_ = std::jthread([this] { run(); });
        return {};
    }

private:
    Status add_watch(const fs::path& dir) {
        const int wd = inotify_add_watch(inotify_.get(), dir.c_str(), FILE_EVENTS | IN_ONLYDIR);
        if (wd < 0) return Error(fmt::format("Failed to watch {}", dir.string()), os_error(errno));
        // inotify returns the same descriptor for a folder it already watches, so this overwrites
        // the entry with the latest path.
        dirs_[wd] = dir;
        return {};
    }

    // Watches every folder below `dir`; with `report`, also reports every file found, because
    // files may have landed there before the watch existed.
    void add_below(const fs::path& dir, bool report) {
        std::error_code ec;
        fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // An error on one entry skips that entry, whereas one in `ec` ends the scan. The
            // status is that of a symlink itself, so linked folders are not entered.
            std::error_code sec;
            const auto st = it->symlink_status(sec);
            if (sec) continue;
            if (fs::is_directory(st)) {
                // The watch is set before the iterator descends, so a file created during the scan
                // may be reported twice but is not missed between the two steps.
                if (!add_watch(it->path())) it.disable_recursion_pending();
            } else if (report) {
                deliver(it->path());
            }
        }
    }

    void deliver(const fs::path& path) {
        // An exception leaving the thread's function would terminate the process.
        try {
            callback_(engine::WatchEvent{{path}});
        } catch (const std::exception& e) {
            logging::log("ERROR", fmt::format("File watch callback failed: {}", e.what()));
        }
    }

    void run() {
        alignas(inotify_event) char buf[64 * 1024];
        pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        while (true) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                logging::log("ERROR", fmt::format("File watcher stopped: {}", os_error(errno)));
                return;
            }
            if (fds[1].revents) return;
            const auto n = ::read(inotify_.get(), buf, sizeof buf);
            // The descriptor is non-blocking, so a read with nothing to fetch returns to poll.
            if (n <= 0) continue;
            for (char* p = buf; p < buf + n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(p);
                handle(*ev);
                // Records vary in length: `len` counts the name with its padding, so "a.txt"
                // padded to 16 bytes after a 16-byte header advances `p` by 32.
                p += sizeof(inotify_event) + ev->len;
            }
        }
    }

    void handle(const inotify_event& ev) {
        // An overflow event belongs to no watch, so it is handled before the lookup.
        if (ev.mask & IN_Q_OVERFLOW) {
            logging::log("WARN", fmt::format("File watcher queue overflowed, events were lost under {}", root_.string()));
            return;
        }
        // The kernel has dropped this watch, for instance because its folder was deleted, so its
        // descriptor must no longer resolve to a path.
        if (ev.mask & IN_IGNORED) {
            dirs_.erase(ev.wd);
            return;
        }
        const auto it = dirs_.find(ev.wd);
        // Events without a name concern the watched folder itself and are not reported.
        if (it == dirs_.end() || ev.len == 0) return;
        const fs::path path = it->second / ev.name;
        if (recursive_ && (ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
            // The new folder's contents are reported before the folder itself, which is delivered
            // even if it could not be watched.
            if (add_watch(path)) add_below(path, true);
        }
        deliver(path);
    }

    fs::path root_;
    bool recursive_;
    engine::WatchCallback callback_;
    UniqueFd inotify_;
    UniqueFd stop_;
    std::unordered_map<int, fs::path> dirs_;  // touched only by start() and then the watcher thread
    std::jthread thread_;
};

}  // namespace

Result<std::unique_ptr<engine::Watcher>> watch_folder(const fs::path& path, bool recursive,
                                                      engine::WatchCallback callback) {
    auto watcher = std::make_unique<InotifyWatcher>(path, recursive, std::move(callback));
    if (auto st = watcher->start(); !st) return std::move(st).error();
    return std::unique_ptr<engine::Watcher>(std::move(watcher));
}

engine::WatcherFactory inotify_watcher_factory() { return &watch_folder; }

}  // namespace quillmat::platform
