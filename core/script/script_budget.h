// What one sandbox run may spend (memory, instructions, wall-clock time, log lines) and how a run
// that has spent it is ended. Shared by the sandbox and the library functions it replaces; not
// part of the script module's interface. Every function here runs on the sandbox's own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

struct lua_State;
struct lua_Debug;

namespace quillmat::script::detail {

enum class Exhausted { none, memory, instructions, time };

// Lives in the sandbox and is the allocator's user data, so any C function can reach it.
struct Budget {
    lua_State* L = nullptr;
    std::size_t used = 0;
    std::size_t limit = std::numeric_limits<std::size_t>::max();
    Exhausted exhausted = Exhausted::none;
    // Lua retries a refused allocation once, after an emergency collection. Only a refusal that is
    // not followed by the same request succeeding is a real failure; a collection that made room
    // is none.
    bool refused = false;
    const void* refused_ptr = nullptr;
    std::size_t refused_osize = 0;
    std::size_t refused_nsize = 0;
    // Instructions run so far, counted in steps of the hook's period.
    std::int64_t instructions = 0;
    // Monotonic nanoseconds; no deadline until the run starts and after it ends.
    std::int64_t deadline_ns = std::numeric_limits<std::int64_t>::max();
    // Log and print lines written by this run, and whether the drop notice went out.
    std::size_t lines_written = 0;
    bool drop_noticed = false;
};

Budget& budget_of(lua_State* L);

void* counting_alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize);

// Starts the run's clock and installs the hook that counts instructions and watches the clock on
// every call, so that loops over C functions (which run no instructions) end in time too.
void start_run(Budget& b, std::int64_t deadline_ns);

// The run is over: no limit applies any more while its result is read and the state is closed.
void end_run(Budget& b);

// Ends the run for good: from now on every instruction raises, so pcall cannot carry on.
void exhaust(Budget& b, Exhausted why);

// For long C loops: raises the timeout once the deadline has passed. Call only where a Lua error
// may be raised and no C++ object with a destructor is alive.
void check_deadline(lua_State* L);

// Marks the run out of time and raises the timeout; never returns.
int raise_timeout(lua_State* L);

}  // namespace quillmat::script::detail
