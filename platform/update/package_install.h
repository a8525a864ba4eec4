// Installing an update package (a .tar.gz of the installed tree, paths relative to the prefix)
// over an installed Birch Run: unpacked into a folder beside the tree, then moved in file by file
// with rename, the program itself last; a failure puts back every file already replaced, so the
// installed version stays runnable. A journal in that folder lets the next start undo an install
// that was cut short. Blocking; never call two at once for the same prefix.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace quillmat::platform {

struct InstallTarget {
    std::filesystem::path prefix;
    std::filesystem::path executable() const { return prefix / "bin" / "birch_run"; }
};

// The prefix of the tree `executable` belongs to, when this user may update it: refuses a
// program that does not run from an installed tree, one installed system-wide and one in a
// prefix this user cannot write to, saying which.
Result<InstallTarget> locate_install(const std::filesystem::path& executable);

struct InstallObserver {
    // After each file has been moved into the tree (moved of total).
    std::function<void(std::size_t moved, std::size_t total)> file_moved;
};

Status install_package(std::string_view tar_gz, const InstallTarget& target, const InstallObserver& observer = {});

// Undoes what an install cut short (power loss, kill) left half done, or clears what it left after
// it was complete; one sentence per repair, for the log. Call at start, before anything updates.
Result<std::vector<std::string>> repair_interrupted_installs(const InstallTarget& target);

// The desktop entry's Exec line points at the installed program, wherever that prefix is.
std::string localise_desktop_entry(std::string_view entry, const std::filesystem::path& executable);

}  // namespace quillmat::platform
