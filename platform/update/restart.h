// Replacing this process with another program image (the relaunch after an update): every
// descriptor is made close-on-exec first, so the new image inherits only standard input,
// output and error.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace quillmat::platform {

// The running program's path and arguments, as the kernel reports them. Read the path before an
// update replaces the file, since afterwards it names a deleted one.
std::filesystem::path own_executable();
std::vector<std::string> own_arguments();

// Returns only when the exec failed; `args[0]` is the name the new image sees.
Error exec_replacing_self(const std::filesystem::path& executable, const std::vector<std::string>& args);

}  // namespace quillmat::platform
