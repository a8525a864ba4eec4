// Internal to the script library: reading what on_file returned into operations, with the
// messages a script author sees for every malformed field.
#pragma once

#include "core/script/script.h"

struct lua_State;

namespace quillmat::script::detail {

// The answer at stack index `answer`: nil or an empty table skips the file, an array of operation
// tables becomes the operations. Leaves the stack as it found it.
ScriptOutcome parse_answer(lua_State* L, int answer);

}  // namespace quillmat::script::detail
