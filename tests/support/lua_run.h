// Test helper: runs a task script's on_file in a plain Lua state whose quillmat.probe answers
// with a fixed image description, and writes the answer as one line of text, e.g.
//   "convert webp q=80 max_kb=300 | save dir=2024/05"
// "skip" for nil or an empty table, "error: ..." when loading or calling fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <lua.hpp>

namespace testsupport {

// What the stubbed probe reports. The values go into the Lua table unchecked, with y, m and d
// nested under "date".
struct FakeMeta {
    int width = 0;
    int height = 0;
    int orientation = 1;
    bool has_exif = false;
    int y = 2024, m = 5, d = 17;
    // Left empty, the key is never set, so the script reads nil for it.
    std::optional<std::string> camera;
};

struct FakeFile {
    std::string name;          // "a.JPG"
    std::uint64_t size = 1000;
};

namespace detail {

// Copies the message before popping it, because the pointer is only good while the value is on the
// Lua stack.
inline std::string lua_error_text(lua_State* L) {
    const char* msg = lua_tostring(L, -1);
    std::string out = "error: ";
    out += msg ? msg : "(non-string error)";
    lua_pop(L, 1);
    return out;
}

// Expects the target table on top of the stack; once the value is pushed the table sits at -2, and
// setting the field pops the value again.
inline void set_int(lua_State* L, const char* key, lua_Integer v) {
    lua_pushinteger(L, v);
    lua_setfield(L, -2, key);
}

// Appends one field of the table on top of the stack and leaves the stack as it was. A nil field
// adds nothing; quality 80 gives " q=80", format "webp" gives " webp", max_kb 300 gives "
// max_kb=300".
inline void render_field(lua_State* L, const char* key, std::string& out) {
    lua_getfield(L, -1, key);
    if (!lua_isnil(L, -1)) {
        out += ' ';
        if (std::string_view(key) == "quality") {
            out += "q";
        } else if (std::string_view(key) != "format") {
            out += key;
        }
        if (std::string_view(key) != "format") out += '=';
        // True only for Lua's integer subtype: a quality of 80.0 falls through to the type name
        // and reads "q=number".
        if (lua_isinteger(L, -1)) {
            out += std::to_string(lua_tointeger(L, -1));
        } else if (lua_type(L, -1) == LUA_TSTRING) {
            std::size_t len = 0;
            const char* s = lua_tolstring(L, -1, &len);
            out.append(s, len);
        } else {
            out += luaL_typename(L, -1);
        }
    }
    lua_pop(L, 1);
}

}  // namespace detail

// `meta` empty means the probe finds no readable image.
inline std::string run_on_file(std::string_view script, const FakeFile& file, const std::optional<FakeMeta>& meta) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);

    lua_newtable(L);  // the probe's answer, kept as a global for the stub
    if (meta) {
        detail::set_int(L, "width", meta->width);
        detail::set_int(L, "height", meta->height);
        detail::set_int(L, "orientation", meta->orientation);
        lua_pushboolean(L, meta->has_exif);
        lua_setfield(L, -2, "has_exif");
        lua_newtable(L);
        detail::set_int(L, "y", meta->y);
        detail::set_int(L, "m", meta->m);
        detail::set_int(L, "d", meta->d);
        lua_setfield(L, -2, "date");
        if (meta->camera) {
            lua_pushstring(L, meta->camera->c_str());
            lua_setfield(L, -2, "camera");
        }
        // Without `meta` this global stays unset, so the stub's probe returns nil.
        lua_setglobal(L, "__probe_answer");
    } else {
        lua_pop(L, 1);
    }
    const char* stub = "quillmat = { probe = function(p) return __probe_answer end, log = function() end }";
    if (luaL_dostring(L, stub) != LUA_OK) std::abort();

    std::string out;
    // Running the chunk is what defines on_file. Loading and calling each leave one message on top
    // when they fail, so both share this branch.
    if (luaL_loadbuffer(L, script.data(), script.size(), "=script.lua") != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK) {
        out = detail::lua_error_text(L);
        lua_close(L);
        return out;
    }

    // If the script defines no on_file this pushes nil, and the protected call below reports the
    // error.
    lua_getglobal(L, "on_file");
    lua_newtable(L);
    const auto dot = file.name.rfind('.');
    // "a.tar.gz" gives stem "a.tar" and ext "gz"; a leading dot doesn't count, so ".hidden" is all
    // stem with an empty ext.
    const bool has_ext = dot != std::string::npos && dot != 0;
    std::string ext = has_ext ? file.name.substr(dot + 1) : "";
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string stem = has_ext ? file.name.substr(0, dot) : file.name;
    const std::string path = "/watch/" + file.name;
    lua_pushstring(L, path.c_str());
    lua_setfield(L, -2, "path");
    lua_pushstring(L, file.name.c_str());
    lua_setfield(L, -2, "name");
    lua_pushstring(L, stem.c_str());
    lua_setfield(L, -2, "stem");
    lua_pushstring(L, ext.c_str());
    lua_setfield(L, -2, "ext");
    detail::set_int(L, "size", static_cast<lua_Integer>(file.size));

    if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
        out = detail::lua_error_text(L);
        lua_close(L);
        return out;
    }
    // The length counts only the sequence part, so a bare { op = "save" } not wrapped in a list
    // also reads as "skip".
    if (lua_isnil(L, -1) || (lua_istable(L, -1) && luaL_len(L, -1) == 0)) {
        lua_close(L);
        return "skip";
    }
    if (!lua_istable(L, -1)) {
        lua_close(L);
        return "error: not a table";
    }
    const auto n = luaL_len(L, -1);
    for (lua_Integer i = 1; i <= n; ++i) {
        if (i > 1) out += " | ";
        lua_rawgeti(L, -1, i);
        lua_getfield(L, -1, "op");
        out += lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
        lua_pop(L, 1);
        // Lua tables keep no key order, so this fixed list makes the text the same however the
        // script wrote its fields. Keys outside it don't show.
        for (const char* key : {"format", "quality", "max_kb", "max_edge", "max_width", "max_height", "dir", "name"}) {
            detail::render_field(L, key, out);
        }
        // Puts the answer table back on top for the next index.
        lua_pop(L, 1);
    }
    lua_close(L);
    return out;
}

}  // namespace testsupport
