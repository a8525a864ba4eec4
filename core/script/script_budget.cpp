#include "core/script/script_budget.h"

#include <lua.hpp>

#include <cstdlib>

#include "core/script/lua_pattern.h"
#include "core/script/script.h"

namespace quillmat::script::detail {

namespace {

// The count hook fires this often; the instruction budget is a whole number of such periods.
constexpr int HOOK_PERIOD_INSTRUCTIONS = 100;
static_assert(INSTRUCTION_LIMIT % HOOK_PERIOD_INSTRUCTIONS == 0);

void run_hook(lua_State* L, lua_Debug* ar);

void raise_timeout_message(lua_State* L) {
    lua_pushlstring(L, TIMEOUT_MESSAGE.data(), TIMEOUT_MESSAGE.size());
    lua_error(L);
}

// Once a budget is spent every instruction ends here. Otherwise the count events add up the
// instructions, and every event (a call included) looks at the clock: one call of a C function
// can take long, and a loop over such calls runs few instructions.
void run_hook(lua_State* L, lua_Debug* ar) {
    Budget& b = budget_of(L);
    if (b.exhausted != Exhausted::none) raise_timeout_message(L);
    if (ar->event == LUA_HOOKCOUNT) {
        b.instructions += HOOK_PERIOD_INSTRUCTIONS;
        if (b.instructions >= INSTRUCTION_LIMIT) {
            exhaust(b, Exhausted::instructions);
            raise_timeout_message(L);
        }
    }
    if (pattern::monotonic_ns() >= b.deadline_ns) {
        exhaust(b, Exhausted::time);
        raise_timeout_message(L);
    }
}

}  // namespace

Budget& budget_of(lua_State* L) {
    void* ud = nullptr;
    lua_getallocf(L, &ud);
    return *static_cast<Budget*>(ud);
}

void* counting_alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
    auto& b = *static_cast<Budget*>(ud);
    const std::size_t old = ptr ? osize : 0;
    if (nsize == 0) {
        std::free(ptr);
        b.used -= old;
        return nullptr;
    }
    if (nsize > old) {
        const bool retry = b.refused && b.refused_ptr == ptr && b.refused_osize == osize && b.refused_nsize == nsize;
        const std::size_t room = b.used < b.limit ? b.limit - b.used : 0;
        if (nsize - old > room) {
            if (b.refused) exhaust(b, Exhausted::memory);
            b.refused = true;
            b.refused_ptr = ptr;
            b.refused_osize = osize;
            b.refused_nsize = nsize;
            return nullptr;
        }
        if (b.refused && !retry) exhaust(b, Exhausted::memory);
        b.refused = false;
    }
    void* p = std::realloc(ptr, nsize);
    if (!p) return nullptr;
    b.used = b.used - old + nsize;
    return p;
}

void start_run(Budget& b, std::int64_t deadline_ns) {
    b.deadline_ns = deadline_ns;
    lua_sethook(b.L, run_hook, LUA_MASKCOUNT | LUA_MASKCALL, HOOK_PERIOD_INSTRUCTIONS);
}

void end_run(Budget& b) {
    b.limit = std::numeric_limits<std::size_t>::max();
    b.deadline_ns = std::numeric_limits<std::int64_t>::max();
    lua_sethook(b.L, nullptr, 0, 0);
}

void exhaust(Budget& b, Exhausted why) {
    if (b.exhausted == Exhausted::none) b.exhausted = why;
    if (b.L) lua_sethook(b.L, run_hook, LUA_MASKCOUNT, 1);
}

void check_deadline(lua_State* L) {
    if (pattern::monotonic_ns() >= budget_of(L).deadline_ns) raise_timeout(L);
}

int raise_timeout(lua_State* L) {
    Budget& b = budget_of(L);
    exhaust(b, Exhausted::time);
    raise_timeout_message(L);
    return 0;
}

}  // namespace quillmat::script::detail
