// Names the engine keeps for itself inside every watch folder.
#pragma once

#include <string_view>

namespace quillmat {

inline constexpr std::string_view ORIGINALS_DIR = "_originals";
inline constexpr std::string_view FAILED_DIR = "_quillmat_failed";
inline constexpr std::string_view TEMP_SUFFIX = ".quillmat-tmp";

}  // namespace quillmat
