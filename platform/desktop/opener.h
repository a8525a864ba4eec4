// Opening addresses and folders with the desktop's handlers (xdg-open), never through a shell.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/error.h"

namespace quillmat::platform {

// Refuses any address outside the opener's scope (mailto, tel, http, https).
Status open_url(std::string_view address);

// Opens the folder that holds the item.
Status reveal_item_in_dir(const std::filesystem::path& item);

}  // namespace quillmat::platform
