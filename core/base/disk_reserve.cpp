#include "core/base/disk_reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/base/logging.h"
#include "core/base/unique_fd.h"

namespace quillmat {

namespace fs = std::filesystem;

namespace {

struct DiskSpace {
    std::uint64_t total = 0;
    std::uint64_t free = 0;  // to an unprivileged writer
};

std::optional<DiskSpace> disk_space(const fs::path& dir) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
    return DiskSpace{static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize,
                     static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize};
}

struct Extent {
    std::uint64_t length = 0;
    std::uint64_t allocated = 0;  // bytes the file's blocks hold on the disk
};

Extent extent(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    return {static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_blocks) * 512};
}

std::uint64_t allocated(const fs::path& file) { return extent(file).allocated; }

// Writes `size` bytes that a file system stores as they are: zeros or a short pattern repeated
// would be kept as holes or next to nothing where it compresses, and the same bytes as another
// reserve's only once where it deduplicates. A cheap generator (splitmix64) seeded per call is
// enough: this is room, not a secret.
bool write_unfoldable(int fd, std::uint64_t size) {
    std::uint64_t state = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                          (static_cast<std::uint64_t>(::getpid()) << 40);
    std::vector<std::uint64_t> chunk(8192);
    const std::uint64_t chunk_bytes = chunk.size() * sizeof(std::uint64_t);
    for (std::uint64_t done = 0; done < size;) {
        for (auto& word : chunk) {
            std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            word = z ^ (z >> 31);
        }
        const auto want = static_cast<std::size_t>(std::min(size - done, chunk_bytes));
        const auto* bytes = reinterpret_cast<const char*>(chunk.data());
        for (std::size_t at = 0; at < want;) {
            const ssize_t n = ::pwrite(fd, bytes + at, want - at, static_cast<off_t>(done + at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        done += want;
    }
    return true;
}

std::string megabytes(std::uint64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1 << 20)); }

}  // namespace

std::shared_ptr<DiskReserve> DiskReserve::of(const fs::path& data_dir) {
    // Two objects for one file would each think the other's room their own to give and to make.
    static std::mutex mutex;
    static std::map<fs::path, std::weak_ptr<DiskReserve>> reserves;
    std::error_code ec;
    auto key = fs::weakly_canonical(data_dir, ec);
    if (ec) key = fs::absolute(data_dir, ec).lexically_normal();
    if (!key.has_filename() && key.has_parent_path()) key = key.parent_path();
    std::lock_guard lock(mutex);
    std::erase_if(reserves, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = reserves[key];
    if (auto found = slot.lock()) return found;
    auto made = std::make_shared<DiskReserve>(data_dir / DISK_RESERVE_FILE);
    slot = made;
    return made;
}

DiskReserve::DiskReserve(fs::path file, std::uint64_t bytes) : file_(std::move(file)) {
    const auto dir = file_.has_parent_path() ? file_.parent_path() : fs::path(".");
    const auto space = disk_space(dir);
    size_ = space ? std::min(bytes, space->total / 4) : bytes;
    std::lock_guard lock(mutex_);
    // A reserve an earlier run (or another process) made is kept as it is.
    const auto made = allocated(file_) >= size_ ? Made::held : make();
    if (made == Made::held) {
        seen_held_ = true;
        return;
    }
    next_look_ = std::chrono::steady_clock::now() + DISK_RESERVE_LOOK_INTERVAL;
    if (made == Made::unseen) {
        await_blocks(false);
        return;
    }
    logging::log(logging::Level::warn,
                 fmt::format("The data folder's disk has no room for the {} kept for the history and the log "
                             "({} free): they may be lost if it fills",
                             megabytes(size_), space ? megabytes(space->free) : std::string("unknown")));
}

DiskReserve::Made DiskReserve::make() {
    UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return Made::none;
    // Blocks allocated now, not a sparse file: the room is taken from the disk here.
    if (::posix_fallocate(fd.get(), 0, static_cast<off_t>(size_)) == 0) {
        if (allocated(file_) >= size_) return Made::held;
        // Granted without blocks: a copy-on-write file system allocates anew at every write, so
        // it only sets the length. Bytes written take their room there.
        if (write_unfoldable(fd.get(), size_) && ::fsync(fd.get()) == 0) {
            return allocated(file_) >= size_ ? Made::held : Made::unseen;
        }
    }
    // A part may have been allocated: none of it is kept from the other writers of the disk.
    (void)!::ftruncate(fd.get(), 0);
    return Made::none;
}

void DiskReserve::await_blocks(bool tell) {
    awaiting_blocks_ = true;
    settle_by_ = std::chrono::steady_clock::now() + DISK_RESERVE_SETTLE;
    tell_when_seen_ = tell;
}

bool DiskReserve::held() const { return allocated(file_) >= size_; }

bool DiskReserve::give_back(std::uint64_t seen) {
    {
        std::lock_guard lock(mutex_);
        if (given_back_.load() != seen) return true;
        // Bytes written whose blocks have not shown yet take room all the same.
        const bool had_room = awaiting_blocks_ || allocated(file_) > 0;
        // Found empty: given back here before this write began (nothing came since), or by another
        // process since this object last saw it held, perhaps after this write began. That room
        // may still be free, so it is worth one try, once.
        if (!had_room && !seen_held_) return false;
        if (had_room && ::truncate(file_.c_str(), 0) != 0) return false;
        seen_held_ = false;
        awaiting_blocks_ = false;
        ++given_back_;
        next_look_ = std::chrono::steady_clock::now() + DISK_RESERVE_LOOK_INTERVAL;
        // Not given back here: whoever emptied it has said so, or meant to.
        if (!had_room) return true;
    }
    logging::log(logging::Level::warn,
                 fmt::format("The data folder's disk is full: the {} kept for the history and the log is in use now",
                             megabytes(size_)));
    return true;
}

void DiskReserve::look_for_room() {
    bool cannot_keep = false;
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (now < next_look_ || cannot_keep_) return;
        next_look_ = now + DISK_RESERVE_LOOK_INTERVAL;
        // By the file's blocks: another process of this data folder may have given it back.
        const auto found = extent(file_);
        if (found.allocated >= size_) {
            seen_held_ = true;
            const bool tell = awaiting_blocks_ && tell_when_seen_;
            awaiting_blocks_ = false;
            if (!tell) return;
        } else if (awaiting_blocks_ && found.length >= size_) {
            if (now < settle_by_) return;
            // Written bytes that show no blocks are no room this object can count on or give
            // back, and writing them again would only wear the disk.
            awaiting_blocks_ = false;
            cannot_keep_ = true;
            (void)!::truncate(file_.c_str(), 0);
            cannot_keep = true;
        } else {
            // Not held: given back (here or by another process of this data folder), deleted, or
            // bytes still awaited taken away meanwhile. Made again once the disk has room.
            awaiting_blocks_ = false;
            const auto space = disk_space(file_.has_parent_path() ? file_.parent_path() : fs::path("."));
            if (!space || space->free < 2 * size_) return;
            const auto made = make();
            if (made == Made::none) return;
            if (made == Made::unseen) {
                await_blocks(true);
                return;
            }
            seen_held_ = true;
        }
    }
    if (cannot_keep) {
        logging::log(logging::Level::warn,
                     fmt::format("The data folder's disk cannot keep room for the history and the log: the {} "
                                 "written for them shows no blocks on it, so they may be lost if it fills",
                                 megabytes(size_)));
        return;
    }
    logging::log(logging::Level::info,
                 fmt::format("The data folder's disk has room again: {} is kept for the history and the log",
                             megabytes(size_)));
}

}  // namespace quillmat
