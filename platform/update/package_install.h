// Installing an update package (a .tar.gz of the installed tree, paths relative to the prefix)
// over an installed Birch Run: unpacked into a folder beside the tree, then moved in file by file
// with rename, the program itself last; a failure puts back every file already replaced, so the
// installed version stays runnable. Blocking; never call two at once for the same prefix.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/error.h"

namespace quillmat::platform {

struct InstallTarget {
    std::filesystem::path prefix;
    std::filesystem::path executable() const { return prefix / "bin" / "birch_run"; }
};

// The prefix of the tree `executable` belongs to, when this user may update it: refuses a
// program that does not run from an installed tree and one installed system-wide.
Result<InstallTarget> locate_install(const std::filesystem::path& executable);

Status install_package(std::string_view tar_gz, const InstallTarget& target);

// The desktop entry's Exec line points at the installed program, wherever that prefix is.
std::string localise_desktop_entry(std::string_view entry, const std::filesystem::path& executable);

}  // namespace quillmat::platform
