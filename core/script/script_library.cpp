#include "core/script/script_library.h"

#include <lua.hpp>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/base/logging.h"
#include "core/script/lua_pattern.h"
#include "core/script/script.h"
#include "core/script/script_budget.h"

// Like the rest of the sandbox, these functions raise Lua errors (a longjmp): no C++ object with a
// destructor may be alive in their frames across a call that can raise. The Matcher is plain data.

namespace quillmat::script::detail {

namespace {

using pattern::Matcher;
using pattern::Status;

// C loops check the clock once per this many rounds.
constexpr lua_Integer ROUNDS_PER_CLOCK_READ = 4096;

// ---- output allowance ----

// The text cut to the allowed length, at a character boundary, marked as cut.
std::string_view cut_line(std::string_view text, bool& cut) {
    cut = text.size() > OUTPUT_LINE_BYTES;
    if (!cut) return text;
    std::size_t n = OUTPUT_LINE_BYTES;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

// True when the run may write one more line; says once that the rest is dropped.
bool take_line(Budget& b) noexcept {
    if (b.lines_written < OUTPUT_LINES_PER_RUN) {
        ++b.lines_written;
        return true;
    }
    if (!b.drop_noticed) {
        b.drop_noticed = true;
        try {
            logging::log(logging::Level::warn, fmt::format("script output limit reached ({} lines per run), further lines dropped",
                                             OUTPUT_LINES_PER_RUN));
        } catch (...) {
        }
    }
    return false;
}

void print_line(Budget& b, std::string_view text) noexcept {
    if (!take_line(b)) return;
    bool cut = false;
    const auto line = cut_line(text, cut);
    std::fwrite(line.data(), 1, line.size(), stdout);
    if (cut) std::fputs("…", stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// print as Lua's, its line counted against the run's allowance.
int guarded_print(lua_State* L) {
    const int n = lua_gettop(L);
    luaL_Buffer buf;
    luaL_buffinit(L, &buf);
    for (int i = 1; i <= n; ++i) {
        if (i > 1) luaL_addchar(&buf, '\t');
        luaL_tolstring(L, i, nullptr);
        luaL_addvalue(&buf);
    }
    luaL_pushresult(&buf);
    std::size_t len = 0;
    const char* text = lua_tolstring(L, -1, &len);
    print_line(budget_of(L), std::string_view(text, len));
    return 0;
}

// ---- pattern functions ----

// A 1-based position, negative from the end, as Lua's string functions take it (result >= 1).
std::size_t start_position(lua_Integer pos, std::size_t len) {
    if (pos > 0) return static_cast<std::size_t>(pos);
    if (pos == 0) return 1;
    if (pos < -static_cast<lua_Integer>(len)) return 1;
    return static_cast<std::size_t>(static_cast<lua_Integer>(len) + pos + 1);
}

int raise_pattern_error(lua_State* L, const Matcher& m, Status status) {
    if (status == Status::stopped) return raise_timeout(L);
    return luaL_error(L, "%s", m.error());
}

// Pushes capture i of the last match of [start, end).
void push_capture(lua_State* L, const Matcher& m, const char* subject, int i, std::size_t start, std::size_t end) {
    if (i >= m.captures()) {
        if (i != 0) luaL_error(L, "invalid capture index %%%d", i + 1);
        lua_pushlstring(L, subject + start, end - start);
        return;
    }
    const auto& c = m.capture(i);
    if (c.len == pattern::CAPTURE_UNFINISHED) luaL_error(L, "unfinished capture");
    if (c.len == pattern::CAPTURE_POSITION) {
        lua_pushinteger(L, static_cast<lua_Integer>(c.start) + 1);
    } else {
        lua_pushlstring(L, subject + c.start, static_cast<std::size_t>(c.len));
    }
}

// The captures, or the whole match when there are none and `whole` is asked for.
int push_captures(lua_State* L, const Matcher& m, const char* subject, std::size_t start, std::size_t end,
                  bool whole) {
    const int n = (m.captures() == 0 && whole) ? 1 : m.captures();
    luaL_checkstack(L, n, "too many captures");
    for (int i = 0; i < n; ++i) push_capture(L, m, subject, i, start, end);
    return n;
}

int find_or_match(lua_State* L, bool find) {
    std::size_t ls = 0;
    std::size_t lp = 0;
    const char* s = luaL_checklstring(L, 1, &ls);
    const char* p = luaL_checklstring(L, 2, &lp);
    const std::size_t init = start_position(luaL_optinteger(L, 3, 1), ls) - 1;
    if (init > ls) {
        lua_pushnil(L);
        return 1;
    }
    Matcher m(std::string_view(s, ls), std::string_view(p, lp), budget_of(L).deadline_ns);
    if (find && (lua_toboolean(L, 4) || pattern::is_plain(std::string_view(p, lp)))) {
        std::size_t at = 0;
        const Status st = m.find_plain(init, at);
        if (st == Status::stopped) return raise_timeout(L);
        if (st != Status::matched) {
            lua_pushnil(L);
            return 1;
        }
        lua_pushinteger(L, static_cast<lua_Integer>(at) + 1);
        lua_pushinteger(L, static_cast<lua_Integer>(at + lp));
        return 2;
    }
    const bool anchor = lp > 0 && p[0] == '^';
    std::size_t at = init;
    do {
        const Status st = m.match_at(at, anchor ? 1 : 0);
        if (st == Status::matched) {
            if (!find) return push_captures(L, m, s, at, m.end(), true);
            lua_pushinteger(L, static_cast<lua_Integer>(at) + 1);
            lua_pushinteger(L, static_cast<lua_Integer>(m.end()));
            return push_captures(L, m, s, at, m.end(), false) + 2;
        }
        if (st != Status::no_match) return raise_pattern_error(L, m, st);
    } while (at++ < ls && !anchor);
    lua_pushnil(L);
    return 1;
}

int guarded_find(lua_State* L) { return find_or_match(L, true); }
int guarded_match(lua_State* L) { return find_or_match(L, false); }

// The iterator of gmatch. Upvalues: subject, pattern, next offset, end of the last match (-1: none).
int gmatch_step(lua_State* L) {
    std::size_t ls = 0;
    std::size_t lp = 0;
    const char* s = lua_tolstring(L, lua_upvalueindex(1), &ls);
    const char* p = lua_tolstring(L, lua_upvalueindex(2), &lp);
    auto at = static_cast<std::size_t>(lua_tointeger(L, lua_upvalueindex(3)));
    const lua_Integer last = lua_tointeger(L, lua_upvalueindex(4));
    // A leading '^' is no anchor here: it would stop the iteration, so it stands for itself.
    Matcher m(std::string_view(s, ls), std::string_view(p, lp), budget_of(L).deadline_ns);
    for (; at <= ls; ++at) {
        const Status st = m.match_at(at, 0);
        if (st == Status::matched && static_cast<lua_Integer>(m.end()) != last) {
            lua_pushinteger(L, static_cast<lua_Integer>(m.end()));
            lua_pushvalue(L, -1);
            lua_replace(L, lua_upvalueindex(3));
            lua_replace(L, lua_upvalueindex(4));
            return push_captures(L, m, s, at, m.end(), true);
        }
        if (st == Status::error || st == Status::stopped) return raise_pattern_error(L, m, st);
    }
    lua_pushinteger(L, static_cast<lua_Integer>(ls) + 1);
    lua_replace(L, lua_upvalueindex(3));
    return 0;
}

int guarded_gmatch(lua_State* L) {
    std::size_t ls = 0;
    luaL_checklstring(L, 1, &ls);
    luaL_checkstring(L, 2);
    std::size_t init = start_position(luaL_optinteger(L, 3, 1), ls) - 1;
    if (init > ls) init = ls + 1;  // past the end: no match at all, not even an empty one
    lua_settop(L, 2);
    lua_pushinteger(L, static_cast<lua_Integer>(init));
    lua_pushinteger(L, -1);
    lua_pushcclosure(L, gmatch_step, 4);
    return 1;
}

// Appends the replacement text for one match, `%0` to `%9` and `%%` expanded.
void add_replacement_text(lua_State* L, luaL_Buffer* buf, const Matcher& m, const char* subject, std::size_t start,
                          std::size_t end) {
    std::size_t lr = 0;
    const char* r = lua_tolstring(L, 3, &lr);
    const char* const rend = r + lr;
    while (r < rend) {
        const char* pct = static_cast<const char*>(std::memchr(r, '%', static_cast<std::size_t>(rend - r)));
        if (!pct) {
            luaL_addlstring(buf, r, static_cast<std::size_t>(rend - r));
            return;
        }
        luaL_addlstring(buf, r, static_cast<std::size_t>(pct - r));
        r = pct + 1;
        const char c = r < rend ? *r : '\0';
        if (c == '%') {
            luaL_addchar(buf, '%');
        } else if (c == '0') {
            luaL_addlstring(buf, subject + start, end - start);
        } else if (c >= '1' && c <= '9') {
            push_capture(L, m, subject, c - '1', start, end);
            luaL_tolstring(L, -1, nullptr);
            lua_remove(L, -2);
            luaL_addvalue(buf);
        } else {
            luaL_error(L, "invalid use of '%c' in replacement string", '%');
        }
        ++r;
    }
}

// Appends what replaces one match; false when the match stays as it was.
bool add_replacement(lua_State* L, luaL_Buffer* buf, const Matcher& m, const char* subject, std::size_t start,
                     std::size_t end, int kind) {
    if (kind == LUA_TFUNCTION) {
        lua_pushvalue(L, 3);
        const int n = push_captures(L, m, subject, start, end, true);
        lua_call(L, n, 1);
    } else if (kind == LUA_TTABLE) {
        push_capture(L, m, subject, 0, start, end);
        lua_gettable(L, 3);
    } else {
        add_replacement_text(L, buf, m, subject, start, end);
        return true;
    }
    if (!lua_toboolean(L, -1)) {
        lua_pop(L, 1);
        luaL_addlstring(buf, subject + start, end - start);
        return false;
    }
    if (!lua_isstring(L, -1)) return luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1)) != 0;
    luaL_addvalue(buf);
    return true;
}

int guarded_gsub(lua_State* L) {
    std::size_t ls = 0;
    std::size_t lp = 0;
    const char* s = luaL_checklstring(L, 1, &ls);
    const char* p = luaL_checklstring(L, 2, &lp);
    const int kind = lua_type(L, 3);
    const lua_Integer most = luaL_optinteger(L, 4, static_cast<lua_Integer>(ls) + 1);
    luaL_argexpected(L, kind == LUA_TNUMBER || kind == LUA_TSTRING || kind == LUA_TFUNCTION || kind == LUA_TTABLE, 3,
                     "string/function/table");
    const bool anchor = lp > 0 && p[0] == '^';
    Matcher m(std::string_view(s, ls), std::string_view(p, lp), budget_of(L).deadline_ns);
    luaL_Buffer buf;
    luaL_buffinit(L, &buf);
    std::size_t at = 0;
    lua_Integer last = -1;
    lua_Integer count = 0;
    bool changed = false;
    while (count < most) {
        const Status st = m.match_at(at, anchor ? 1 : 0);
        if (st == Status::error || st == Status::stopped) return raise_pattern_error(L, m, st);
        if (st == Status::matched && static_cast<lua_Integer>(m.end()) != last) {
            ++count;
            changed = add_replacement(L, &buf, m, s, at, m.end(), kind) || changed;
            at = m.end();
            last = static_cast<lua_Integer>(at);
        } else if (at < ls) {
            luaL_addchar(&buf, s[at++]);
        } else {
            break;
        }
        if (anchor) break;
    }
    if (!changed) {
        lua_pushvalue(L, 1);
    } else {
        luaL_addlstring(&buf, s + at, ls - at);
        luaL_pushresult(&buf);
    }
    lua_pushinteger(L, count);
    return 2;
}

// ---- table functions ----

// A table, or a value whose metatable gives the access the function needs; else the type error.
void check_table(lua_State* L, int arg, bool read, bool write, bool length) {
    if (lua_type(L, arg) == LUA_TTABLE) return;
    bool ok = lua_getmetatable(L, arg) != 0;
    int pushed = ok ? 1 : 0;
    const auto has = [&](const char* field) {
        lua_pushstring(L, field);
        ++pushed;
        return lua_rawget(L, -pushed) != LUA_TNIL;
    };
    if (ok && read) ok = has("__index");
    if (ok && write) ok = has("__newindex");
    if (ok && length) ok = has("__len");
    lua_pop(L, pushed);
    if (!ok) luaL_checktype(L, arg, LUA_TTABLE);
}

void tick(lua_State* L, lua_Integer round) {
    if (round % ROUNDS_PER_CLOCK_READ == 0) check_deadline(L);
}

int guarded_insert(lua_State* L) {
    check_table(L, 1, true, true, true);
    // Wraps as Lua's own does when __len answers math.maxinteger (signed overflow is undefined).
    const auto first_empty =
        static_cast<lua_Integer>(static_cast<lua_Unsigned>(luaL_len(L, 1)) + static_cast<lua_Unsigned>(1));
    lua_Integer pos = first_empty;
    switch (lua_gettop(L)) {
        case 2: break;
        case 3: {
            pos = luaL_checkinteger(L, 2);
            luaL_argcheck(L, static_cast<lua_Unsigned>(pos) - 1u < static_cast<lua_Unsigned>(first_empty), 2,
                          "position out of bounds");
            for (lua_Integer i = first_empty; i > pos; --i) {
                tick(L, i);
                lua_geti(L, 1, i - 1);
                lua_seti(L, 1, i);
            }
            break;
        }
        default: return luaL_error(L, "wrong number of arguments to 'insert'");
    }
    lua_seti(L, 1, pos);
    return 0;
}

int guarded_remove(lua_State* L) {
    check_table(L, 1, true, true, true);
    const lua_Integer size = luaL_len(L, 1);
    lua_Integer pos = luaL_optinteger(L, 2, size);
    if (pos != size) {
        luaL_argcheck(L, static_cast<lua_Unsigned>(pos) - 1u <= static_cast<lua_Unsigned>(size), 1,
                      "position out of bounds");
    }
    lua_geti(L, 1, pos);
    for (; pos < size; ++pos) {
        tick(L, pos);
        lua_geti(L, 1, pos + 1);
        lua_seti(L, 1, pos);
    }
    lua_pushnil(L);
    lua_seti(L, 1, pos);
    return 1;
}

int guarded_move(lua_State* L) {
    const lua_Integer f = luaL_checkinteger(L, 2);
    const lua_Integer e = luaL_checkinteger(L, 3);
    const lua_Integer t = luaL_checkinteger(L, 4);
    const int target = lua_isnoneornil(L, 5) ? 1 : 5;
    check_table(L, 1, true, false, false);
    check_table(L, target, false, true, false);
    if (e >= f) {
        luaL_argcheck(L, f > 0 || e < LUA_MAXINTEGER + f, 3, "too many elements to move");
        const lua_Integer n = e - f + 1;
        luaL_argcheck(L, t <= LUA_MAXINTEGER - n + 1, 4, "destination wrap around");
        // Copy backwards when the ranges overlap with the destination after the source.
        if (t > e || t <= f || (target != 1 && !lua_compare(L, 1, target, LUA_OPEQ))) {
            for (lua_Integer i = 0; i < n; ++i) {
                tick(L, i + 1);
                lua_geti(L, 1, f + i);
                lua_seti(L, target, t + i);
            }
        } else {
            for (lua_Integer i = n - 1; i >= 0; --i) {
                tick(L, i + 1);
                lua_geti(L, 1, f + i);
                lua_seti(L, target, t + i);
            }
        }
    }
    lua_pushvalue(L, target);
    return 1;
}

int default_order(lua_State* L) {
    lua_pushboolean(L, lua_compare(L, 1, 2, LUA_OPLT));
    return 1;
}

// Lua's own sort (upvalue 1), its default order given as a function of ours: every comparison is
// then a call, which the run's hook sees, so one sort of a long list cannot outlast the deadline.
// The order and the comparisons made are those of the default order. Lua's function is called
// directly, not through lua_call, so that it runs in this call's frame: its argument checks and
// errors then name 'sort' and the script's line as they would without us.
int guarded_sort(lua_State* L) {
    if (lua_isnoneornil(L, 2)) {
        lua_settop(L, 2);
        lua_pushcfunction(L, default_order);
        lua_replace(L, 2);
    }
    return lua_tocfunction(L, lua_upvalueindex(1))(L);
}

// ---- string.rep and string.format ----

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The largest string Lua's string functions build.
constexpr std::size_t MAX_RESULT_BYTES = static_cast<std::size_t>(std::numeric_limits<int>::max());

// string.rep with Lua's results. Lua's copies in one C call: an empty result of 2^62 copies
// loops for ever without allocating, so neither the hook nor the memory limit would stop it.
int guarded_rep(lua_State* L) {
    std::size_t l = 0;
    std::size_t lsep = 0;
    const char* s = luaL_checklstring(L, 1, &l);
    const lua_Integer n = luaL_checkinteger(L, 2);
    const char* sep = luaL_optlstring(L, 3, "", &lsep);
    if (n <= 0 || l + lsep == 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    if (l + lsep < l || l + lsep > MAX_RESULT_BYTES / static_cast<std::size_t>(n)) {
        return luaL_error(L, "resulting string too large");
    }
    const auto copies = static_cast<std::size_t>(n);
    const std::size_t total = copies * l + (copies - 1) * lsep;
    // What could never fit is refused before anything is copied.
    if (total > MEMORY_LIMIT_BYTES) {
        exhaust(budget_of(L), Exhausted::memory);
        lua_pushliteral(L, "not enough memory");
        return lua_error(L);
    }
    luaL_Buffer buf;
    char* p = luaL_buffinitsize(L, &buf, total);
    for (std::size_t i = 1; i < copies; ++i) {
        tick(L, static_cast<lua_Integer>(i));
        std::memcpy(p, s, l);
        p += l;
        if (lsep > 0) {
            std::memcpy(p, sep, lsep);
            p += lsep;
        }
    }
    std::memcpy(p, s, l);
    luaL_pushresultsize(&buf, total);
    return 1;
}

// Pushes `s` quoted as Lua's %q quotes a string, byte for byte. Lua's own writes each control
// character through a formatting call: seconds for a few megabytes, inside one C call.
void push_quoted(lua_State* L, const char* s, std::size_t len) {
    luaL_Buffer buf;
    luaL_buffinit(L, &buf);
    luaL_addchar(&buf, '"');
    for (std::size_t i = 0; i < len; ++i) {
        tick(L, static_cast<lua_Integer>(i));
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\' || c == '\n') {
            luaL_addchar(&buf, '\\');
            luaL_addchar(&buf, static_cast<char>(c));
        } else if (c < 32 || c == 127) {
            // Three digits when a digit follows, so that the escape cannot swallow it.
            const bool padded = i + 1 < len && is_ascii_digit(s[i + 1]);
            luaL_addchar(&buf, '\\');
            if (padded || c >= 100) luaL_addchar(&buf, static_cast<char>('0' + c / 100));
            if (padded || c >= 10) luaL_addchar(&buf, static_cast<char>('0' + c / 10 % 10));
            luaL_addchar(&buf, static_cast<char>('0' + c % 10));
        } else {
            luaL_addchar(&buf, static_cast<char>(c));
        }
    }
    luaL_addchar(&buf, '"');
    luaL_pushresult(&buf);
}

// Calls `visit(offset, argument index, plain)` for every conversion of a format string, in order,
// with the offset of its conversion letter; `plain` is true when it has no flags, width or
// precision. Stops at the end of the text or at a malformed conversion (Lua's format reports those).
template <typename Visit>
void each_conversion(const char* f, std::size_t len, Visit visit) {
    constexpr std::string_view SPEC_CHARS = "-+ #0123456789.";
    int arg = 1;
    for (std::size_t i = 0; i < len; ++i) {
        if (f[i] != '%') continue;
        if (i + 1 < len && f[i + 1] == '%') {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < len && SPEC_CHARS.find(f[j]) != std::string_view::npos) ++j;
        if (j >= len) return;
        visit(j, ++arg, j == i + 1);
        i = j;
    }
}

// Lua's string.format (upvalue 1), with every plain %q of a string done by push_quoted: the
// quoted text takes the argument's place and a %s the conversion's, which gives Lua's bytes.
// Lua's function is then called directly, so that its errors read as they would without us.
int guarded_format(lua_State* L) {
    const lua_CFunction lua_format = lua_tocfunction(L, lua_upvalueindex(1));
    if (lua_type(L, 1) != LUA_TSTRING) return lua_format(L);
    std::size_t len = 0;
    const char* f = lua_tolstring(L, 1, &len);
    const int top = lua_gettop(L);
    // The plain %q conversions of strings; every other one stays Lua's.
    const auto ours = [&](std::size_t at, int arg, bool plain) {
        return f[at] == 'q' && plain && arg <= top && lua_type(L, arg) == LUA_TSTRING;
    };
    bool quoted = false;
    each_conversion(f, len, [&](std::size_t at, int arg, bool plain) {
        if (!ours(at, arg, plain)) return;
        std::size_t n = 0;
        const char* s = lua_tolstring(L, arg, &n);
        push_quoted(L, s, n);
        lua_replace(L, arg);
        quoted = true;
    });
    if (!quoted) return lua_format(L);
    luaL_Buffer buf;
    luaL_buffinit(L, &buf);
    std::size_t copied = 0;
    each_conversion(f, len, [&](std::size_t at, int arg, bool plain) {
        if (!ours(at, arg, plain)) return;
        luaL_addlstring(&buf, f + copied, at - copied);
        luaL_addchar(&buf, 's');
        copied = at + 1;
    });
    luaL_addlstring(&buf, f + copied, len - copied);
    luaL_pushresult(&buf);
    lua_replace(L, 1);
    return lua_format(L);
}

void set_field(lua_State* L, const char* name, lua_CFunction f) {
    lua_pushcfunction(L, f);
    lua_setfield(L, -2, name);
}

}  // namespace

int install_guarded_library(lua_State* L) {
    lua_getglobal(L, LUA_STRLIBNAME);
    set_field(L, "find", guarded_find);
    set_field(L, "match", guarded_match);
    set_field(L, "gmatch", guarded_gmatch);
    set_field(L, "gsub", guarded_gsub);
    lua_pop(L, 1);
    lua_getglobal(L, LUA_TABLIBNAME);
    set_field(L, "insert", guarded_insert);
    set_field(L, "remove", guarded_remove);
    set_field(L, "move", guarded_move);
    lua_getfield(L, -1, "sort");
    lua_pushcclosure(L, guarded_sort, 1);
    lua_setfield(L, -2, "sort");
    lua_pop(L, 1);
    lua_getglobal(L, LUA_STRLIBNAME);
    set_field(L, "rep", guarded_rep);
    lua_getfield(L, -1, "format");
    lua_pushcclosure(L, guarded_format, 1);
    lua_setfield(L, -2, "format");
    lua_pop(L, 1);
    lua_pushcfunction(L, guarded_print);
    lua_setglobal(L, "print");
    return 0;
}

void log_script_line(Budget& b, std::string_view text) noexcept {
    if (!take_line(b)) return;
    try {
        bool cut = false;
        const auto line = cut_line(text, cut);
        logging::log(logging::Level::info, fmt::format("script: {}{}", line, cut ? "…" : ""));
    } catch (...) {
    }
}

}  // namespace quillmat::script::detail
