#include "platform/system/file_snapshot.h"

#include <algorithm>

#include <xxhash.h>

namespace quillmat::platform {

namespace {

// Changes held beside the sorted pairs are folded in once they number this many, or an eighth of
// the pairs if that is more: each fold copies every pair, and each change held costs some 40 bytes
// against a pair's 16.
constexpr std::size_t FOLD_AT_LEAST = 4096;
constexpr std::size_t FOLD_FRACTION = 8;

// What the allocator takes for one change held beside the pairs: the node (a link and the two
// hashes) rounded up to its chunk, and its slot in the bucket array.
constexpr std::size_t RECENT_ENTRY_BYTES = 32 + sizeof(void*);

constexpr std::uint64_t GONE = 0;

std::uint64_t path_hash(std::string_view path) { return XXH3_64bits(path.data(), path.size()); }

// The path hashed again, seeded by what the file is: a pair that matches is this path as it was.
std::uint64_t state_hash(std::string_view path, const FileState& state) {
    const std::int64_t fields[] = {state.mode, state.size, state.modified, state.changed};
    const auto h = XXH3_64bits_withSeed(path.data(), path.size(), XXH3_64bits(fields, sizeof fields));
    return h == GONE ? 1 : h;
}

}  // namespace

const FileSnapshot::Entry* FileSnapshot::find_sorted(std::uint64_t path) const {
    const auto it = std::lower_bound(sorted_.begin(), sorted_.end(), path,
                                     [](const Entry& e, std::uint64_t p) { return e.path < p; });
    return it != sorted_.end() && it->path == path ? &*it : nullptr;
}

void FileSnapshot::note(std::string_view path, const FileState& state) {
    recent_.insert_or_assign(path_hash(path), state_hash(path, state));
    fold_when_due();
}

void FileSnapshot::forget(std::string_view path) {
    recent_.insert_or_assign(path_hash(path), GONE);
    fold_when_due();
}

bool FileSnapshot::holds(std::string_view path, const FileState& state) const {
    const auto key = path_hash(path);
    const auto value = state_hash(path, state);
    if (const auto it = recent_.find(key); it != recent_.end()) return it->second == value;
    const auto* was = find_sorted(key);
    return was && was->state == value;
}

std::size_t FileSnapshot::files() const {
    std::size_t files = sorted_.size();
    for (const auto& [key, value] : recent_) {
        const bool was = find_sorted(key) != nullptr;
        if (was && value == GONE) --files;
        if (!was && value != GONE) ++files;
    }
    return files;
}

std::size_t FileSnapshot::bytes() const {
    return sorted_.capacity() * sizeof(Entry) + recent_.bucket_count() * sizeof(void*) +
           recent_.size() * RECENT_ENTRY_BYTES;
}

void FileSnapshot::fold_when_due() {
    if (recent_.size() < std::max(FOLD_AT_LEAST, sorted_.size() / FOLD_FRACTION)) return;
    std::vector<Entry> changes;
    changes.reserve(recent_.size());
    for (const auto& [key, value] : recent_) changes.push_back({key, value});
    decltype(recent_)().swap(recent_);  // its bucket array too
    std::sort(changes.begin(), changes.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
    // Walked twice, first to count, so that the array is allocated once at its size.
    const auto merge = [&](auto&& keep) {
        auto old = sorted_.begin();
        for (const auto& change : changes) {
            for (; old != sorted_.end() && old->path < change.path; ++old) keep(*old);
            if (old != sorted_.end() && old->path == change.path) ++old;
            if (change.state != GONE) keep(change);
        }
        for (; old != sorted_.end(); ++old) keep(*old);
    };
    std::size_t size = 0;
    merge([&](const Entry&) { ++size; });
    std::vector<Entry> merged;
    merged.reserve(size);
    merge([&](const Entry& e) { merged.push_back(e); });
    sorted_ = std::move(merged);
}

}  // namespace quillmat::platform
