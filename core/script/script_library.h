// The library functions a sandbox gets in place of Lua's own, because Lua's run inside one C call
// that neither the clock nor the output allowance reaches: the pattern functions of `string`
// (on our own matcher), `string.rep` (empty copies cost no memory, so any count loops on),
// `string.format`'s %q (seconds per few megabytes), `table.insert`, `remove` and `move` (whose
// loops a lying __len stretches to any length), `table.sort` (whose default order compares
// without a call) and `print`. Every other function the sandbox offers costs at most what the
// memory limit lets it touch.
// Internal to the script module.
#pragma once

#include <string_view>

struct lua_State;

namespace quillmat::script::detail {

struct Budget;

// Replaces the functions in the already opened string and table libraries and the global print.
// May raise (out of memory): call it in protected mode.
int install_guarded_library(lua_State* L);

// One line of the script's own log output (`quillmat.log`), within the run's allowance.
void log_script_line(Budget& b, std::string_view text) noexcept;

}  // namespace quillmat::script::detail
