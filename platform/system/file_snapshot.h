// What the files of one file system were when last looked at, kept small enough for a card of a
// million files: per file one pair of 64-bit hashes (of its path, and of its path with what the
// file was), sorted by the first, with the latest changes held beside them until there are enough
// to fold in. A file whose pair is absent is new or changed. Two paths that share the first hash
// make one of them look changed (reported again, never missed); a changed file looks unchanged
// only if the second hash collides, about one time in 2^64. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillmat::platform {

// What a file is: any change to it changes one of these.
struct FileState {
    std::int64_t mode = 0;
    std::int64_t size = 0;
    std::int64_t modified = 0;  // nanoseconds
    std::int64_t changed = 0;   // nanoseconds
};

class FileSnapshot {
public:
    void note(std::string_view path, const FileState& state);
    void forget(std::string_view path);
    // Whether `path` was last noted as it is now.
    bool holds(std::string_view path, const FileState& state) const;
    std::size_t files() const;
    // The memory it takes, counting what the allocator adds to each change held beside the rest.
    std::size_t bytes() const;

private:
    struct Entry {
        std::uint64_t path;
        std::uint64_t state;
    };
    // The path hashes are hashes already.
    struct AsIs {
        std::size_t operator()(std::uint64_t h) const noexcept { return h; }
    };
    const Entry* find_sorted(std::uint64_t path) const;
    void fold_when_due();

    std::vector<Entry> sorted_;
    std::unordered_map<std::uint64_t, std::uint64_t, AsIs> recent_;  // a state of 0: the file went
};

}  // namespace quillmat::platform
