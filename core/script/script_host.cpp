/*
 * Gives scripts a global `quillmat` table that reads image metadata, writes log lines and tells
 * the UTC time. A probe has two stages: C++ code that may throw reads the file with exceptions
 * caught, then a protected Lua call builds the result table. One calendar conversion serves both
 * the current time and the date of an image that carries none. Nothing is kept here between calls;
 * the log allowance lives in the run's Budget.
 */
#include "core/script/script_host.h"

#include <sys/stat.h>

#include <lua.hpp>

#include <chrono>
#include <optional>
#include <string_view>

#include "core/script/script_budget.h"
#include "core/script/script_library.h"

// Lua is built as C here: a Lua error is a longjmp. The functions below that can raise keep no
// C++ object with a destructor alive across the raising call.

namespace quillmat::script::host {

namespace {

using detail::budget_of;

// Borrowed pointers into the caller's frame, valid because lua_pcall returns before that frame
// ends.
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
    // No C++ exception may travel through Lua's C frames, so whatever is thrown here ends as nil
    // for the script.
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
    // Building the table can raise while `meta` is alive. The protected call stops the longjmp
    // below this frame, so the destructor still runs.
    ProbeArgs args{&*meta, mtime};
    lua_pushcfunction(L, push_probe_protected);
    lua_pushlightuserdata(L, &args);
    return lua_pcall(L, 1, 1, 0);
}

int host_probe(lua_State* L) {
    std::size_t len = 0;
    const char* text = luaL_checklstring(L, 1, &len);
    // By now the optional in probe_onto_stack is destroyed, so the error object it left on top can
    // be raised again.
    if (probe_onto_stack(L, std::string_view(text, len)) != LUA_OK) return lua_error(L);
    return 1;
}

int host_log(lua_State* L) {
    std::size_t len = 0;
    const char* text = luaL_checklstring(L, 1, &len);
    detail::log_script_line(budget_of(L), std::string_view(text, len));
    return 0;
}

// Expects the table on top of the stack; once the value is pushed, the table sits at -2.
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

}  // namespace

int install(lua_State* L) {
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

UtcTime utc_time(std::int64_t seconds) {
    // Division truncates toward zero, so a negative count would give negative hours, minutes and
    // seconds.
    if (seconds < 0) seconds = 0;
    const std::int64_t days = seconds / 86400;
    const std::int64_t rest = seconds % 86400;
    // Days since 1970 to a proleptic Gregorian date, in 64-bit so far-off times cannot overflow.
    const std::int64_t z = days + 719468;
    // An era is 400 years, or 146097 days. Years start on 1 March here, which puts the leap day
    // last. Day 0 gives z = 719468, era 4, doe 135080.
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing: (135080 - 92 + 3 - 0) / 365 = 369.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March = 0. For day 0, doy is 306 and mp 10, which becomes 1 January;
    // January and February belong to the next calendar year, so 369 + 1600 + 1 = 1970.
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
    // The date table stays on top of the probe table until it is stored, so the fields set in
    // between go into it.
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
    // Without a camera the field is left unset, and the script reads nil.
    if (meta.camera) {
        lua_pushlstring(L, meta.camera->data(), meta.camera->size());
        lua_setfield(L, -2, "camera");
    }
}

}  // namespace quillmat::script::host
