// The sandbox's own library functions against Lua's: every case runs once in a plain Lua state
// with Lua's libraries and once in a sandbox, and both must give the same values or errors.
#include "core/script/lua_pattern.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <random>
#include <string>
#include <vector>

#include "core/script/script.h"

namespace script = quillmat::script;
namespace pattern = quillmat::script::pattern;

namespace {

// A Lua string literal for any bytes.
std::string lit(std::string_view bytes) {
    // Printable ASCII stays as it is, while the quote, the backslash and every other byte become a
    // decimal escape, so 0xC3 turns into \195. A subject holding a newline or a zero byte thus
    // stays on one source line, which keeps the line numbers in both chunks equal.
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c >= 32 && c < 127 && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\" + std::to_string(c);
        }
    }
    return out + "\"";
}

// Turns the values of a call into printable text, so the sandbox can hand it back as a save name.
const char* const SHOW = R"LUA(
local function enc(v)
  if type(v) ~= "string" then return type(v) .. ":" .. tostring(v) end
  local out = {}
  for i = 1, #v do
    local b = v:byte(i)
    if b >= 32 and b < 127 and b ~= 92 then out[#out + 1] = string.char(b) else out[#out + 1] = "\\" .. b end
  end
  return "s:" .. table.concat(out)
end
local function show(ok, ...)
  local t = { ok and "ok" or "err" }
  for i = 1, select("#", ...) do t[#t + 1] = enc((select(i, ...))) end
  return table.concat(t, "|")
end
local function all(it)
  local r = {}
  for _ = 1, 200 do
    local v = table.pack(pcall(it))
    if not v[1] then r[#r + 1] = show(false, v[2]) break end
    if v.n == 1 or v[2] == nil then break end
    r[#r + 1] = show(table.unpack(v, 1, v.n))
  end
  return table.concat(r, ";")
end
local function each(s, p, init)
  local ok, it = pcall(string.gmatch, s, p, init)
  if not ok then return show(false, it) end
  return all(it)
end
)LUA";

// `expr` evaluated by Lua's own string library.
std::string reference(const std::string& expr) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    const std::string chunk = std::string(SHOW) + "return " + expr;
    std::string out;
    // Named and laid out as the sandbox's chunk, so that messages naming a line read the same.
    if (luaL_loadbufferx(L, chunk.data(), chunk.size(), "=script.lua", "t") != LUA_OK ||
        lua_pcall(L, 0, 1, 0) != LUA_OK) {
        // A chunk that fails to load or run leaves its message on top of the stack. The prefix
        // differs from the one in sandboxed, so an expression broken on both sides shows up as a
        // mismatch instead of passing as equal.
        out = std::string("chunk failed: ") + lua_tostring(L, -1);
    } else {
        // The text belongs to the Lua state, so it is copied into out before lua_close frees it.
        // Zero bytes in values passed through show arrive here as \0, because enc has escaped
        // them, and so cannot end the C string early.
        out = lua_tostring(L, -1);
    }
    lua_close(L);
    return out;
}

// `expr` evaluated inside a sandbox.
std::string sandboxed(const std::string& expr) {
    // The expression becomes the name of a single save operation. A name must be valid UTF-8
    // without zero bytes or the sandbox refuses the operation, which is why enc escapes the bytes
    // outside 32 to 126.
    const std::string source =
        std::string(SHOW) + "function on_file(f) return {{ op = 'save', name = " + expr + " }} end";
    const auto outcome = script::call_on_file(script::CompiledScript(source), script::FileInfo{});
    if (const auto* e = std::get_if<quillmat::Error>(&outcome)) return "sandbox failed: " + e->chain();
    const auto& ops = std::get<std::vector<script::Op>>(outcome);
    return *std::get<script::SaveOp>(ops.at(0)).name;
}

// A subject and the pattern to try on it. Both are std::string so that they can hold zero bytes;
// such cases pass the length, since std::string("nul\0byte", 8) keeps eight bytes where the bare
// literal would stop at three.
struct Subject {
    std::string s;
    std::string p;
};

// Takes one subject and pattern through find, match, gmatch and gsub, with start positions counted
// from both ends, a plain search, a replacement limit and all three kinds of replacement. The
// function answers nil unless there are at least two captures, and the table gives false for ab;
// in both cases gsub keeps the matched text. A pattern without captures passes its whole match as
// x and as %1.
std::vector<std::string> calls_for(const std::string& s, const std::string& p) {
    const std::string a = lit(s) + ", " + lit(p);
    return {
        "show(pcall(string.find, " + a + "))",
        "show(pcall(string.find, " + a + ", 2))",
        "show(pcall(string.find, " + a + ", -3))",
        "show(pcall(string.find, " + a + ", 1, true))",
        "show(pcall(string.match, " + a + "))",
        "show(pcall(string.match, " + a + ", -2))",
        "each(" + a + ")",
        "each(" + a + ", 3)",
        "show(pcall(string.gsub, " + a + ", '<%0>'))",
        "show(pcall(string.gsub, " + a + ", '[%1]', 2))",
        "show(pcall(string.gsub, " + a + ", function(x, y) return y and (x .. '/' .. tostring(y)) or nil end))",
        "show(pcall(string.gsub, " + a + ", { a = 'A', [''] = 'E', ab = false }))",
    };
}

}  // namespace

// Puts each pair through every call of calls_for. The malformed patterns, such as a lone % or an
// unclosed set, are there because the error text must agree too. The pattern with 33 nested
// captures is one past Lua's usual limit of 32.
TEST(LuaPatterns, TableOfPatternsMatchesLuasOwn) {
    const Subject cases[] = {
        {"hello world", "o"},
        {"hello world", "l+"},
        {"hello world", "l*"},
        {"hello world", "l-o"},
        {"hello world", "lo?"},
        {"hello world", "^h"},
        {"hello world", "^w"},
        {"hello world", "d$"},
        {"hello world", "o$w"},
        {"hello world", "(%a+) (%a+)"},
        {"hello world", "()ll()"},
        {"hello world", "(l)(l)"},
        {"hello world", "(h)(e)(l)(l)(o)"},
        {"key = value", "(%w+)%s*=%s*(%w+)"},
        {"x = 12.5e3, y=-7", "[+-]?%d+%.?%d*"},
        {"THE (quick) fox", "%f[%a]%a+"},
        {"THE (quick) fox", "%f[%A]"},
        {"THE (quick) fox", "%b()"},
        {"a(b(c)d)e)", "%b()"},
        {"[[x]]", "%b[]"},
        {"abc", "%bab"},
        {"aaa", "(a)%1"},
        {"abab", "(ab)%1"},
        {"abba", "(a)(b)%2%1"},
        {"xxb", "x*(x)b"},
        {"aaab", "a-(a)(b)"},
        {"k1=v1;k2=v2", "(%w+)=(%w+)$"},
        {"a.b-c", "%.%-"},
        {"a]b", "[]]"},
        {"a]b^", "[^]]+"},
        {"a-b", "[a-]"},
        {"a-b", "[-b]+"},
        {"abc-xyz", "[b-y]+"},
        {"ABCdef123_", "[%u%d_]+"},
        {"tab\there\n", "%c"},
        {"tab\there\n", "[%s]+"},
        {"mixed 123 CASE", "%l+"},
        {"mixed 123 CASE", "%U+"},
        {"0x1F zz", "%x+"},
        {"p.u,n;c!", "%p"},
        {"ctl\1\2", "%g+"},
        {"", ""},
        {"", "a*"},
        {"abc", ""},
        {"abc", "x*"},
        {"aaa", "a-"},
        {"aaa", "a-$"},
        {"caf\xC3\xA9 \xE4\xB8\xAD", "[\x80-\xFF]+"},
        {std::string("nul\0byte", 8), std::string("%z?\0b", 5)},
        {std::string("nul\0byte", 8), "%c"},
        {std::string("a\0b", 3), "%z"},
        {std::string("a\0b", 3), "%Z+"},
        {std::string("Zz\0\0Z", 5), "[%z]+"},
        {std::string("Zz\0\0Z", 5), "[^%Z]"},
        {std::string("Zz\0\0Z", 5), "(%Z*)%z"},
        {"$dollar", "$d"},
        {"^caret", "^^c"},
        {"^caret", "%^c"},
        {"a+b", "a+b"},
        {"a+b", "a%+b"},
        {"x", "%"},
        {"x", "[a"},
        {"x", "[^"},
        {"x", "[%"},
        {"x", "(x"},
        {"x", "x)"},
        {"x", "%b"},
        {"x", "%bx"},
        {"x", "%f"},
        {"x", "%fx"},
        {"x", "%1"},
        {"x", "(x)%2"},
        {"x", "%0"},
        {"x", "(()x)%1"},
        {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", std::string(33, '(') + "x" + std::string(33, ')')},
        {std::string(300, 'a'), std::string(250, 'a') + "?"},
        {std::string(300, 'a'), "(" + std::string(199, 'a') + ")"},
    };
    for (const auto& c : cases) {
        for (const auto& expr : calls_for(c.s, c.p)) EXPECT_EQ(sandboxed(expr), reference(expr)) << expr;
    }
}

// Covers replacement strings, argument checks, rep and format. Errors raised under a direct pcall
// carry no position, as the caller is a C function; inside a Lua function they start with
// script.lua and a line, so both forms appear.
TEST(LuaPatterns, ReplacementsAndArgumentsMatchLuasOwn) {
    // An empty pattern searched in hello from 6 is found just past the end and shows as
    // ok|number:6|number:5, while from 7 it gives ok|nil:nil. Where show is called without pcall,
    // the first result takes the place of the status, so ('hello'):find('l') reads ok|number:3.
    const std::string exprs[] = {
        "show(pcall(string.gsub, 'hello world', '(o)', '%1%1'))",
        "show(pcall(string.gsub, 'hello world', 'o', '%%'))",
        "show(pcall(string.gsub, 'hello world', 'o', '%'))",
        "show(pcall(string.gsub, 'hello world', 'o', '%x'))",
        "show(pcall(string.gsub, 'hello world', 'o', '%2'))",
        "show(pcall(string.gsub, 'hello world', '(o)', '%2'))",
        "show(pcall(string.gsub, 'hello world', '()o', '%1'))",
        "show(pcall(string.gsub, 'hello world', 'o', 7))",
        "show(pcall(string.gsub, 'hello world', 'o', {o = 1.5}))",
        "show(pcall(string.gsub, 'hello world', 'o', {o = {}}))",
        "show(pcall(string.gsub, 'hello world', 'o', function() return true end))",
        "show(pcall(string.gsub, 'hello world', 'o'))",
        "show(pcall(string.gsub, 'hello world', 'o', 'x', 0))",
        "show(pcall(string.gsub, 'hello world', 'o', 'x', -1))",
        "show(pcall(string.gsub, 'hello world', '^h', 'H', 5))",
        "show(pcall(string.gsub, 'hello', '', '-'))",
        "show(pcall(string.gsub, 'hello', 'l*', '-'))",
        "show(pcall(string.gsub, 'abc', '%w', '%0%0'))",
        "show(pcall(string.gsub, 'a b', '(%w)', setmetatable({}, { __index = function(_, k) return k:upper() end })))",
        "show(pcall(string.find, 'hello', 'l', 10))",
        "show(pcall(string.find, 'hello', '', 6))",
        "show(pcall(string.find, 'hello', '', 7))",
        "show(pcall(string.find, 'hello', 'h', -100))",
        "show(pcall(string.find, 'hello', 'l', 0))",
        "show(pcall(string.find, 'a.b', '.', 1, true))",
        "show(pcall(string.find, 'a.b', '.', 2, false))",
        "show(pcall(string.find, 'hello', 'l', 1.5))",
        "show(pcall(string.find, 'hello', nil))",
        "show(pcall(string.find, 12345, 3))",
        "show(pcall(string.match, 'hello', '(h)(e)', 1))",
        "show(pcall(string.match, 'hello', 'l', 100))",
        "show(pcall(string.match, 'hello', '(', 1))",
        "show(pcall(string.match))",
        "show(pcall(string.gmatch, 'x'))",
        "each('one two three', '%a+')",
        "each('one two three', '(%a)(%a*)')",
        "each('k=v, a=b', '(%w+)=(%w+)')",
        "each('abc', '')",
        "each('abc', 'x*')",
        "each('^a^a', '^a')",
        "each('hello', 'l', -2)",
        "each('hello', 'l', 100)",
        "each('hello', '()')",
        "show(('hello'):find('l'))",
        "show(('x=1'):gsub('%d', function(d) return d + 1 end))",
        "show(pcall(string.rep, 'ab', 3, ','))",
        // Lua's own needs a moment per copy even when they are empty: counts it finishes.
        "show(pcall(string.rep, '', 10000000))",
        "show(pcall(string.rep, '', 10000000, ''))",
        "show(pcall(string.rep, 'x', 1 << 62, ''))",
        "show(pcall(string.rep, '', 1 << 62, 'x'))",
        "show(pcall(string.rep, 'x', 1 << 31))",
        "show(pcall(string.rep, 'ab', 0, ','))",
        "show(pcall(string.rep, 'ab', -3))",
        "show(pcall(string.rep, 'ab', 1, ','))",
        "show(pcall(string.rep, 'ab', 2.0, 7))",
        "show(pcall(string.rep, 'ab', 2.5))",
        "show(pcall(string.rep, 'ab', '3'))",
        "show(pcall(string.rep, {}, 3))",
        "show(pcall(string.rep))",
        "show(pcall(function() return string.rep('x', 'y') end))",
        "show(('x'):rep(3, '-'))",
        "show(pcall(string.format, '%q', 'a\\0b\\0001\\n\\r\\\"\\\\\\1\\0012\\127\\200\\255z'))",
        "show(pcall(string.format, '%q %s %q %%q %5.1f %q', 'a\\n', 'b\\n', 7, 2.25, '\\31'))",
        "show(pcall(string.format, '%q', math.mininteger, 1 / 0))",
        "show(pcall(string.format, '%5q', 'x'))",
        "show(pcall(string.format, '%q'))",
        "show(pcall(string.format, '%q %d', 'x', 'y'))",
        "show(pcall(string.format, '%q %', 'x'))",
        "show(pcall(string.format, '%q', {}))",
        "show(pcall(string.format, 12))",
        "show(pcall(function() return string.format('%q %d', 'x', {}) end))",
        "show(pcall(function() return string.format('%y', 'x') end))",
    };
    for (const auto& expr : exprs) EXPECT_EQ(sandboxed(expr), reference(expr)) << expr;
}

// Random patterns from the language's pieces against short subjects: the results of the two
// matchers must never differ, errors included.
TEST(LuaPatterns, RandomPatternsMatchLuasOwn) {
    // The pieces are joined blindly, so many patterns are malformed and neighbours can merge into
    // a new item: % followed by 1 makes the back reference %1, and [ followed by a and ] makes a
    // set.
    const std::vector<std::string> pieces = {
        "a", "b", "1", " ", ".", "%a", "%d", "%s", "%W", "%.", "[ab]", "[^a]", "[a-c1]", "[%d ]", "*", "+", "-", "?",
        "(", ")", "()", "%1", "%2", "^", "$", "%b()", "%f[%w]", "%f[%s]", "%", "[", "]",
    };
    const std::string letters = "ab1 ().";
    // The fixed seed brings a failing case back on the next run with the same standard library.
    // All draws share this generator, so adding a piece or reordering the draws changes the cases
    // that follow.
    std::mt19937 rng(20261217);
    // Returns an index from 0 to n - 1. n must not be zero, as the subtraction would wrap to the
    // largest std::size_t.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    for (int i = 0; i < 1500; ++i) {
        std::string p;
        // One to six pieces, so the pattern is never empty; the subject below gets zero to nine
        // characters and may be.
        for (std::size_t n = 1 + pick(6); n > 0; --n) p += pieces[pick(pieces.size())];
        std::string s;
        for (std::size_t n = pick(10); n > 0; --n) s += letters[pick(letters.size())];
        const std::string a = lit(s) + ", " + lit(p);
        // Four results are joined by # so that each pattern costs one state and one sandbox rather
        // than four of each. A malformed pattern does not end the expression, because show and
        // each turn its error into text.
        const std::string expr = "show(pcall(string.find, " + a + ")) .. '#' .. show(pcall(string.match, " + a +
                                 ", 2)) .. '#' .. each(" + a + ") .. '#' .. show(pcall(string.gsub, " + a + ", '<%0>'))";
        // ASSERT_EQ ends the test at the first mismatch, unlike the tables of cases: one
        // difference between the matchers could otherwise fail many of the 1500 rounds.
        ASSERT_EQ(sandboxed(expr), reference(expr)) << expr;
    }
}

// Each case reduces a table call to text, by table.concat for contents or by show for results and
// errors. The sort with __lt also compares the order of equal elements: v is 7 for both i = 1 and
// i = 12, so the sandbox has to leave them in the same order as Lua.
TEST(LuaTableFunctions, MatchLuasOwn) {
    // Moving 1..3 to 3 in {1, 2, 3, 4, 5} has to copy from the end to give 1,2,1,2,3; from the
    // front the third copy would read an overwritten slot and give 1,2,1,2,1. With a reported
    // length of math.maxinteger the next index wraps to math.mininteger, where 'x' lands, and the
    // insert at 1 then shifts nothing.
    const std::string exprs[] = {
        "(function() local t = {1, 2, 3} table.insert(t, 4) table.insert(t, 1, 0) return table.concat(t, ',') end)()",
        "(function() local t = {1, 2, 3} table.insert(t, 4, 'x') return table.concat(t, ',') end)()",
        "show(pcall(table.insert, {1, 2}, 5, 'x'))",
        "show(pcall(table.insert, {1, 2}, 0, 'x'))",
        "show(pcall(table.insert, {1, 2}, 1, 2, 3))",
        "show(pcall(table.insert, nil, 1))",
        "show(pcall(table.insert, {}, 'a', 1))",
        "(function() local t = {1, 2, 3} local r = table.remove(t, 1) return r .. ':' .. table.concat(t, ',') end)()",
        "(function() local t = {1, 2, 3} local r = table.remove(t) return r .. ':' .. table.concat(t, ',') end)()",
        "show(pcall(table.remove, {}))",
        "show(pcall(table.remove, {}, 0))",
        "show(pcall(table.remove, {1}, 5))",
        "show(pcall(table.remove, {1, 2}, 3))",
        "(function() local t = {1, 2, 3, 4, 5} table.move(t, 2, 4, 1) return table.concat(t, ',') end)()",
        "(function() local t = {1, 2, 3, 4, 5} table.move(t, 1, 3, 3) return table.concat(t, ',') end)()",
        "(function() local a, b = {1, 2, 3}, {9} return table.concat(table.move(a, 1, 3, 2, b), ',') end)()",
        "(function() local t = {1, 2} return table.concat(table.move(t, 3, 1, 1), ',') end)()",
        "show(pcall(table.move, {}, 1, math.maxinteger, 2))",
        "show(pcall(table.move, {}, -1, math.maxinteger, 2))",
        "show(pcall(function() return table.move({1}, 1, 1, math.maxinteger)[math.maxinteger] end))",
        "show(pcall(table.move, {1, 2}, 1, 2, math.maxinteger))",
        "show(pcall(table.move, {1}, 1, 1, 2, 5))",
        "(function() local t = setmetatable({}, {__index = function(_, k) return k * 10 end}) "
        "local d = table.move(t, 1, 3, 1, {}) return table.concat(d, ',') end)()",
        "(function() local t = {5, 2, 8, 1, 9, 3} table.sort(t) return table.concat(t, ',') end)()",
        "(function() local t = {5, 2, 8, 1} table.sort(t, function(a, b) return a > b end) "
        "return table.concat(t, ',') end)()",
        "(function() local t = {'b', 'a', 'c'} table.sort(t, nil) return table.concat(t, ',') end)()",
        "show(pcall(table.sort, {3, 'a', 1}))",
        "show(pcall(table.sort, {1, 2}, 3))",
        "show(pcall(table.sort, nil))",
        "show(pcall(table.sort, {}, 5))",
        "show(pcall(table.sort, {1}, 'x'))",
        "show(pcall(function() table.sort({1, 2}, 'x') end))",
        "show(pcall(function() table.sort({5, 3, 1, 4, 2, 6, 8, 7, 9, 12, 11, 10}, function() return true end) end))",
        "show(pcall(function() table.sort(setmetatable({}, {__len = function() return math.maxinteger end})) end))",
        "show(pcall(table.sort, setmetatable({}, {__len = function() return 1 << 31 end})))",
        "show(pcall(function() table.insert({}, 1, 2, 3) end))",
        "(function() local t = setmetatable({}, {__len = function() return math.maxinteger end}) "
        "table.insert(t, 'x') table.insert(t, 1, 'y') return tostring(rawget(t, math.mininteger)) .. rawget(t, 1) end)()",
        "(function() local t = {} for i = 1, 200 do t[i] = (i * 37) % 101 end table.sort(t) "
        "return table.concat(t, ',') end)()",
        "(function() local mt = {__lt = function(a, b) return a.v < b.v end} local t = {} "
        "for i = 1, 20 do t[i] = setmetatable({v = (i * 7) % 11, i = i}, mt) end table.sort(t) "
        "local r = {} for i, x in ipairs(t) do r[i] = x.v .. '.' .. x.i end return table.concat(r, ',') end)()",
    };
    for (const auto& expr : exprs) EXPECT_EQ(sandboxed(expr), reference(expr)) << expr;
}

// Both halves give the matcher work that would run far past its 50 ms, so the test ends quickly
// just when the deadline is looked at during the search itself.
TEST(LuaPatterns, AMatchStopsAtItsDeadline) {
    const std::string subject(2000, 'a');
    // With no b in the subject every split among the four lazy items fails, and 2000 letters allow
    // about 6.7e11 of them. The deadline is a point on the monotonic clock in nanoseconds, so
    // 50'000'000 is added to the time now.
    pattern::Matcher bomb(subject, ".-.-.-.-b", pattern::monotonic_ns() + 50'000'000);
    EXPECT_EQ(bomb.match_at(0, 0), pattern::Status::stopped);

    const std::string haystack(1 << 20, 'a');
    // The b at the end matches nowhere. The needle fits at 2^19 starts, and a search comparing
    // from each of them reads 2^19 letters before the b fails, about 2.7e11 comparisons in all.
    const std::string needle = std::string(1 << 19, 'a') + "b";
    pattern::Matcher plain(haystack, needle, pattern::monotonic_ns() + 50'000'000);
    std::size_t at = 0;
    EXPECT_EQ(plain.find_plain(0, at), pattern::Status::stopped);
}
