#include "core/script/script.h"

#include <sys/stat.h>

#include <lua.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/base/logging.h"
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

// ---- host functions ----

struct ProbeArgs {
    const transcode::ImageMeta* meta;
    std::int64_t mtime;
};

int push_probe_protected(lua_State* L) {
    const auto* args = static_cast<const ProbeArgs*>(lua_touserdata(L, 1));
    host::push_probe_table(L, *args->meta, args->mtime);
    return 1;
}

// Leaves nil or the probe table on the stack and returns LUA_OK, or leaves an error object and
// returns its status. Never raises.
int probe_onto_stack(lua_State* L, std::string_view path_text) noexcept {
    std::optional<transcode::ImageMeta> meta;
    std::int64_t mtime = 0;
    try {
        // A NUL would cut the path short at the system call, so such a path names no image.
        if (path_text.find('\0') == std::string_view::npos) {
            const std::filesystem::path path(path_text);
            mtime = host::modification_seconds(path);
            auto probed = transcode::probe_image(path);
            if (probed) meta = std::move(*probed);
        }
    } catch (...) {
        meta.reset();
    }
    if (!meta) {
        lua_pushnil(L);
        return LUA_OK;
    }
    ProbeArgs args{&*meta, mtime};
    lua_pushcfunction(L, push_probe_protected);
    lua_pushlightuserdata(L, &args);
    return lua_pcall(L, 1, 1, 0);
}

int host_probe(lua_State* L) {
    std::size_t len = 0;
    const char* text = luaL_checklstring(L, 1, &len);
    if (probe_onto_stack(L, std::string_view(text, len)) != LUA_OK) return lua_error(L);
    return 1;
}

int host_log(lua_State* L) {
    std::size_t len = 0;
    const char* text = luaL_checklstring(L, 1, &len);
    detail::log_script_line(budget_of(L), std::string_view(text, len));
    return 0;
}

void set_integer_field(lua_State* L, const char* key, lua_Integer value) {
    lua_pushinteger(L, value);
    lua_setfield(L, -2, key);
}

int host_now(lua_State* L) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const host::UtcTime t = host::utc_time(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    lua_createtable(L, 0, 6);
    set_integer_field(L, "y", t.y);
    set_integer_field(L, "m", t.m);
    set_integer_field(L, "d", t.d);
    set_integer_field(L, "h", t.h);
    set_integer_field(L, "mi", t.mi);
    set_integer_field(L, "s", t.s);
    return 1;
}

int install_host_table(lua_State* L) {
    lua_createtable(L, 0, 3);
    lua_pushcfunction(L, host_probe);
    lua_setfield(L, -2, "probe");
    lua_pushcfunction(L, host_log);
    lua_setfield(L, -2, "log");
    lua_pushcfunction(L, host_now);
    lua_setfield(L, -2, "now");
    lua_setglobal(L, "quillmat");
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

// ---- reading the answer of on_file ----

int raw_field(lua_State* L, int table, const char* key) {
    lua_pushstring(L, key);
    return lua_rawget(L, table);
}

std::optional<std::string> utf8_string_at(lua_State* L, int index) {
    std::size_t len = 0;
    const char* s = lua_tolstring(L, index, &len);
    std::string text(s, len);
    if (!utf8::is_valid(text)) return std::nullopt;
    return text;
}

// A Lua integer as it is; a finite float without fraction as that integer, saturated to 64 bits.
std::optional<std::int64_t> integral_value(lua_State* L, int index) {
    if (lua_isinteger(L, index)) return static_cast<std::int64_t>(lua_tointeger(L, index));
    const double f = lua_tonumber(L, index);
    if (!std::isfinite(f) || std::trunc(f) != f) return std::nullopt;
    constexpr double two_pow_63 = 9223372036854775808.0;
    if (f >= two_pow_63) return std::numeric_limits<std::int64_t>::max();
    if (f < -two_pow_63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
}

using Index = lua_Unsigned;

Error missing_field(Index i, const char* key) { return Error(fmt::format("操作 #{} 缺少字段 {}", i, key)); }

Result<std::string> required_string(lua_State* L, int table, const char* key, Index i) {
    const int type = raw_field(L, table, key);
    std::optional<std::string> text;
    if (type == LUA_TSTRING) text = utf8_string_at(L, -1);
    lua_pop(L, 1);
    if (type == LUA_TNIL) return missing_field(i, key);
    if (!text) return Error(fmt::format("操作 #{} 的字段 {} 必须是字符串", i, key));
    return std::move(*text);
}

// Also refuses a NUL byte: these fields become paths, and a system call would cut the path at
// the NUL, past the checks made on the whole text.
Result<std::optional<std::string>> optional_string(lua_State* L, int table, const char* key, Index i) {
    const int type = raw_field(L, table, key);
    std::optional<std::string> text;
    if (type == LUA_TSTRING) text = utf8_string_at(L, -1);
    lua_pop(L, 1);
    if (type == LUA_TNIL) return std::optional<std::string>();
    if (!text || text->find('\0') != std::string::npos) {
        return Error(fmt::format("操作 #{} 的字段 {} 必须是字符串或空", i, key));
    }
    return std::optional<std::string>(std::move(*text));
}

Result<std::optional<std::int64_t>> optional_integer(lua_State* L, int table, const char* key, Index i) {
    const int type = raw_field(L, table, key);
    std::optional<std::int64_t> value;
    if (type == LUA_TNUMBER) value = integral_value(L, -1);
    lua_pop(L, 1);
    if (type == LUA_TNIL) return std::optional<std::int64_t>();
    if (!value) return Error(fmt::format("操作 #{} 的字段 {} 必须是整数或空", i, key));
    return value;
}

Result<Op> parse_convert(lua_State* L, int table, Index i) {
    auto format = required_string(L, table, "format", i);
    if (!format) return std::move(format).error();
    ConvertOp op;
    if (*format == "webp") {
        op.format = OutputFormat::webp;
    } else if (*format == "avif") {
        op.format = OutputFormat::avif;
    } else {
        return Error(fmt::format("操作 #{}: convert.format 非法 \"{}\"（仅支持 webp/avif）", i, *format));
    }

    const int type = raw_field(L, table, "quality");
    std::optional<std::int64_t> quality;
    if (type == LUA_TNUMBER) quality = integral_value(L, -1);
    lua_pop(L, 1);
    if (type == LUA_TNIL) return missing_field(i, "quality");
    if (!quality) return Error(fmt::format("操作 #{} 的字段 {} 必须是整数", i, "quality"));
    if (*quality < 1 || *quality > 100) {
        return Error(fmt::format("操作 #{}: convert.quality 须为 1..100 的整数，得到 {}", i, *quality));
    }
    op.quality = static_cast<std::uint8_t>(*quality);

    auto max_kb = optional_integer(L, table, "max_kb", i);
    if (!max_kb) return std::move(max_kb).error();
    if (*max_kb) {
        if (**max_kb < 1) return Error(fmt::format("操作 #{}: convert.max_kb 须为正整数，得到 {}", i, **max_kb));
        op.max_kb = static_cast<std::uint64_t>(**max_kb);
    }
    return Op(op);
}

Result<Op> parse_scale(lua_State* L, int table, Index i) {
    constexpr const char* keys[] = {"max_edge", "max_width", "max_height"};
    std::optional<std::int64_t> values[3];
    for (int k = 0; k < 3; ++k) {
        auto v = optional_integer(L, table, keys[k], i);
        if (!v) return std::move(v).error();
        values[k] = *v;
    }
    // Limits must also fit the 32-bit fields: a value past them is refused like a non-positive one
    // rather than cut down to something the script never asked for.
    std::optional<std::uint32_t> limits[3];
    for (int k = 0; k < 3; ++k) {
        if (!values[k]) continue;
        if (*values[k] < 1 || *values[k] > std::numeric_limits<std::uint32_t>::max()) {
            return Error(fmt::format("操作 #{}: scale.{} 须为正整数，得到 {}", i, keys[k], *values[k]));
        }
        limits[k] = static_cast<std::uint32_t>(*values[k]);
    }
    if (!limits[0] && !limits[1] && !limits[2]) {
        return Error(fmt::format("操作 #{}: scale 至少指定 max_edge/max_width/max_height 之一", i));
    }
    return Op(ScaleOp{limits[0], limits[1], limits[2]});
}

Result<Op> parse_save(lua_State* L, int table, Index i) {
    auto dir = optional_string(L, table, "dir", i);
    if (!dir) return std::move(dir).error();
    auto name = optional_string(L, table, "name", i);
    if (!name) return std::move(name).error();
    return Op(SaveOp{std::move(*dir), std::move(*name)});
}

Result<Op> parse_op(lua_State* L, int table, Index i) {
    if (lua_type(L, table) != LUA_TTABLE) return Error(fmt::format("操作 #{} 不是表", i));
    auto kind = required_string(L, table, "op", i);
    if (!kind) return std::move(kind).error();
    if (*kind == "convert") return parse_convert(L, table, i);
    if (*kind == "scale") return parse_scale(L, table, i);
    if (*kind == "save") return parse_save(L, table, i);
    return Error(fmt::format("操作 #{} 的 op 非法 \"{}\"（仅支持 convert/save/scale）", i, *kind));
}

ScriptOutcome parse_answer(lua_State* L, int answer) {
    const int type = lua_type(L, answer);
    if (type == LUA_TNIL) return Skip{};
    if (type != LUA_TTABLE) return Error("on_file 返回值非法：应为操作表数组或 nil");
    const Index n = lua_rawlen(L, answer);
    if (n > MAX_OPERATIONS) {
        return Error(fmt::format("on_file 返回值非法：最多 {} 个操作，得到 {}", MAX_OPERATIONS, n));
    }
    if (n == 0) {
        lua_pushnil(L);
        if (lua_next(L, answer) == 0) return Skip{};
        lua_pop(L, 2);
        return Error("on_file 返回值非法：应为操作表数组（如 { op = 'save' }），或 nil/空表表示跳过");
    }
    std::vector<Op> ops;
    for (Index i = 1; i <= n; ++i) {
        lua_rawgeti(L, answer, static_cast<lua_Integer>(i));
        auto op = parse_op(L, lua_gettop(L), i);
        lua_pop(L, 1);
        if (!op) return std::move(op).error();
        ops.push_back(std::move(*op));
    }
    return ops;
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

    status = call_protected(L, install_host_table, nullptr, 0);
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
    return parse_answer(L, base + 1);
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

// ---- host conversions ----

namespace host {

UtcTime utc_time(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    const std::int64_t days = seconds / 86400;
    const std::int64_t rest = seconds % 86400;
    // Days since 1970 to a proleptic Gregorian date, in 64-bit so far-off times cannot overflow.
    const std::int64_t z = days + 719468;
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    UtcTime t;
    t.d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    t.m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    t.y = yoe + era * 400 + (t.m <= 2 ? 1 : 0);
    t.h = static_cast<int>(rest / 3600);
    t.mi = static_cast<int>(rest % 3600 / 60);
    t.s = static_cast<int>(rest % 60);
    return t;
}

std::int64_t modification_seconds(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

void push_probe_table(lua_State* L, const transcode::ImageMeta& meta, std::int64_t mtime_seconds) {
    lua_createtable(L, 0, 6);
    set_integer_field(L, "width", meta.width);
    set_integer_field(L, "height", meta.height);
    set_integer_field(L, "orientation", meta.orientation);
    lua_pushboolean(L, meta.has_exif);
    lua_setfield(L, -2, "has_exif");
    lua_createtable(L, 0, 3);
    if (meta.date) {
        set_integer_field(L, "y", meta.date->y);
        set_integer_field(L, "m", meta.date->m);
        set_integer_field(L, "d", meta.date->d);
    } else {
        const UtcTime t = utc_time(mtime_seconds);
        set_integer_field(L, "y", t.y);
        set_integer_field(L, "m", t.m);
        set_integer_field(L, "d", t.d);
    }
    lua_setfield(L, -2, "date");
    if (meta.camera) {
        lua_pushlstring(L, meta.camera->data(), meta.camera->size());
        lua_setfield(L, -2, "camera");
    }
}

}  // namespace host

}  // namespace quillmat::script
