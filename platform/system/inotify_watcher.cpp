#include "platform/system/inotify_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "core/base/logging.h"
#include "core/base/run_logged.h"
#include "core/base/unique_fd.h"

namespace quillmat::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One mask for every watch: the kernel keeps one mask per folder and instance, and folders are
// shared between watchers (a reload watches the same folders again before the old table goes).
constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM |
                                     IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t ROOT_GONE = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

// The two halves of a rename arrive as separate events, normally back to back. A folder whose
// moved-from half finds no moved-to partner within this time has left the watch.
constexpr auto MOVE_PAIR_WAIT = std::chrono::milliseconds(100);

constexpr std::size_t READ_BUFFER_BYTES = 64 * 1024;


bool is_missing(int err) { return err == ENOENT || err == ENOTDIR; }

std::optional<long> read_limit(const char* file) {
    std::ifstream in(file);
    long value = 0;
    if (in >> value) return value;
    return std::nullopt;
}

std::string limit_advice(const char* name, const char* file, long suggested_floor) {
    const auto current = read_limit(file);
    const long raise_to = std::max(suggested_floor, current.value_or(0) * 2);
    return fmt::format("{} = {}; raise it, for example with: sudo sysctl {}={}", name,
                       current ? std::to_string(*current) : std::string("unknown"), name, raise_to);
}

bool below(const fs::path& path, const fs::path& dir) {
    const auto& p = path.native();
    const auto& d = dir.native();
    return p.size() > d.size() && p.compare(0, d.size(), d) == 0 && (d.ends_with('/') || p[d.size()] == '/');
}

struct RootId {
    dev_t dev = 0;
    ino_t ino = 0;
    friend bool operator==(const RootId&, const RootId&) = default;
};

std::optional<RootId> root_id(const fs::path& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return RootId{st.st_dev, st.st_ino};
}

// One watcher's view: its root and the folders it watches, by watch descriptor. Guarded by the
// hub's lock, except `armed`, which rearm() peeks at on every tick.
struct Subscription {
    fs::path root;
    bool recursive = false;
    engine::WatchCallback callback;
    std::atomic<bool> armed{false};
    bool dead = false;
    bool rearm_failure_logged = false;
    int root_wd = -1;
    RootId root_id;
    std::unordered_map<int, fs::path> dirs;
};
using SubPtr = std::shared_ptr<Subscription>;

// Produced under the hub's lock, handed out after it is released.
struct Outcome {
    std::vector<std::pair<SubPtr, fs::path>> paths;
    std::vector<std::pair<logging::Level, std::string>> lines;
    void log(logging::Level level, std::string text) { lines.emplace_back(level, std::move(text)); }
};

// A folder that was moved away from a recursive watch, waiting for its moved-to partner, with
// the watches it took along (a new folder of the same name may appear meanwhile).
struct MovedAway {
    SubPtr sub;
    std::uint32_t cookie = 0;
    fs::path from;
    std::vector<int> wds;
    Clock::time_point deadline;
};

class Hub : public std::enable_shared_from_this<Hub> {
public:
    Hub() : inotify_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), init_errno_(inotify_ ? 0 : errno),
            stop_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (!inotify_) {
            init_error_ = init_errno_ == EMFILE
                              ? fmt::format("{}; the user's limit of inotify instances may be reached: {}",
                                            os_error(init_errno_),
                                            limit_advice("fs.inotify.max_user_instances",
                                                         "/proc/sys/fs/inotify/max_user_instances", 1024))
                              : os_error(init_errno_);
        } else if (!stop_) {
            init_error_ = os_error(errno);
        } else {
            try {
                thread_ = std::jthread([this] { run(); });
            } catch (const std::system_error& e) {
                init_error_ = e.what();
            }
        }
    }

    ~Hub() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(stop_.get(), &one, sizeof one);
            thread_.join();
        }
    }

    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    Result<std::unique_ptr<engine::Watcher>> watch(const fs::path& root, bool recursive, engine::WatchCallback cb);
    void unwatch(const SubPtr& sub);
    void rearm(const SubPtr& sub);

private:
    int add_watch(const SubPtr& sub, const fs::path& dir);
    void release(const SubPtr& sub, int wd);
    void rename_below(const SubPtr& sub, fs::path from, const fs::path& to);
    void scan(const SubPtr& sub, const fs::path& dir, bool report, Outcome& out);
    void arm(const SubPtr& sub, int root_wd, Outcome& out);
    void vanish(const SubPtr& sub);
    void handle(const inotify_event& ev, Outcome& out);
    void handle_for(const SubPtr& sub, const inotify_event& ev, Outcome& out);
    void expire_moves(Clock::time_point now);
    int poll_timeout_ms();
    void deliver(Outcome& out);
    void run();

    UniqueFd inotify_;
    int init_errno_;
    UniqueFd stop_;
    std::string init_error_;

    std::mutex mutex_;
    std::condition_variable idle_;
    std::unordered_map<int, std::vector<SubPtr>> users_;  // watch descriptor -> watchers that use it
    std::vector<MovedAway> moves_;
    const Subscription* delivering_ = nullptr;  // whose callback runs right now, outside the lock

    std::jthread thread_;
};

class HubWatcher final : public engine::Watcher {
public:
    HubWatcher(std::shared_ptr<Hub> hub, SubPtr sub) : hub_(std::move(hub)), sub_(std::move(sub)) {}
    ~HubWatcher() override { hub_->unwatch(sub_); }
    HubWatcher(const HubWatcher&) = delete;
    HubWatcher& operator=(const HubWatcher&) = delete;
    void rearm() override { hub_->rearm(sub_); }

private:
    std::shared_ptr<Hub> hub_;
    SubPtr sub_;
};

Result<std::unique_ptr<engine::Watcher>> Hub::watch(const fs::path& root, bool recursive, engine::WatchCallback cb) {
    if (!init_error_.empty()) return Error("Failed to create file watcher", init_error_);
    auto sub = std::make_shared<Subscription>();
    sub->root = root;
    sub->recursive = recursive;
    sub->callback = std::move(cb);
    Outcome out;
    {
        std::lock_guard lock(mutex_);
        const int wd = add_watch(sub, root);
        if (wd < 0) return Error(fmt::format("Failed to watch {}", root.string()), watch_failure_reason(-wd));
        arm(sub, wd, out);
    }
    deliver(out);
    return std::unique_ptr<engine::Watcher>(std::make_unique<HubWatcher>(shared_from_this(), std::move(sub)));
}

void Hub::unwatch(const SubPtr& sub) {
    std::unique_lock lock(mutex_);
    sub->dead = true;
    for (const auto& [wd, dir] : sub->dirs) release(sub, wd);
    sub->dirs.clear();
    std::erase_if(moves_, [&](const MovedAway& m) { return m.sub == sub; });
    if (std::this_thread::get_id() != thread_.get_id()) {
        idle_.wait(lock, [&] { return delivering_ != sub.get(); });
    }
}

void Hub::rearm(const SubPtr& sub) {
    const auto now_id = root_id(sub->root);
    Outcome out;
    {
        std::lock_guard lock(mutex_);
        if (sub->dead) return;
        if (sub->armed.load()) {
            // Something mounted over the root (or a folder put in its place between two events)
            // leaves our watch on a folder nobody writes to any more.
            if (!now_id || *now_id == sub->root_id) return;
            for (const auto& [wd, dir] : sub->dirs) release(sub, wd);
            sub->dirs.clear();
        } else if (!now_id) {
            return;
        }
        const int wd = add_watch(sub, sub->root);
        if (wd < 0) {
            sub->armed = false;
            if (!is_missing(-wd) && !sub->rearm_failure_logged) {
                sub->rearm_failure_logged = true;
                out.log(logging::Level::warn,
                        fmt::format("Failed to watch {} again: {}", sub->root.string(), watch_failure_reason(-wd)));
            }
        } else {
            arm(sub, wd, out);
            out.log(logging::Level::info, fmt::format("Watched folder is back and watched again: {}", sub->root.string()));
        }
    }
    deliver(out);
}

int Hub::add_watch(const SubPtr& sub, const fs::path& dir) {
    const int wd = inotify_add_watch(inotify_.get(), dir.c_str(), WATCH_MASK);
    if (wd < 0) return -errno;
    // The same folder reached twice (a bind mount) keeps its first path.
    if (sub->dirs.emplace(wd, dir).second) users_[wd].push_back(sub);
    return wd;
}

void Hub::release(const SubPtr& sub, int wd) {
    const auto it = users_.find(wd);
    if (it == users_.end()) return;
    std::erase(it->second, sub);
    if (!it->second.empty()) return;
    users_.erase(it);
    inotify_rm_watch(inotify_.get(), wd);
}

// The folder `from` and everything below it are now at `to`; a pending move of them is settled.
void Hub::rename_below(const SubPtr& sub, fs::path from, const fs::path& to) {
    if (from == to) return;
    std::vector<int> moved;
    for (auto& [wd, p] : sub->dirs) {
        if (p == from) {
            p = to;
        } else if (below(p, from)) {
            p = to / p.lexically_relative(from);
        } else {
            continue;
        }
        moved.push_back(wd);
    }
    for (auto& m : moves_) {
        if (m.sub == sub) std::erase_if(m.wds, [&](int wd) { return std::find(moved.begin(), moved.end(), wd) != moved.end(); });
    }
}

// Watches every folder below `dir`; with `report`, also reports every file found, because files
// may have landed there before the watch existed.
void Hub::scan(const SubPtr& sub, const fs::path& dir, bool report, Outcome& out) {
    std::size_t failed = 0;
    std::string first_failure;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code sec;
        const auto st = it->symlink_status(sec);
        if (sec) continue;
        if (fs::is_directory(st)) {
            const auto known = sub->dirs.size();
            const int wd = add_watch(sub, it->path());
            if (wd >= 0 && sub->dirs.size() == known) {
                // Already watched under another name: moved here within the watch before this
                // folder had a watch to report the move's arrival. Its files are old news.
                it.disable_recursion_pending();
                rename_below(sub, sub->dirs[wd], it->path());
                continue;
            }
            if (wd >= 0) continue;
            it.disable_recursion_pending();
            if (is_missing(-wd)) continue;
            if (failed++ == 0) {
                first_failure = fmt::format("Failed to watch {}: {}", it->path().string(), watch_failure_reason(-wd));
            }
        } else if (report) {
            out.paths.emplace_back(sub, it->path());
        }
    }
    if (failed == 1) out.log(logging::Level::warn, std::move(first_failure));
    if (failed > 1) {
        out.log(logging::Level::warn, fmt::format("{} (and {} more folders below {} are not watched)", first_failure, failed - 1,
                                    dir.string()));
    }
}

void Hub::arm(const SubPtr& sub, int root_wd, Outcome& out) {
    sub->root_wd = root_wd;
    sub->root_id = root_id(sub->root).value_or(RootId{});
    sub->rearm_failure_logged = false;
    if (sub->recursive) scan(sub, sub->root, false, out);
    sub->armed = true;
}

void Hub::vanish(const SubPtr& sub) {
    for (const auto& [wd, dir] : sub->dirs) release(sub, wd);
    sub->dirs.clear();
    sub->root_wd = -1;
    std::erase_if(moves_, [&](const MovedAway& m) { return m.sub == sub; });
    sub->armed = false;
}

void Hub::handle(const inotify_event& ev, Outcome& out) {
    if (ev.mask & IN_Q_OVERFLOW) {
        out.log(logging::Level::warn, "File watcher queue overflowed, events were lost");
        return;
    }
    const auto found = users_.find(ev.wd);
    if (found == users_.end()) return;
    const auto subs = found->second;  // the handlers below change the table
    for (const auto& sub : subs) handle_for(sub, ev, out);
    if (ev.mask & IN_IGNORED) {
        // The kernel dropped the watch (folder deleted or unmounted): nobody holds it any more.
        if (const auto it = users_.find(ev.wd); it != users_.end()) {
            for (const auto& sub : it->second) sub->dirs.erase(ev.wd);
            users_.erase(it);
        }
    }
}

void Hub::handle_for(const SubPtr& sub, const inotify_event& ev, Outcome& out) {
    const auto dir = sub->dirs.find(ev.wd);
    if (dir == sub->dirs.end()) return;
    if (ev.wd == sub->root_wd && (ev.mask & ROOT_GONE)) {
        vanish(sub);
        out.log(logging::Level::warn, fmt::format("Watched folder disappeared; it is watched again once it exists: {}",
                                    sub->root.string()));
        return;
    }
    // Self events of subfolders: the parent's events already say where they went.
    if (ev.len == 0) return;
    const fs::path path = dir->second / ev.name;
    if (sub->recursive && (ev.mask & IN_ISDIR)) {
        if (ev.mask & IN_MOVED_FROM) {
            MovedAway away{sub, ev.cookie, path, {}, Clock::now() + MOVE_PAIR_WAIT};
            for (const auto& [wd, p] : sub->dirs) {
                if (p == path || below(p, path)) away.wds.push_back(wd);
            }
            moves_.push_back(std::move(away));
            return;
        }
        if (ev.mask & IN_MOVED_TO) {
            const auto m = std::find_if(moves_.begin(), moves_.end(),
                                        [&](const MovedAway& m) { return m.sub == sub && m.cookie == ev.cookie; });
            if (m != moves_.end()) {
                // Moved within the watch: the same files under a new name, nothing new to report.
                for (const int wd : m->wds) {
                    const auto it = sub->dirs.find(wd);
                    if (it == sub->dirs.end()) continue;
                    it->second = it->second == m->from ? path : path / it->second.lexically_relative(m->from);
                }
                moves_.erase(m);
                return;
            }
        }
        if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
            const int wd = add_watch(sub, path);
            if (wd >= 0) {
                scan(sub, path, true, out);
            } else if (!is_missing(-wd)) {
                out.log(logging::Level::warn, fmt::format("Failed to watch {}: {}", path.string(), watch_failure_reason(-wd)));
            }
        }
    }
    out.paths.emplace_back(sub, path);
}

void Hub::expire_moves(Clock::time_point now) {
    std::vector<MovedAway> gone;
    std::erase_if(moves_, [&](MovedAway& m) {
        if (m.deadline > now) return false;
        gone.push_back(std::move(m));
        return true;
    });
    // Moved out of the watch: whatever happens there now is none of this watcher's business.
    for (const auto& m : gone) {
        for (const int wd : m.wds) {
            if (m.sub->dirs.erase(wd) > 0) release(m.sub, wd);
        }
    }
}

int Hub::poll_timeout_ms() {
    if (moves_.empty()) return -1;
    auto first = moves_.front().deadline;
    for (const auto& m : moves_) first = std::min(first, m.deadline);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

void Hub::deliver(Outcome& out) {
    for (const auto& [level, text] : out.lines) logging::log(level, text);
    for (const auto& [sub, path] : out.paths) {
        {
            std::lock_guard lock(mutex_);
            if (sub->dead) continue;
            delivering_ = sub.get();
        }
        logging::run_logged("File watch callback", [&] { sub->callback(engine::WatchEvent{{path}}); });
        {
            std::lock_guard lock(mutex_);
            delivering_ = nullptr;
        }
        idle_.notify_all();
    }
}

void Hub::run() {
    alignas(inotify_event) char buf[READ_BUFFER_BYTES];
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    while (true) {
        int timeout = -1;
        {
            std::lock_guard lock(mutex_);
            timeout = poll_timeout_ms();
        }
        if (::poll(fds, 2, timeout) < 0) {
            if (errno == EINTR) continue;
            logging::log(logging::Level::error, fmt::format("File watcher stopped: {}", os_error(errno)));
            return;
        }
        if (fds[1].revents) return;
        Outcome out;
        const auto n = (fds[0].revents & POLLIN) ? ::read(inotify_.get(), buf, sizeof buf) : 0;
        {
            std::lock_guard lock(mutex_);
            for (char* p = buf; n > 0 && p < buf + n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(p);
                handle(*ev, out);
                p += sizeof(inotify_event) + ev->len;
            }
            expire_moves(Clock::now());
        }
        deliver(out);
    }
}

}  // namespace

std::string watch_failure_reason(int err) {
    if (err == ENOSPC) {
        return fmt::format("{}; the user's limit of inotify watches is probably reached: {}", os_error(err),
                           limit_advice("fs.inotify.max_user_watches", "/proc/sys/fs/inotify/max_user_watches",
                                        524288));
    }
    return os_error(err);
}

Result<std::unique_ptr<engine::Watcher>> watch_folder(const fs::path& path, bool recursive,
                                                      engine::WatchCallback callback) {
    return std::make_shared<Hub>()->watch(path, recursive, std::move(callback));
}

engine::WatcherFactory inotify_watcher_factory() {
    auto hub = std::make_shared<Hub>();
    return [hub](const fs::path& path, bool recursive, engine::WatchCallback callback) {
        return hub->watch(path, recursive, std::move(callback));
    };
}

}  // namespace quillmat::platform
