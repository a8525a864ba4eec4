// Which shell and plugin commands ("plugin:<group>|<command>") the pages may call: one capability
// for the windows "main" and "tray-menu", for local pages only. The program's own commands are
// not governed by it.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace quillmat::config {

struct PermissionSet {
    std::set<std::string, std::less<>> windows;
    std::set<std::string, std::less<>> commands;

    bool allows(std::string_view window_label, bool local_page, std::string_view command) const;
};

PermissionSet app_permissions();

// The opener's scope: mailto, tel, http and https addresses only (scheme compared without case).
bool opener_scope_allows(std::string_view address);

}  // namespace quillmat::config
