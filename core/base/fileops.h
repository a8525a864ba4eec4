// How the engine places files: atomic writes, free names in a folder, moves into the reserved
// folders of a watch folder, and a case-blind path comparison.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/unique_fd.h"

namespace quillmat::fileops {

// Writes `bytes` to a private temporary file beside `target` and renames it onto `target`,
// replacing whatever was there. On failure the target is unchanged and no temporary file remains.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes);

// Like `write_atomic`, for settings files: the temporary file is created with `mode` (before the
// umask) and flushed to disk before the rename. Fails with "Failed to write {temporary file}" or
// "Failed to finalize {target}"; no temporary file remains either way.
Status replace_file(const std::filesystem::path& target, std::string_view bytes, unsigned mode);

// `folder`/`name`, or the first numbered variant (photo-1.jpg, photo-2.jpg, ...) that does not
// exist yet. Only tests names: another writer can take the name before the caller uses it.
std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name);

// Writes `bytes` under `name` or the first numbered variant that is free at that moment and
// returns the path used. Never replaces an existing file, even when writers race for a name.
Result<std::filesystem::path> write_unique(const std::filesystem::path& folder, std::string_view name,
                                           std::string_view bytes);

// Moves `file` into `watch_dir`/`reserved_name` (created on first use) under its own name or a
// free numbered variant, and returns the new path. Copies when the file system refuses the move;
// a copy never appears under its final name before it is complete, and the source goes only after
// that (see `move_unique`). The file's folder is opened by its path, links included.
Result<std::filesystem::path> move_to_reserved_dir(const std::filesystem::path& watch_dir,
                                                   std::string_view reserved_name,
                                                   const std::filesystem::path& file);

// An open folder and the path it was reached by (for messages, and for reading the files in it).
struct Dir {
    UniqueFd fd;
    std::filesystem::path path;
};

// Which file a path named when it was looked at: a later swap of the path shows as another id.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

// A file as it was looked at: its id, and the size and modification time that tell the bytes
// written then from a later file given the same id (ids come back after a file is deleted, and
// some file systems number their files afresh at every mount).
struct FilePin {
    FileId id;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    friend bool operator==(const FilePin&, const FilePin&) = default;
};

// The pin of a status already taken.
FilePin pin_from(const struct stat& st);
// The pin of `name` in the open folder `dir_fd`, or of `path`; links are followed only when asked.
std::optional<FilePin> pin_at(int dir_fd, const std::string& name, bool follow_links = false);
std::optional<FilePin> pin_of(const std::filesystem::path& path, bool follow_links = false);

// Told of the steps by which a file takes its final name, so that what a process killed half way
// left can be told apart from the user's files afterwards.
struct ClaimSteps {
    // `file`, complete, is about to take `name` (or the numbered variant free then) in `folder`.
    std::function<void(const Dir& folder, const std::string& name, const FilePin& file)> placing;
    // On a file system with neither a no-replace rename nor hard links, the empty file `file` now
    // holds `name` in `folder` until a plain rename puts the file over it.
    std::function<void(const Dir& folder, const std::string& name, const FilePin& file)> holding;
    // The file's data is on the disk before it takes its name, so that once the caller has also
    // synced the folder (`sync_folder`) a power cut cannot leave the name over an empty file.
    bool durable = false;
};

// Opens `root` as the user named it (links included), then each component of `rel` below it
// without following any symbolic link, creating missing folders on the way when `create`. A
// component that is a link or not a folder fails with a message that names it, so nothing the
// caller writes through the result can land outside `root`. Each folder made has its name on the
// disk before the call returns (the folder holding it is synced), or the call fails with
// `sync_folder`'s error.
Result<Dir> open_below(const std::filesystem::path& root, const std::filesystem::path& rel, bool create);

// Makes the folder `path` (links followed, as the user named it) and any missing folder above
// it, each on the disk with its name as `open_below` makes them. An existing folder costs one look.
Status make_folders(const std::filesystem::path& path);

// `move_to_reserved_dir` for the file `name` in the open folder `from`, telling `steps` of them.
Result<std::filesystem::path> move_to_reserved_dir(const std::filesystem::path& watch_dir,
                                                   std::string_view reserved_name, const Dir& from,
                                                   const std::string& name, const ClaimSteps& steps = {});

// The folder holding `file`, opened from `watch_dir` without following any link below it, so a
// folder swapped for a link fails (with a message naming it) instead of leading elsewhere. A file
// that is not below `watch_dir` is reached by its path.
Result<Dir> open_parent_below(const std::filesystem::path& watch_dir, const std::filesystem::path& file);

// The folder holding `file`, opened by its path (links followed), provided it is still the folder
// `listed` that a listing found the file in.
Result<Dir> open_listed_parent(const std::filesystem::path& file, FileId listed);

// Writes `bytes` to a new private temporary file for `name` in `dir`; returns that file's name.
// The name carries the temporary suffix, this machine's tag and this process's id (see
// `remove_stale_temps`), after as much of `name` as the file system takes beside them, whatever
// longest name it reports. Where not even those fit, fails with "{folder}/{name}: File name too long".
Result<std::string> write_temp(const Dir& dir, std::string_view name, std::string_view bytes);

// `write_unique` inside an open folder.
Result<std::filesystem::path> write_unique(const Dir& dir, std::string_view name, std::string_view bytes,
                                           const ClaimSteps& steps = {});

// Moves `from_name` of `from` to `name`, or the first numbered variant free at that moment, in
// `to`, never replacing a file. When the file system refuses the move for any reason, copies
// (under a temporary name first) and removes the source after the copy has its name; a source
// that cannot be removed takes its copy back and fails the move, so the file is never in two places.
Result<std::filesystem::path> move_unique(const Dir& from, const std::string& from_name, const Dir& to,
                                          std::string_view name, const ClaimSteps& steps = {});

// What `remove_if` did, and why when it failed.
enum class Removal { removed, absent, not_ours, failed };
struct Removed {
    Removal what;
    std::string why;
};

// Removes the file at `path` only when `ours` accepts its status (taken without following a
// link). The file is first renamed to a private name beside it (made to fit the file system's
// longest name) and judged there, so a file that someone renames onto `path` between the look and
// the removal is never the one removed; a file that is not ours goes back under its name (left
// under the private name, with a WARN, when another file has taken the name meanwhile).
// `setting_aside`, when given, hears the private name before the file takes it, so that a removal
// cut short can be finished (`finish_removal`); its false stops the removal.
Removed remove_if(const std::filesystem::path& path, const std::function<bool(const struct stat&)>& ours,
                  const std::function<bool(const std::string& aside)>& setting_aside = {});

// Finishes a removal that `remove_if` began and the end of its process cut short: the file set
// aside as `aside` in `folder` goes when `ours` accepts it, else it goes back under `name` (kept
// under `aside`, with a WARN that names it, when another file holds the name). `absent` when
// nothing is under `aside`.
Removed finish_removal(const std::filesystem::path& folder, const std::string& aside, const std::string& name,
                       const std::function<bool(const struct stat&)>& ours);

// Flushes the names given in `dir` to the disk; a file system that cannot sync a folder has
// nothing to flush. Fails with "Failed to write {folder} to the disk".
Status sync_folder(const Dir& dir);

// True when `name` is `wanted` or one of the numbered variants a claim may give it instead.
bool is_claimed_variant(std::string_view name, std::string_view wanted);

// Removes the temporary files that this program wrote on this machine and whose writing process
// no longer runs: in `folder` and its reserved folders, and with `recursive` in every folder below
// it (links not followed). Files of other machines are left alone. Returns how many went.
std::size_t remove_stale_temps(const std::filesystem::path& folder, bool recursive);

// This machine's part of temporary-file names: twelve lower-case hex digits.
std::string_view machine_tag();

// True when the paths are equal component by component, or equal as texts after full Unicode
// lower-casing.
bool same_path_ignore_case(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quillmat::fileops
