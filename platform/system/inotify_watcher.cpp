#include "platform/system/inotify_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/base/logging.h"
#include "core/base/run_logged.h"
#include "core/base/unique_fd.h"
#include "core/engine/engine_paths.h"
#include "platform/system/file_snapshot.h"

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
// A read that returns less than this emptied the queue: no event of the largest size was left out.
constexpr std::size_t DRAINED_BELOW = READ_BUFFER_BYTES - (sizeof(inotify_event) + NAME_MAX + 1);

// Removing a watch queues one event; a large tree is dropped this many watches at a time, and the
// next slice waits until the queue holds less than a quarter of what the kernel keeps.
constexpr std::size_t RELEASE_SLICE = 512;
constexpr long DEFAULT_QUEUED_EVENTS = 16384;
constexpr const char* QUEUED_EVENTS_FILE = "/proc/sys/fs/inotify/max_queued_events";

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

// Nanoseconds of the system clock, the clock file change times are kept in.
using Stamp = std::int64_t;

Stamp to_stamp(const timespec& ts) { return static_cast<Stamp>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; }

Stamp now_stamp() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return to_stamp(ts);
}

constexpr Stamp SLACK = std::chrono::duration_cast<std::chrono::nanoseconds>(CHANGE_TIME_SLACK).count();

// What a file was when last looked at; any change to it changes one of these. No inode number:
// a card's file system may number its files anew each time it is mounted.
struct Identity {
    mode_t mode = 0;
    off_t size = 0;
    Stamp modified = 0;
    Stamp changed = 0;
    dev_t device = 0;  // which file system holds it; not part of what it is
};

bool unchanged(const Identity& was, const Identity& now) {
    return was.mode == now.mode && was.size == now.size && was.modified == now.modified && was.changed == now.changed;
}

FileState state_of(const Identity& id) { return {id.mode, id.size, id.modified, id.changed}; }

std::optional<Identity> identity_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return Identity{st.st_mode, st.st_size, to_stamp(st.st_mtim), to_stamp(st.st_ctim), st.st_dev};
}

// Files by path, as they were when last looked at.
using Files = std::unordered_map<std::string, Identity>;

// A file system mounted below a watched root and the files it holds.
struct Mounted {
    dev_t device = 0;
    FileSnapshot files;
};

std::optional<dev_t> device_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_dev;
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

// A subfolder whose file system was unmounted: watched again whenever a different folder is
// found at its path (the underlying folder, then the next mount).
struct Remount {
    std::optional<RootId> watched;
    Stamp left = 0;  // when the file system mounted there last went
};

// One watcher's view: its root and the folders it watches, by watch descriptor. Guarded by the
// hub's lock, except `armed`, which rearm() peeks at on every tick. `walking` is held by a look
// through the whole tree (arming, coming back, catching up after lost events) so that two such
// looks of one watcher never interleave; it is taken before the hub's lock, never under it.
struct Subscription {
    fs::path root;
    bool recursive = false;
    engine::WatchCallback callback;
    std::atomic<bool> armed{false};
    bool dead = false;
    bool rearm_failure_logged = false;
    int root_wd = -1;
    RootId root_id;
    Stamp known_until = 0;  // the last time the root we watch was seen in place
    std::unordered_map<int, fs::path> dirs;
    std::map<fs::path, Remount> unmounted;
    // Files handed out, as they were then: one still so is not handed out again (a look through
    // the tree after lost events finds files whose events did come). Kept while such a look could
    // still take them for changed.
    Files handed;
    // What each file system mounted below the root holds, by the folder it is mounted on, kept
    // as it changes: when it comes back after being away, what differs came meanwhile.
    std::map<fs::path, Mounted> mounts;
    // Folders named as beyond the path limit: a second look through the tree names none again.
    std::unordered_set<std::string> beyond_limit;
    std::mutex walking;
};
using SubPtr = std::shared_ptr<Subscription>;

// Keeps the record of the file systems mounted below the root in step with what `path` is now
// (gone, when none). Under the hub's lock.
void note_in_mounts(Subscription& sub, const fs::path& path, const std::optional<Identity>& id) {
    for (auto& [dir, mounted] : sub.mounts) {
        if (!below(path, dir)) continue;
        if (!id || S_ISDIR(id->mode)) {
            mounted.files.forget(path.native());
        } else if (id->device == mounted.device) {
            mounted.files.note(path.native(), state_of(*id));
        }
    }
}

bool handed_as(const Subscription& sub, const fs::path& path, const Identity& id) {
    const auto it = sub.handed.find(path.native());
    return it != sub.handed.end() && unchanged(it->second, id);
}

// Notes that `path` is handed out as it is now; false when it was handed out so already and has
// nothing new to say. Under the hub's lock.
bool hand_out(Subscription& sub, const fs::path& path, const std::optional<Identity>& id) {
    note_in_mounts(sub, path, id);
    if (!id) {
        sub.handed.erase(path.native());
        return true;
    }
    if (handed_as(sub, path, *id)) return false;
    sub.handed.insert_or_assign(path.native(), *id);
    return true;
}

bool on_a_mount(const Subscription& sub, const fs::path& path) {
    return std::any_of(sub.mounts.begin(), sub.mounts.end(), [&](const auto& m) { return below(path, m.first); });
}

// The mounted file system below the root whose files `dir` (on `device`) holds, if any.
fs::path mount_holding(const Subscription& sub, const fs::path& dir, dev_t device) {
    fs::path found;
    for (const auto& [mount, mounted] : sub.mounts) {
        if ((mount == dir || below(dir, mount)) && mounted.device == device) found = mount;
    }
    return found;
}

// Which files a walk through a tree reports.
struct Report {
    enum class Kind { none, all, changed_since, unlike } kind = Kind::none;
    Stamp since = 0;
    // After lost events: a folder that had no watch came in meanwhile, so all of its files are new.
    bool unwatched_folders_are_new = false;
    FileSnapshot before{};  // for `unlike`: the files that are old news as long as they are unchanged
};

struct Tally {
    std::size_t new_folders = 0;
    std::size_t reported = 0;
    std::size_t failed = 0;
    std::string first_failure;
    std::unordered_set<int> seen;
};

// Produced under the hub's lock, handed out after it is released.
struct Outcome {
    std::vector<std::pair<SubPtr, fs::path>> paths;
    std::vector<std::pair<logging::Level, std::string>> lines;
    std::vector<std::pair<SubPtr, fs::path>> new_folders;  // watched already, their trees still to walk
    // Folders renamed on a mounted file system, from and to: what is kept of their files moves along.
    std::vector<std::tuple<SubPtr, fs::path, fs::path>> renamed;
    bool overflowed = false;
    void log(logging::Level level, std::string text) { lines.emplace_back(level, std::move(text)); }
};

// Names a folder (or a file) beyond the path limit the first time this watcher meets it. Under
// the hub's lock.
void name_beyond_limit(Subscription& sub, const fs::path& path, bool folder, Outcome& out) {
    if (!sub.beyond_limit.insert(path.native()).second) return;
    out.log(logging::Level::warn, folder ? engine::beyond_path_limit(path) : engine::file_beyond_path_limit(path));
}

bool beyond_limit(const fs::path& path) { return path.native().size() >= engine::PATH_LIMIT_BYTES; }

// A folder that was moved away from a recursive watch, waiting for its moved-to partner, with
// the watches it took along (a new folder of the same name may appear meanwhile).
struct MovedAway {
    SubPtr sub;
    std::uint32_t cookie = 0;
    fs::path from;
    std::vector<int> wds;
    Clock::time_point deadline;
};

struct Added {
    int wd = -1;  // or the negated errno
    std::optional<fs::path> known_as;  // already watched by this watcher, under this path
};

class Hub : public std::enable_shared_from_this<Hub> {
public:
    Hub() : inotify_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), init_errno_(inotify_ ? 0 : errno),
            stop_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
            room_(std::max<long>(read_limit(QUEUED_EVENTS_FILE).value_or(DEFAULT_QUEUED_EVENTS) / 4,
                                 static_cast<long>(RELEASE_SLICE))),
            caught_up_at_(now_stamp()) {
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
    MountedFilesHeld held(const SubPtr& sub);

private:
    Added add_watch(const SubPtr& sub, const fs::path& dir);
    void release(const SubPtr& sub, int wd);
    std::vector<int> forget_below(const SubPtr& sub, const fs::path& dir);
    void release_in_slices(std::unique_lock<std::mutex>& lock, const SubPtr& sub, const std::vector<int>& wds);
    void release_later(const SubPtr& sub, const std::vector<int>& wds);
    void release_waiting();
    void rename_below(const SubPtr& sub, fs::path from, const fs::path& to);
    bool walk(const SubPtr& sub, const fs::path& dir, const Report& report, Outcome& out, Tally& tally);
    void walk_new_folders(Outcome& out);
    void follow_renames(Outcome& out);
    void check_remounts(const SubPtr& sub, Outcome& out, std::vector<int>& let_go);
    void note_unmount(const SubPtr& sub, const fs::path& dir);
    void catch_up(Stamp since, Outcome& out);
    bool catch_up(const SubPtr& sub, Stamp since, Outcome& out, Tally& tally, std::size_t& dropped);
    void vanish(const SubPtr& sub);
    void handle(const inotify_event& ev, Outcome& out);
    void handle_for(const SubPtr& sub, const inotify_event& ev, Outcome& out);
    void expire_moves(Clock::time_point now);
    int poll_timeout_ms();
    std::size_t queued_events();
    void deliver(Outcome& out);
    void run();

    UniqueFd inotify_;
    int init_errno_;
    UniqueFd stop_;
    std::string init_error_;
    const std::size_t room_;
    Stamp caught_up_at_;  // event thread only: when a read last began that emptied the queue
    // Watches the event thread lets go of a slice at a time, between its reads. Under the lock.
    std::vector<std::pair<SubPtr, int>> releasing_;

    std::mutex mutex_;
    std::condition_variable idle_;
    std::condition_variable drained_;
    std::vector<SubPtr> subs_;
    std::unordered_map<int, std::vector<SubPtr>> users_;  // watch descriptor -> watchers that use it
    std::vector<MovedAway> moves_;
    // Whose callbacks run right now, outside the lock: the event thread's, and those of files a
    // returning folder brings, on the thread that called rearm().
    std::vector<const Subscription*> delivering_;
    std::atomic<bool> stopped_{false};

    std::jthread thread_;
};

class HubWatcher final : public engine::Watcher {
public:
    HubWatcher(std::shared_ptr<Hub> hub, SubPtr sub) : hub_(std::move(hub)), sub_(std::move(sub)) {}
    ~HubWatcher() override { hub_->unwatch(sub_); }
    HubWatcher(const HubWatcher&) = delete;
    HubWatcher& operator=(const HubWatcher&) = delete;
    void rearm() override { hub_->rearm(sub_); }
    MountedFilesHeld held() const { return hub_->held(sub_); }

private:
    std::shared_ptr<Hub> hub_;
    SubPtr sub_;
};

void log_failures(const Tally& tally, const fs::path& dir, Outcome& out) {
    if (tally.failed == 1) out.log(logging::Level::warn, tally.first_failure);
    if (tally.failed > 1) {
        out.log(logging::Level::warn, fmt::format("{} (and {} more folders below {} are not watched)",
                                                  tally.first_failure, tally.failed - 1, dir.string()));
    }
}

Result<std::unique_ptr<engine::Watcher>> Hub::watch(const fs::path& root, bool recursive, engine::WatchCallback cb) {
    if (!init_error_.empty()) return Error("Failed to create file watcher", init_error_);
    auto sub = std::make_shared<Subscription>();
    sub->root = root;
    sub->recursive = recursive;
    sub->callback = std::move(cb);
    sub->known_until = now_stamp();
    std::unique_lock walking(sub->walking);
    {
        std::lock_guard lock(mutex_);
        const auto added = add_watch(sub, root);
        if (added.wd < 0) return Error(fmt::format("Failed to watch {}", root.string()), watch_failure_reason(-added.wd));
        sub->root_wd = added.wd;
        sub->root_id = root_id(root).value_or(RootId{});
        subs_.push_back(sub);
    }
    // The tree is walked without the hub's lock, so every other watcher's events keep flowing.
    Outcome out;
    if (recursive) {
        Tally tally;
        walk(sub, root, Report{}, out, tally);
        log_failures(tally, root, out);
    }
    sub->armed = true;
    walking.unlock();
    deliver(out);
    return std::unique_ptr<engine::Watcher>(std::make_unique<HubWatcher>(shared_from_this(), std::move(sub)));
}

void Hub::unwatch(const SubPtr& sub) {
    std::unique_lock lock(mutex_);
    sub->dead = true;
    std::vector<int> wds;
    wds.reserve(sub->dirs.size());
    for (const auto& [wd, dir] : sub->dirs) wds.push_back(wd);
    sub->dirs.clear();
    sub->unmounted.clear();
    sub->mounts.clear();
    sub->handed.clear();
    std::erase(subs_, sub);
    std::erase_if(moves_, [&](const MovedAway& m) { return m.sub == sub; });
    if (std::this_thread::get_id() == thread_.get_id()) {
        release_later(sub, wds);
        return;
    }
    release_in_slices(lock, sub, wds);
    idle_.wait(lock, [&] { return std::find(delivering_.begin(), delivering_.end(), sub.get()) == delivering_.end(); });
}

MountedFilesHeld Hub::held(const SubPtr& sub) {
    std::lock_guard lock(mutex_);
    MountedFilesHeld held;
    for (const auto& [dir, mounted] : sub->mounts) {
        held.files += mounted.files.files();
        held.bytes += mounted.files.bytes();
    }
    return held;
}

// Every removal queues an event. Dropped a slice at a time, with the queue given room in between,
// a large tree never floods the queue that every other watcher's events share. Not on the event
// thread, which cannot wait for itself to read.
void Hub::release_in_slices(std::unique_lock<std::mutex>& lock, const SubPtr& sub, const std::vector<int>& wds) {
    for (std::size_t i = 0; i < wds.size(); i += RELEASE_SLICE) {
        while (!drained_.wait_for(lock, std::chrono::milliseconds(50),
                                  [&] { return stopped_.load() || queued_events() < room_; })) {
        }
        const auto end = std::min(wds.size(), i + RELEASE_SLICE);
        for (std::size_t k = i; k < end; ++k) release(sub, wds[k]);
    }
}

// The event thread's way: the watches are let go of between its reads, while the queue has room.
void Hub::release_later(const SubPtr& sub, const std::vector<int>& wds) {
    for (const int wd : wds) releasing_.emplace_back(sub, wd);
}

void Hub::release_waiting() {
    std::size_t done = 0;
    while (done < releasing_.size() && queued_events() < room_) {
        const auto end = std::min(releasing_.size(), done + RELEASE_SLICE);
        for (; done < end; ++done) release(releasing_[done].first, releasing_[done].second);
    }
    releasing_.erase(releasing_.begin(), releasing_.begin() + static_cast<std::ptrdiff_t>(done));
}

void Hub::rearm(const SubPtr& sub) {
    // A watcher busy catching up after lost events is in order by the next tick.
    std::unique_lock walking(sub->walking, std::try_to_lock);
    if (!walking) return;
    const Stamp now = now_stamp();
    const auto now_id = root_id(sub->root);
    Outcome out;
    std::optional<Stamp> since;
    // Watches let go of here are released once `walking` is free: a look after lost events waits
    // for it on the event thread, which must keep reading for the queue to have room.
    std::vector<int> let_go;
    {
        std::lock_guard lock(mutex_);
        if (sub->dead) return;
        if (sub->armed.load()) {
            if (now_id && *now_id == sub->root_id) {
                sub->known_until = now;
            } else if (!now_id) {
                return;  // its event is on the way
            } else {
                // Something mounted over the root (or a folder put in its place between two
                // events) leaves our watch on a folder nobody writes to any more.
                for (const auto& [wd, dir] : sub->dirs) let_go.push_back(wd);
                sub->dirs.clear();
                sub->unmounted.clear();
                sub->mounts.clear();
                sub->armed = false;
            }
        } else if (!now_id) {
            return;
        }
        if (!sub->armed.load()) {
            const auto added = add_watch(sub, sub->root);
            if (added.wd < 0) {
                if (!is_missing(-added.wd) && !sub->rearm_failure_logged) {
                    sub->rearm_failure_logged = true;
                    out.log(logging::Level::warn, fmt::format("Failed to watch {} again: {}", sub->root.string(),
                                                              watch_failure_reason(-added.wd)));
                }
            } else {
                sub->root_wd = added.wd;
                sub->root_id = *now_id;
                sub->rearm_failure_logged = false;
                since = sub->known_until - SLACK;
            }
        }
    }
    if (since) {
        // The folder that came back was put there after we last saw the old one: what changed
        // since then landed while nobody watched.
        Tally tally;
        walk(sub, sub->root, Report{.kind = Report::Kind::changed_since, .since = *since}, out, tally);
        log_failures(tally, sub->root, out);
        {
            std::lock_guard lock(mutex_);
            sub->known_until = now;
            sub->armed = true;
        }
        out.log(logging::Level::info, fmt::format("Watched folder is back and watched again: {}", sub->root.string()));
    } else if (sub->armed.load()) {
        check_remounts(sub, out, let_go);
    }
    walking.unlock();
    deliver(out);
    if (!let_go.empty()) {
        std::unique_lock lock(mutex_);
        release_in_slices(lock, sub, let_go);
    }
}

// Subfolders whose file system went away are looked at on every tick: nothing tells us when
// another one is mounted there.
void Hub::check_remounts(const SubPtr& sub, Outcome& out, std::vector<int>& let_go) {
    std::vector<std::pair<fs::path, Remount>> entries;
    {
        std::lock_guard lock(mutex_);
        if (sub->unmounted.empty()) return;
        entries.assign(sub->unmounted.begin(), sub->unmounted.end());
    }
    for (const auto& [dir, mount] : entries) {
        const auto id = root_id(dir);
        if (!id || (mount.watched && *id == *mount.watched)) continue;
        const auto device = device_of(dir);
        const bool mounted = device && device != device_of(dir.parent_path());
        // What landed in the folder underneath came after the file system above it went.
        Report report{.kind = Report::Kind::changed_since, .since = mount.left - SLACK};
        {
            std::lock_guard lock(mutex_);
            const auto it = sub->unmounted.find(dir);
            if (sub->dead || it == sub->unmounted.end()) continue;
            const auto gone = forget_below(sub, dir);
            let_go.insert(let_go.end(), gone.begin(), gone.end());
            const auto added = add_watch(sub, dir);
            if (added.wd < 0) continue;
            it->second.watched = id;
            // A file system that comes back (a card written elsewhere meanwhile, by a clock of
            // its own) brings whatever differs from what it held when it went.
            if (auto held = mounted ? sub->mounts.extract(dir) : decltype(sub->mounts)::node_type{}) {
                report = Report{.kind = Report::Kind::unlike, .before = std::move(held.mapped().files)};
            }
            // What lay below the old mount is found again by the walk.
            for (auto below_it = std::next(it); below_it != sub->unmounted.end() && below(below_it->first, dir);) {
                below_it = sub->unmounted.erase(below_it);
            }
        }
        Tally tally;
        walk(sub, dir, report, out, tally);
        log_failures(tally, dir, out);
        out.log(logging::Level::info, fmt::format("Folder is back and watched again: {}", dir.string()));
    }
}

void Hub::note_unmount(const SubPtr& sub, const fs::path& dir) {
    // Every watched folder of the unmounted file system says so, in no particular order; the
    // topmost one is where the next mount will appear.
    for (fs::path up = dir.parent_path(); below(up, sub->root) || up == sub->root; up = up.parent_path()) {
        if (sub->unmounted.count(up) > 0) return;
        if (up == sub->root) break;
    }
    const auto [it, inserted] = sub->unmounted.try_emplace(dir, Remount{std::nullopt, caught_up_at_});
    if (!inserted) {
        it->second.left = caught_up_at_;
        return;
    }
    for (auto next = std::next(it); next != sub->unmounted.end() && below(next->first, dir);) {
        next = sub->unmounted.erase(next);
    }
}

Added Hub::add_watch(const SubPtr& sub, const fs::path& dir) {
    const int wd = inotify_add_watch(inotify_.get(), dir.c_str(), WATCH_MASK);
    if (wd < 0) return {-errno, std::nullopt};
    // The same folder reached twice (a bind mount) keeps its first path.
    const auto [it, inserted] = sub->dirs.emplace(wd, dir);
    if (!inserted) return {wd, it->second};
    users_[wd].push_back(sub);
    return {wd, std::nullopt};
}

void Hub::release(const SubPtr& sub, int wd) {
    const auto it = users_.find(wd);
    if (it == users_.end()) return;
    // Once: a folder let go of and watched again before its release came holds two uses.
    const auto use = std::find(it->second.begin(), it->second.end(), sub);
    if (use == it->second.end()) return;
    it->second.erase(use);
    if (!it->second.empty()) return;
    users_.erase(it);
    inotify_rm_watch(inotify_.get(), wd);
}

// Forgets the folder `dir` and everything below it; their watches are still to be released.
std::vector<int> Hub::forget_below(const SubPtr& sub, const fs::path& dir) {
    std::vector<int> wds;
    std::erase_if(sub->dirs, [&](const auto& entry) {
        if (entry.second != dir && !below(entry.second, dir)) return false;
        wds.push_back(entry.first);
        return true;
    });
    return wds;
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

// Watches every folder below `dir` (all of them, when the watcher is recursive) and reports the
// files `report` asks for. Runs without the hub's lock, taking it for one folder at a time, so a
// large tree holds up no other watcher's events. False when the watcher was dropped meanwhile.
bool Hub::walk(const SubPtr& sub, const fs::path& dir, const Report& report, Outcome& out, Tally& tally) {
    struct Pending {
        fs::path path;
        bool fresh;
        std::optional<dev_t> device;
        fs::path mount;  // the mounted file system below the root whose files are here, if any
    };
    // Folders known already are looked into only by a walk that compares what it finds.
    const bool looks_again = report.kind == Report::Kind::changed_since || report.kind == Report::Kind::unlike;
    Pending first{dir, false, device_of(dir), {}};
    {
        std::lock_guard lock(mutex_);
        if (sub->dead) return false;
        if (first.device && dir != sub->root && first.device != device_of(dir.parent_path())) {
            sub->mounts.insert_or_assign(dir, Mounted{*first.device, {}});
            first.mount = dir;
        } else if (first.device) {
            first.mount = mount_holding(*sub, dir, *first.device);
        }
    }
    std::vector<Pending> todo{std::move(first)};
    while (!todo.empty()) {
        const Pending folder = std::move(todo.back());
        todo.pop_back();
        std::error_code ec;
        for (fs::directory_iterator it(folder.path, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            const auto st = it->symlink_status(sec);
            if (sec) {
                if (sec != std::errc::filename_too_long) continue;
                // Neither a folder there nor anything below it can be watched; a file there that
                // would be reported cannot be taken.
                const auto entry = engine::entry_in(folder.path, it->path().filename(), false);
                if (!entry) continue;
                const bool reported = report.kind == Report::Kind::all || (report.kind != Report::Kind::none && folder.fresh);
                if (S_ISDIR(entry->st_mode) ? sub->recursive : reported) {
                    std::lock_guard lock(mutex_);
                    if (sub->dead) return false;
                    name_beyond_limit(*sub, it->path(), S_ISDIR(entry->st_mode), out);
                }
                continue;
            }
            const fs::path& path = it->path();
            if (!fs::is_directory(st)) {
                bool take = report.kind == Report::Kind::all || (report.kind != Report::Kind::none && folder.fresh);
                const auto id = looks_again || !folder.mount.empty() ? identity_of(path) : std::nullopt;
                if (!take && id && report.kind == Report::Kind::changed_since) take = id->changed >= report.since;
                if (!take && id && report.kind == Report::Kind::unlike) take = !report.before.holds(path.native(), state_of(*id));
                if (id) {
                    std::lock_guard lock(mutex_);
                    if (sub->dead) return false;
                    if (!folder.mount.empty()) note_in_mounts(*sub, path, id);
                    // Handed out since it last changed: its event came after all.
                    if (take) take = !handed_as(*sub, path, *id);
                }
                if (take) {
                    out.paths.emplace_back(sub, path);
                    ++tally.reported;
                }
                continue;
            }
            if (!sub->recursive) continue;
            const auto device = device_of(path);
            const bool mount_root = device && folder.device && device != folder.device;
            Added added;
            {
                std::lock_guard lock(mutex_);
                if (sub->dead) return false;
                added = add_watch(sub, path);
                if (added.wd >= 0) tally.seen.insert(added.wd);
                if (added.known_as && *added.known_as != path) {
                    // Known under another name: either moved here within the watch before this
                    // folder had a watch to see it arrive, or the same folder reached twice.
                    const auto there = root_id(*added.known_as);
                    if (there && there == root_id(path)) continue;
                    rename_below(sub, *added.known_as, path);
                    if (!looks_again) continue;  // its files are old news
                }
                if (added.wd >= 0 && mount_root && (!added.known_as || looks_again)) {
                    sub->mounts.insert_or_assign(path, Mounted{*device, {}});
                }
            }
            if (added.wd < 0) {
                if (is_missing(-added.wd)) continue;
                if (tally.failed++ == 0) {
                    tally.first_failure = fmt::format("Failed to watch {}: {}", path.string(), watch_failure_reason(-added.wd));
                }
                continue;
            }
            if (added.known_as && !looks_again) continue;
            if (!added.known_as) ++tally.new_folders;
            todo.push_back({path, folder.fresh || (!added.known_as && report.unwatched_folders_are_new), device,
                            mount_root ? path : folder.mount});
        }
    }
    return true;
}

void Hub::walk_new_folders(Outcome& out) {
    const auto folders = std::move(out.new_folders);
    for (const auto& [sub, dir] : folders) {
        // Files may have landed in it before its watch existed.
        Tally tally;
        walk(sub, dir, Report{.kind = Report::Kind::all}, out, tally);
        log_failures(tally, dir, out);
    }
}

// What is kept of a mounted file system's files is found by hashes of their paths: the old
// paths are known only by walking the new ones. Files that went before the walk came are left
// behind under their old paths, until the file system is next looked through whole.
void Hub::follow_renames(Outcome& out) {
    const auto renamed = std::move(out.renamed);
    for (const auto& [sub, from, to] : renamed) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(to, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            const auto st = it->symlink_status(sec);
            if (sec || fs::is_directory(st)) continue;
            const auto id = identity_of(it->path());
            std::lock_guard lock(mutex_);
            if (sub->dead) break;
            note_in_mounts(*sub, from / it->path().lexically_relative(to), std::nullopt);
            note_in_mounts(*sub, it->path(), id);
        }
    }
}

// After lost events every tree is brought back to the truth: folders that came without our
// seeing them are watched (their files reported), folders that went are let go, and files
// changed since the queue was last empty are reported; a rename changes a file's change time.
void Hub::catch_up(Stamp since, Outcome& out) {
    std::vector<SubPtr> subs;
    {
        std::lock_guard lock(mutex_);
        subs = subs_;
    }
    Tally tally;
    std::size_t dropped = 0;
    std::size_t looked_at = 0;
    for (const auto& sub : subs) looked_at += catch_up(sub, since, out, tally, dropped) ? 1 : 0;
    log_failures(tally, "the watched folders", out);
    out.log(logging::Level::warn,
            fmt::format("File watcher queue overflowed, events were lost; looked through {} watched folders again: "
                        "{} folders newly watched, {} gone folders let go, {} files reported that may have changed "
                        "meanwhile. The queue's length is the limit {}",
                        looked_at, tally.new_folders, dropped, tally.reported,
                        limit_advice("fs.inotify.max_queued_events", QUEUED_EVENTS_FILE, 65536)));
}

bool Hub::catch_up(const SubPtr& sub, Stamp since, Outcome& out, Tally& tally, std::size_t& dropped) {
    // Waits for a watch or a return that is still walking this tree.
    std::lock_guard walking(sub->walking);
    const auto now_id = root_id(sub->root);
    {
        std::lock_guard lock(mutex_);
        if (sub->dead || !sub->armed.load()) return false;
        if (!now_id || *now_id != sub->root_id) {
            vanish(sub);
            out.log(logging::Level::warn, fmt::format("Watched folder disappeared; it is watched again once it exists: {}",
                                                      sub->root.string()));
            return false;
        }
    }
    Tally own;
    if (!walk(sub, sub->root, Report{.kind = Report::Kind::changed_since, .since = since, .unwatched_folders_are_new = true}, out, own)) return false;
    {
        std::lock_guard lock(mutex_);
        if (sub->dead) return false;
        // Folders the walk did not find were deleted or moved out while events were lost.
        std::vector<int> gone;
        std::erase_if(sub->dirs, [&](const auto& entry) {
            if (entry.first == sub->root_wd || own.seen.count(entry.first) > 0) return false;
            gone.push_back(entry.first);
            return true;
        });
        dropped += gone.size();
        release_later(sub, gone);
    }
    tally.new_folders += own.new_folders;
    tally.reported += own.reported;
    if (own.failed > 0 && tally.failed == 0) tally.first_failure = own.first_failure;
    tally.failed += own.failed;
    return true;
}

void Hub::vanish(const SubPtr& sub) {
    std::vector<int> wds;
    for (const auto& [wd, dir] : sub->dirs) wds.push_back(wd);
    release_later(sub, wds);
    sub->dirs.clear();
    sub->unmounted.clear();
    sub->mounts.clear();
    sub->root_wd = -1;
    std::erase_if(moves_, [&](const MovedAway& m) { return m.sub == sub; });
    sub->armed = false;
}

void Hub::handle(const inotify_event& ev, Outcome& out) {
    if (ev.mask & IN_Q_OVERFLOW) {
        out.overflowed = true;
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
    if (ev.mask & IN_UNMOUNT) note_unmount(sub, dir->second);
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
                // Where the move takes a folder's path beyond the limit, its pictures can no
                // longer be taken: the first such folder of each branch is named, as one made there is.
                for (const int wd : m->wds) {
                    const auto it = sub->dirs.find(wd);
                    if (it == sub->dirs.end()) continue;
                    it->second = it->second == m->from ? path : path / it->second.lexically_relative(m->from);
                    if (beyond_limit(it->second) && !beyond_limit(it->second.parent_path())) {
                        name_beyond_limit(*sub, it->second, true, out);
                    }
                }
                if (on_a_mount(*sub, path)) out.renamed.emplace_back(sub, m->from, path);
                moves_.erase(m);
                return;
            }
        }
        if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
            const auto added = add_watch(sub, path);
            if (added.wd >= 0) {
                out.new_folders.emplace_back(sub, path);
            } else if (added.wd == -ENAMETOOLONG) {
                name_beyond_limit(*sub, path, true, out);
            } else if (!is_missing(-added.wd)) {
                out.log(logging::Level::warn,
                        fmt::format("Failed to watch {}: {}", path.string(), watch_failure_reason(-added.wd)));
            }
        }
    }
    if (beyond_limit(path)) {
        // Nothing can be done with it by its path. A file whose own name takes it there is named;
        // one in a folder beyond the limit was named with its folder.
        const bool arrived = ev.mask & (IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO);
        if (arrived && !(ev.mask & IN_ISDIR) && !beyond_limit(dir->second)) name_beyond_limit(*sub, path, false, out);
        return;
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
        std::vector<int> wds;
        for (const int wd : m.wds) {
            if (m.sub->dirs.erase(wd) > 0) wds.push_back(wd);
        }
        release_later(m.sub, wds);
    }
}

int Hub::poll_timeout_ms() {
    if (moves_.empty()) return -1;
    auto first = moves_.front().deadline;
    for (const auto& m : moves_) first = std::min(first, m.deadline);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

std::size_t Hub::queued_events() {
    int bytes = 0;
    if (::ioctl(inotify_.get(), FIONREAD, &bytes) != 0) return 0;
    // Every event takes at least this much; events with names take more, so this never counts low.
    return static_cast<std::size_t>(bytes) / sizeof(inotify_event);
}

void Hub::deliver(Outcome& out) {
    for (const auto& [level, text] : out.lines) logging::log(level, text);
    for (const auto& [sub, path] : out.paths) {
        const auto id = identity_of(path);
        {
            std::lock_guard lock(mutex_);
            if (sub->dead || !hand_out(*sub, path, id)) continue;
            delivering_.push_back(sub.get());
        }
        logging::run_logged("File watch callback", [&] { sub->callback(engine::WatchEvent{{path}}); });
        {
            std::lock_guard lock(mutex_);
            delivering_.erase(std::find(delivering_.begin(), delivering_.end(), sub.get()));
        }
        idle_.notify_all();
    }
}

void Hub::run() {
    struct MarkStopped {
        std::atomic<bool>& flag;
        ~MarkStopped() { flag = true; }
    } mark{stopped_};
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
        const Stamp read_at = now_stamp();
        const auto n = (fds[0].revents & POLLIN) ? ::read(inotify_.get(), buf, sizeof buf) : 0;
        const Stamp lost_after = caught_up_at_;
        const char* const last = buf + std::max<ssize_t>(n, 0);
        bool lost = false;
        for (const char* p = buf;;) {
            {
                std::lock_guard lock(mutex_);
                while (p < last && out.new_folders.empty() && out.renamed.empty() && !out.overflowed) {
                    const auto* ev = reinterpret_cast<const inotify_event*>(p);
                    handle(*ev, out);
                    p += sizeof(inotify_event) + ev->len;
                }
                if (p == last) expire_moves(Clock::now());
            }
            // A new folder's tree is walked, a renamed one's files followed, and the trees are
            // caught up after lost events, before the events that follow are handled: those must
            // see the paths the walk found.
            walk_new_folders(out);
            follow_renames(out);
            if (out.overflowed) {
                // Whatever was lost happened after the queue was last empty.
                catch_up(lost_after - SLACK, out);
                out.overflowed = false;
                lost = true;
            }
            if (p == last) break;
        }
        drained_.notify_all();
        if (n < static_cast<ssize_t>(DRAINED_BELOW) && !lost) {
            caught_up_at_ = read_at;
            // No look after lost events will take these for changed any more.
            std::lock_guard lock(mutex_);
            for (const auto& sub : subs_) {
                std::erase_if(sub->handed, [&](const auto& entry) { return entry.second.changed < caught_up_at_ - SLACK; });
            }
        }
        deliver(out);
        std::lock_guard lock(mutex_);
        release_waiting();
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

MountedFilesHeld mounted_files_held(const engine::Watcher& watcher) {
    const auto* ours = dynamic_cast<const HubWatcher*>(&watcher);
    return ours ? ours->held() : MountedFilesHeld{};
}

engine::WatcherFactory inotify_watcher_factory() {
    auto hub = std::make_shared<Hub>();
    return [hub](const fs::path& path, bool recursive, engine::WatchCallback callback) {
        return hub->watch(path, recursive, std::move(callback));
    };
}

}  // namespace quillmat::platform
