#include "core/base/disk_reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>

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

// Bytes the file's blocks hold on the disk.
std::uint64_t allocated(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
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
    if (allocated(file_) >= size_ || make()) {
        seen_held_ = true;
        return;
    }
    next_look_ = std::chrono::steady_clock::now() + DISK_RESERVE_LOOK_INTERVAL;
    logging::log(logging::Level::warn,
                 fmt::format("The data folder's disk has no room for the {} kept for the history and the log "
                             "({} free): they may be lost if it fills",
                             megabytes(size_), space ? megabytes(space->free) : std::string("unknown")));
}

bool DiskReserve::make() {
    UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return false;
    // Blocks allocated now, not a sparse file: the room is taken from the disk here.
    if (::posix_fallocate(fd.get(), 0, static_cast<off_t>(size_)) == 0) return true;
    // A part may have been allocated: none of it is kept from the other writers of the disk.
    (void)!::ftruncate(fd.get(), 0);
    return false;
}

bool DiskReserve::held() const { return allocated(file_) >= size_; }

bool DiskReserve::give_back(std::uint64_t seen) {
    {
        std::lock_guard lock(mutex_);
        if (given_back_.load() != seen) return true;
        const bool had_room = allocated(file_) > 0;
        // Found empty: given back here before this write began (nothing came since), or by another
        // process since this object last saw it held, perhaps after this write began. That room
        // may still be free, so it is worth one try, once.
        if (!had_room && !seen_held_) return false;
        if (had_room && ::truncate(file_.c_str(), 0) != 0) return false;
        seen_held_ = false;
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
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (now < next_look_) return;
        next_look_ = now + DISK_RESERVE_LOOK_INTERVAL;
        // By the file's blocks: another process of this data folder may have given it back.
        if (allocated(file_) >= size_) {
            seen_held_ = true;
            return;
        }
        const auto space = disk_space(file_.has_parent_path() ? file_.parent_path() : fs::path("."));
        if (!space || space->free < 2 * size_ || !make()) return;
        seen_held_ = true;
    }
    logging::log(logging::Level::info,
                 fmt::format("The data folder's disk has room again: {} is kept for the history and the log",
                             megabytes(size_)));
}

}  // namespace quillmat
