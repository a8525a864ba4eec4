// Reading a whole file as UTF-8 text, with the operating system's reason on failure.
#pragma once

#include <filesystem>
#include <string>

#include "core/base/error.h"

namespace quillmat {

// The file's contents; the error is the bare reason ("No such file or directory", or
// "stream did not contain valid UTF-8").
Result<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace quillmat
