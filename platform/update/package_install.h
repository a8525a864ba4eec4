// Installing an update package (a .tar.gz of the installed tree, paths relative to the prefix)
// over an installed Birch Run: unpacked into a folder beside the tree, then moved in file by file
// with rename, the program itself last; a failure puts back every file already replaced, so the
// installed version stays runnable. A journal in that folder lets the next start undo an install
// that was cut short. Blocking. An install holds a lock on the prefix throughout, and a repair or
// a second install, in this process or another, leaves the prefix alone while it is held.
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
    // After the entries of a folder that an install or a roll-back changed were synced to disk.
    std::function<void(const std::filesystem::path& folder)> folder_synced;
    // Just before the steps that rely on those syncs: the done mark is written, and the staging
    // folder with the kept old copies is removed.
    std::function<void()> marking_done;
    std::function<void()> discarding_old_copies;
};

Status install_package(std::string_view tar_gz, const InstallTarget& target, const InstallObserver& observer = {});

struct RepairReport {
    std::vector<std::string> done;  // one sentence per repair, for the log
    // A roll-back put another program file in place: a process running the replaced one is no
    // longer the installed version and should start the restored program instead.
    bool program_replaced = false;
    // Another process is installing into the tree: nothing was looked at or changed, the install
    // finishes or undoes itself.
    bool install_under_way = false;
};

// Finishes an install cut short (power loss, kill) once every file of it was in place, and
// otherwise undoes it; an install still under way is left alone. Call first thing at start,
// before anything reads the installed files.
Result<RepairReport> repair_interrupted_installs(const InstallTarget& target, const InstallObserver& observer = {});

// The desktop entry's Exec line points at the installed program, wherever that prefix is.
std::string localise_desktop_entry(std::string_view entry, const std::filesystem::path& executable);

}  // namespace quillmat::platform
