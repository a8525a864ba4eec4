// Room the application keeps on the data folder's disk for its own history and log: a file of
// allocated (not sparse) blocks. When that disk fills, the first history or log write it refuses
// gives the room back and is tried again, so the records of what was done still reach the disk;
// the room is taken again once the disk has space for it and a margin. Where preallocation keeps
// no blocks (copy-on-write file systems such as ZFS answer it with a sparse file), the reserve's
// bytes are written instead; a disk that shows no blocks even for those keeps no reserve, which
// is said once.
//
// One DiskReserve serves every writer of a data folder in the process (DiskReserve::of); any
// thread may use it. Writers in other processes use the same file through objects of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

namespace quillmat {

// The reserve's file in the data folder.
inline constexpr std::string_view DISK_RESERVE_FILE = "space.reserve";
// What the reserve holds where its disk allows: the history rows, step records and log lines of
// several thousand files. Never more than a quarter of its file system.
inline constexpr std::uint64_t DISK_RESERVE_BYTES = 8ull << 20;
// How often a given-back reserve looks whether its disk has room again.
inline constexpr std::chrono::seconds DISK_RESERVE_LOOK_INTERVAL{5};
// How long blocks written for the reserve may take to show in its file's size on the disk: a
// copy-on-write file system counts them when it commits a transaction group (every few seconds),
// not when the file is synced. Blocks that have not shown by then never will.
inline constexpr std::chrono::seconds DISK_RESERVE_SETTLE{30};

class DiskReserve {
public:
    // The reserve of the data folder `data_dir`: one object per folder in the process, however the
    // folder is spelled, shared by every writer that holds it (the engine, Process Now, the log).
    // Once none does, the next call makes a new object, which makes or keeps the file as the
    // constructor does.
    static std::shared_ptr<DiskReserve> of(const std::filesystem::path& data_dir);

    // Makes (or keeps) the reserve `file` of `bytes`, at most a quarter of its file system. A disk
    // without room for it is told once at WARN; the reserve is then made once room comes.
    explicit DiskReserve(std::filesystem::path file, std::uint64_t bytes = DISK_RESERVE_BYTES);
    DiskReserve(const DiskReserve&) = delete;
    DiskReserve& operator=(const DiskReserve&) = delete;

    // How many times room has come back so far: a writer notes it before its write.
    std::uint64_t given_back() const { return given_back_.load(); }
    // A write begun when given_back() was `seen` was refused for lack of space. Gives the room
    // back (with one WARN) when the file holds any; true when room came back since `seen`, so the
    // write is worth one more try. Another process of the same data folder may have given it back
    // already: a file found empty that this object last saw held counts as room come back.
    bool give_back(std::uint64_t seen);
    // Makes the reserve again when its file holds less than its size (given back here or by
    // another process, or deleted) and its disk has room for it and as much again to spare; looks
    // at most once every DISK_RESERVE_LOOK_INTERVAL. Bytes written for it whose blocks have not
    // shown after DISK_RESERVE_SETTLE are taken away, told once at WARN, and never written again
    // by this object.
    void look_for_room();

    // Whether the file's blocks on the disk hold the reserve's size now.
    bool held() const;
    // The size the reserve has when held.
    std::uint64_t size() const { return size_; }
    const std::filesystem::path& file() const { return file_; }

private:
    enum class Made {
        held,
        // The bytes were written and synced, but the file's blocks do not show them yet.
        unseen,
        // Nothing kept: the disk has no room (or the file cannot be written).
        none,
    };
    // Allocates the file's blocks, or writes its bytes where allocating keeps none.
    Made make();
    // Under the lock: bytes were just written whose blocks do not show yet. The looks give them
    // DISK_RESERVE_SETTLE to show, and tell of the room once they do when `tell` is set.
    void await_blocks(bool tell);

    std::filesystem::path file_;
    std::uint64_t size_ = 0;
    std::mutex mutex_;
    // Under the lock: whether the file held its size when this object last looked at it. The file
    // is shared with other processes, so only its blocks say whether it is held now.
    bool seen_held_ = false;
    // Under the lock: bytes written whose blocks have not shown yet; by when they must; whether
    // their showing is told as room come back.
    bool awaiting_blocks_ = false;
    std::chrono::steady_clock::time_point settle_by_{};
    bool tell_when_seen_ = false;
    // Under the lock: the disk showed no blocks for bytes written here, so nothing is kept.
    bool cannot_keep_ = false;
    std::atomic<std::uint64_t> given_back_{0};
    std::chrono::steady_clock::time_point next_look_{};
};

// Runs `write`; when `no_space(result)` says the disk refused it for lack of space and the reserve
// gives room back, runs it once more. Without a reserve, runs it once.
template <typename Write, typename NoSpace>
auto write_with_reserve(DiskReserve* reserve, Write&& write, NoSpace&& no_space) -> decltype(write()) {
    if (!reserve) return write();
    const auto seen = reserve->given_back();
    auto result = write();
    if (no_space(result) && reserve->give_back(seen)) result = write();
    return result;
}

}  // namespace quillmat
