#include "core/script/answer.h"

#include <lua.hpp>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/base/utf8.h"

namespace quillmat::script::detail {

namespace {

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

// An integer field of an operation, declared once: the reader below derives every message a
// script author sees about it from this. Values past `max` are refused rather than cut down to
// something the script never asked for.
struct IntField {
    const char* op;
    const char* name;
    std::int64_t min;
    std::int64_t max;
    bool required;
};

constexpr std::int64_t UNBOUNDED = std::numeric_limits<std::int64_t>::max();

constexpr IntField QUALITY{"convert", "quality", 1, 100, true};
constexpr IntField MAX_KB{"convert", "max_kb", 1, UNBOUNDED, false};
// The limits must also fit the 32-bit fields of ScaleOp.
constexpr std::int64_t SCALE_MAX = std::numeric_limits<std::uint32_t>::max();
constexpr IntField SCALE_LIMITS[] = {
    {"scale", "max_edge", 1, SCALE_MAX, false},
    {"scale", "max_width", 1, SCALE_MAX, false},
    {"scale", "max_height", 1, SCALE_MAX, false},
};

// How a range reads to a script author: a bound as large as any count a person writes is left
// unsaid.
std::string range_text(const IntField& f) {
    if (f.min == 1 && f.max >= SCALE_MAX) return "正整数";
    return fmt::format(" {}..{} 的整数", f.min, f.max);
}

// Reads the fields in two passes, every field's presence and type before any field's range, so
// the first message names the first field that is not even an integer.
template <std::size_t N>
Result<std::array<std::optional<std::int64_t>, N>> read_ints(lua_State* L, int table, const IntField (&fields)[N],
                                                             Index i) {
    std::array<std::optional<std::int64_t>, N> values;
    for (std::size_t k = 0; k < N; ++k) {
        const IntField& f = fields[k];
        const int type = raw_field(L, table, f.name);
        if (type == LUA_TNUMBER) values[k] = integral_value(L, -1);
        lua_pop(L, 1);
        if (type == LUA_TNIL) {
            if (f.required) return missing_field(i, f.name);
            continue;
        }
        if (!values[k]) {
            return Error(fmt::format("操作 #{} 的字段 {} 必须是{}", i, f.name, f.required ? "整数" : "整数或空"));
        }
    }
    for (std::size_t k = 0; k < N; ++k) {
        const IntField& f = fields[k];
        if (values[k] && (*values[k] < f.min || *values[k] > f.max)) {
            return Error(fmt::format("操作 #{}: {}.{} 须为{}，得到 {}", i, f.op, f.name, range_text(f), *values[k]));
        }
    }
    return values;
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
    // One at a time: a bad quality is reported before anything about max_kb.
    auto quality = read_ints(L, table, {QUALITY}, i);
    if (!quality) return std::move(quality).error();
    op.quality = static_cast<std::uint8_t>(*(*quality)[0]);
    auto max_kb = read_ints(L, table, {MAX_KB}, i);
    if (!max_kb) return std::move(max_kb).error();
    if (const auto kb = (*max_kb)[0]) op.max_kb = static_cast<std::uint64_t>(*kb);
    return Op(op);
}

Result<Op> parse_scale(lua_State* L, int table, Index i) {
    auto values = read_ints(L, table, SCALE_LIMITS, i);
    if (!values) return std::move(values).error();
    std::optional<std::uint32_t> limits[3];
    for (std::size_t k = 0; k < 3; ++k) {
        if ((*values)[k]) limits[k] = static_cast<std::uint32_t>(*(*values)[k]);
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

}  // namespace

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

}  // namespace quillmat::script::detail
