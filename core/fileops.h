// How the engine places files: atomic writes, free names in a folder, moves into the reserved
// folders of a watch folder, and a case-blind path comparison.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace quillmat::fileops {

// Writes `bytes` to a private temporary file beside `target` and renames it onto `target`,
// replacing whatever was there. On failure the target is unchanged and no temporary file remains.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes);

// `folder`/`name`, or the first numbered variant (photo-1.jpg, photo-2.jpg, ...) that does not
// exist yet. Only tests names: another writer can take the name before the caller uses it.
std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name);

// Writes `bytes` under `name` or the first numbered variant that is free at that moment and
// returns the path used. Never replaces an existing file, even when writers race for a name.
Result<std::filesystem::path> write_unique(const std::filesystem::path& folder, std::string_view name,
                                           std::string_view bytes);

// Moves `file` into `watch_dir`/`reserved_name` (created on first use) under its own name or a
// free numbered variant, and returns the new path. Copies only across file systems; a copy never
// appears under its final name before it is complete, and the source goes only after that.
Result<std::filesystem::path> move_to_reserved_dir(const std::filesystem::path& watch_dir,
                                                   std::string_view reserved_name,
                                                   const std::filesystem::path& file);

// True when the paths are equal component by component, or equal as texts after full Unicode
// lower-casing.
bool same_path_ignore_case(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quillmat::fileops
