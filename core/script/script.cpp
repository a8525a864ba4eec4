#include "core/script/script.h"

#include <lua.hpp>

#include <chrono>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/script/answer.h"
#include "core/script/lua_pattern.h"
#include "core/script/script_budget.h"
#include "core/script/script_host.h"
#include "core/script/script_library.h"
#include "core/base/utf8.h"

// Lua is built as C here: a Lua error is a longjmp. Every C function below that can raise keeps
// no C++ object with a destructor alive across the raising call, and C++ code that must allocate
// Lua values does so through a nested lua_pcall so that a failure comes back as a status.

namespace quillmat::script {

namespace {

using detail::Budget;
using detail::budget_of;
using detail::Exhausted;

constexpr const char* BLOCKED_GLOBALS[] = {"load", "loadstring", "dofile", "loadfile", "require", "os",
                                           "io",   "package",    "coroutine", "debug", "gc"};

// The base library's setmetatable, refusing metatables with a __gc field: Lua runs finalizers
// with hooks off, so a looping finalizer could hang a check, a file or the closing of the state.
// An object is marked for finalization only when its metatable has __gc at this moment, so a
// field added later has no effect.
int guarded_setmetatable(lua_State* L) {
    const int t = lua_type(L, 2);
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_argexpected(L, t == LUA_TNIL || t == LUA_TTABLE, 2, "nil or table");
    if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL) return luaL_error(L, "cannot change a protected metatable");
    if (t == LUA_TTABLE) {
        lua_pushliteral(L, "__gc");
        const bool has_gc = lua_rawget(L, 2) != LUA_TNIL;
        lua_pop(L, 1);
        if (has_gc) return luaL_argerror(L, 2, "__gc metamethods are not allowed in task scripts");
    }
    lua_settop(L, 2);
    lua_setmetatable(L, 1);
    return 1;
}

// The message handler given to xpcall, wrapped: an error raised by the count hook reaches the
// handler while hooks are still off, so a script handler called then could loop for ever. Once a
// budget is spent the error passes through untouched.
int guarded_message_handler(lua_State* L) {
    if (budget_of(L).exhausted != Exhausted::none) return 1;
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    return 1;
}

// The base library's xpcall with the handler wrapped as above (no coroutines, so no continuation).
int guarded_xpcall(lua_State* L) {
    const int n = lua_gettop(L);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_pushvalue(L, 2);
    lua_pushcclosure(L, guarded_message_handler, 1);
    lua_replace(L, 2);
    lua_pushboolean(L, 1);
    lua_pushvalue(L, 1);
    lua_rotate(L, 3, 2);
    if (lua_pcall(L, n - 2, LUA_MULTRET, 2) != LUA_OK) {
        lua_pushboolean(L, 0);
        lua_pushvalue(L, -2);
        return 2;
    }
    return lua_gettop(L) - 2;
}

int open_libraries(lua_State* L) {
    luaL_requiref(L, LUA_GNAME, luaopen_base, 1);
    luaL_requiref(L, LUA_TABLIBNAME, luaopen_table, 1);
    luaL_requiref(L, LUA_STRLIBNAME, luaopen_string, 1);
    luaL_requiref(L, LUA_UTF8LIBNAME, luaopen_utf8, 1);
    luaL_requiref(L, LUA_MATHLIBNAME, luaopen_math, 1);
    lua_settop(L, 0);
    lua_pushcfunction(L, guarded_setmetatable);
    lua_setglobal(L, "setmetatable");
    lua_pushcfunction(L, guarded_xpcall);
    lua_setglobal(L, "xpcall");
    return detail::install_guarded_library(L);
}

int block_global(lua_State* L) {
    const auto* name = static_cast<const char*>(lua_touserdata(L, 1));
    lua_pushnil(L);
    lua_setglobal(L, name);
    return 0;
}

int fetch_on_file(lua_State* L) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushliteral(L, "on_file");
    lua_rawget(L, -2);
    return 1;
}

void set_string_field(lua_State* L, const char* key, const std::string& value) {
    lua_pushlstring(L, value.data(), value.size());
    lua_setfield(L, -2, key);
}

// Arguments: on_file, the FileInfo as light userdata. Returns everything on_file returns.
int call_with_file(lua_State* L) {
    const auto* file = static_cast<const FileInfo*>(lua_touserdata(L, 2));
    lua_settop(L, 1);
    lua_createtable(L, 0, 5);
    set_string_field(L, "path", file->path);
    set_string_field(L, "name", file->name);
    set_string_field(L, "stem", file->stem);
    set_string_field(L, "ext", file->ext);
    if (file->size <= static_cast<std::uint64_t>(LUA_MAXINTEGER)) {
        lua_pushinteger(L, static_cast<lua_Integer>(file->size));
    } else {
        lua_pushnumber(L, static_cast<lua_Number>(file->size));
    }
    lua_setfield(L, -2, "size");
    lua_call(L, 1, LUA_MULTRET);
    return lua_gettop(L);
}

int call_protected(lua_State* L, lua_CFunction f, const void* arg, int nresults) {
    lua_pushcfunction(L, f);
    lua_pushlightuserdata(L, const_cast<void*>(arg));
    return lua_pcall(L, 1, nresults, 0);
}

// The error for a failed protected call, whose error object is on top of the stack.
Error error_from(Budget& b, lua_State* L, int status) {
    // The script is done; reading its error must run into no limit.
    detail::end_run(b);
    if (b.exhausted == Exhausted::instructions || b.exhausted == Exhausted::time) {
        return Error(std::string(TIMEOUT_MESSAGE));
    }
    if (b.exhausted == Exhausted::memory) return Error("memory error: not enough memory");
    std::string text;
    const int type = lua_type(L, -1);
    if (type == LUA_TSTRING || type == LUA_TNUMBER) {
        std::size_t len = 0;
        const char* s = lua_tolstring(L, -1, &len);
        text.assign(s, len);
    } else {
        text = fmt::format("(error object is a {} value)", lua_typename(L, type));
    }
    lua_pop(L, 1);
    if (status == LUA_ERRSYNTAX) return Error("syntax error: " + text);
    if (status == LUA_ERRMEM) return Error("memory error: " + text);
    return Error(std::move(text));
}

}  // namespace

struct Sandbox::Impl {
    Budget budget;
    lua_State* L = nullptr;
    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (L) lua_close(L);
    }
};

Sandbox::Sandbox(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sandbox::Sandbox(Sandbox&&) noexcept = default;
Sandbox& Sandbox::operator=(Sandbox&&) noexcept = default;
Sandbox::~Sandbox() = default;

Result<Sandbox> build_sandbox(std::string_view source) {
    auto impl = std::make_unique<Sandbox::Impl>();
    Budget& b = impl->budget;
    lua_State* L = lua_newstate(detail::counting_alloc, &b);
    if (!L) return Error("Failed to create Lua state");
    impl->L = L;
    b.L = L;

    int status = call_protected(L, open_libraries, nullptr, 0);
    if (status != LUA_OK) return error_from(b, L, status);
    for (const char* name : BLOCKED_GLOBALS) {
        if (call_protected(L, block_global, name, 0) != LUA_OK) {
            return Error(fmt::format("Failed to block global {}", name));
        }
    }
    // Neither can fail with this allocator: the limit is a field and the hook a plain setting.
    b.limit = MEMORY_LIMIT_BYTES;
    detail::start_run(b, pattern::monotonic_ns() + std::chrono::nanoseconds(RUN_DEADLINE).count());

    status = call_protected(L, host::install, nullptr, 0);
    if (status != LUA_OK) return error_from(b, L, status);

    // Text only: a precompiled chunk could carry byte code the verifier-less VM trusts blindly.
    status = luaL_loadbufferx(L, source.data(), source.size(), "=script.lua", "t");
    if (status != LUA_OK) return error_from(b, L, status);
    status = lua_pcall(L, 0, 0, 0);
    if (status != LUA_OK) return error_from(b, L, status);

    lua_settop(L, 0);
    status = call_protected(L, fetch_on_file, nullptr, 1);
    if (status != LUA_OK) return error_from(b, L, status);
    if (!lua_isfunction(L, -1)) return Error(std::string(MISSING_ON_FILE));
    return Sandbox(std::move(impl));
}

Result<CompiledScript> compile_script(std::string_view source) {
    auto sandbox = build_sandbox(source);
    if (!sandbox) return std::move(sandbox).error();
    detail::end_run(sandbox->impl().budget);
    lua_gc(sandbox->impl().L, LUA_GCCOLLECT);
    return CompiledScript(std::string(source));
}

ScriptOutcome call_on_file(const CompiledScript& script, const FileInfo& file) {
    auto sandbox = build_sandbox(script.source());
    if (!sandbox) return std::move(sandbox).error();
    Sandbox::Impl& s = sandbox->impl();
    lua_State* L = s.L;

    const int base = lua_gettop(L);  // on_file
    lua_pushcfunction(L, call_with_file);
    lua_pushvalue(L, base);
    lua_pushlightuserdata(L, const_cast<FileInfo*>(&file));
    const int status = lua_pcall(L, 2, LUA_MULTRET, 0);
    if (status != LUA_OK) return error_from(s.budget, L, status);

    // No script code runs from here on (raw reads only), so no limit applies any more and reading
    // the answer cannot be refused memory half-way.
    detail::end_run(s.budget);
    lua_settop(L, base + 1);  // the first result, nil when there was none
    if (!lua_checkstack(L, 8)) return Error("memory error: not enough memory");
    return detail::parse_answer(L, base + 1);
}

std::optional<std::uint64_t> ConvertOp::max_bytes() const {
    if (!max_kb) return std::nullopt;
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    return *max_kb > most / 1024 ? most : *max_kb * 1024;
}

FileInfo make_file_info(const std::filesystem::path& path, std::uint64_t size) {
    FileInfo info;
    info.path = utf8::path_text(path);
    info.name = utf8::path_text(path.filename());
    const auto dot = info.name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        info.stem = info.name;
    } else {
        info.stem = info.name.substr(0, dot);
        info.ext = utf8::ascii_lower(info.name.substr(dot + 1));
    }
    info.size = size;
    return info;
}

}  // namespace quillmat::script
