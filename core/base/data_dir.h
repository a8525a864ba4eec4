// Where the application keeps its files. Resolved on every call; never creates anything.
#pragma once

#include <filesystem>

namespace quillmat {

// QUILL_MAT_DATA_DIR when set, valid UTF-8 and not empty (taken exactly as given); else
// "Library/Application Support/quill_mat" in the home folder; else "./quill_mat".
std::filesystem::path data_dir();

}  // namespace quillmat
