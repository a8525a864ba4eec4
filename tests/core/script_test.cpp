/*
 * Runs small Lua scripts through the script engine and compares what comes back, often as one line
 * of text, with what a table of cases states. Many cases pass a body through run_body, which wraps
 * it in on_file, compiles it and calls it for a sample file; describe or reported_name then turns
 * the outcome into text. Scripts that should already fail when checked go through compile_script.
 * Other tests call the host functions for time, file dates and image data directly, or capture
 * stdout and stderr to read what a script wrote. The cases share no Lua state, just the constant
 * sample.
 */
#include "core/script/script.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <lua.hpp>

#include <chrono>
#include <ctime>

#include "core/script/script_host.h"
#include "core/tasks/task_texts.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace script = quillmat::script;
using script::CompiledScript;
using script::FileInfo;
using script::ScriptOutcome;
using testsupport::TempDir;
using namespace std::chrono_literals;

namespace {

const FileInfo SAMPLE{"/in/photo.JPG", "photo.JPG", "photo", "jpg", 1234};

// Constructs the CompiledScript directly, without the check that compile_script makes, so a script
// whose top level fails still reaches call_on_file and its failure comes back as the outcome.
ScriptOutcome run(const std::string& source, const FileInfo& file = SAMPLE) {
    return script::call_on_file(CompiledScript(source), file);
}

// Runs `body` as the body of on_file.
ScriptOutcome run_body(const std::string& body, const FileInfo& file = SAMPLE) {
    return run("function on_file(file)\n" + body + "\nend\n", file);
}

// A dash stands for an absent value, which keeps an unset field apart from an empty string.
// Strings need this overload of their own, as std::to_string takes numbers.
std::string opt(const std::optional<std::string>& v) { return v ? *v : "-"; }
template <typename T>
std::string opt(const std::optional<T>& v) { return v ? std::to_string(*v) : "-"; }

// One line per outcome, so tables of cases can state what they expect as plain text.
std::string describe(const ScriptOutcome& outcome) {
    if (std::holds_alternative<script::Skip>(outcome)) return "skip";
    if (const auto* e = std::get_if<quillmat::Error>(&outcome)) return "error: " + e->chain();
    std::string out;
    for (const auto& op : std::get<std::vector<script::Op>>(outcome)) {
        if (!out.empty()) out += "; ";
        if (const auto* c = std::get_if<script::ConvertOp>(&op)) {
            out += std::string("convert ") + (c->format == script::OutputFormat::webp ? "webp" : "avif") + " q" +
                   std::to_string(c->quality) + " kb" + opt(c->max_kb);
        } else if (const auto* s = std::get_if<script::ScaleOp>(&op)) {
            out += "scale " + opt(s->max_edge) + "," + opt(s->max_width) + "," + opt(s->max_height);
        } else {
            const auto& v = std::get<script::SaveOp>(op);
            out += "save dir=" + opt(v.dir) + " name=" + opt(v.name);
        }
    }
    return out;
}

// The text a script hands back through save.name, for reading values out of a sandbox.
std::string reported_name(const ScriptOutcome& outcome) {
    // Expects exactly one save operation. Anything else falls back to describe, so a failing
    // comparison shows the script's error or the operations it returned rather than just a missing
    // name.
    const auto* ops = std::get_if<std::vector<script::Op>>(&outcome);
    if (!ops || ops->size() != 1 || !std::holds_alternative<script::SaveOp>(ops->front())) return describe(outcome);
    return opt(std::get<script::SaveOp>(ops->front()).name);
}

std::string check_error(const std::string& source) {
    auto r = script::compile_script(source);
    return r ? "ok" : r.error().chain();
}

}  // namespace

// The check runs the top level and then looks for on_file as a global: a built-in such as print
// will do, while a number or a local does not count. Expected texts are the complete error chain,
// so a change in wording or in the reported line fails the test.
TEST(ScriptCheck, TableOfScripts) {
    struct Case {
        std::string source;
        std::string expected;  // "ok" or the whole error text
    };
    const std::string timeout(script::TIMEOUT_MESSAGE);
    const std::string missing(script::MISSING_ON_FILE);
    const Case cases[] = {
        {"function on_file(f) return nil end", "ok"},
        {"on_file = print", "ok"},
        {"", missing},
        {"function other(f) end", missing},
        {"on_file = 42", missing},
        {"local function on_file(f) end", missing},
        {"quillmat = nil\nfunction on_file(f) end", "ok"},
        {"error('boom')\nfunction on_file(f) end", "script.lua:1: boom"},
        {"error({})\nfunction on_file(f) end", "(error object is a table value)"},
        {"while true do end", timeout},
        {"function on_file(f) end\nlocal x = 1\nlocal = 2\n", "syntax error: script.lua:3: <name> expected near '='"},
        {"setmetatable(_G, { __index = function() error('no') end })\nfunction on_file(f) end", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(check_error(c.source), c.expected) << c.source;
}

// source() returns a reference, so equal addresses mean that the copy points at the same stored
// text instead of holding its own. The Chinese comment checks that bytes outside ASCII come back
// unchanged.
TEST(ScriptCheck, KeepsTheSourceAndCopiesShareIt) {
    const std::string source = "function on_file(f) end -- 注释";
    auto compiled = script::compile_script(source);
    ASSERT_TRUE(compiled);
    const CompiledScript copy = *compiled;
    EXPECT_EQ(copy.source(), source);
    EXPECT_EQ(&copy.source(), &compiled->source());
}

TEST(ScriptCheck, DefaultTaskScriptPassesAndSkipsAFileThatIsNoImage) {
    TempDir dir;
    const auto file = dir / "notes.txt";
    testsupport::write_file(file, "not an image");
    auto compiled = script::compile_script(quillmat::tasks::DEFAULT_SCRIPT);
    ASSERT_TRUE(compiled) << compiled.error().chain();
    EXPECT_EQ(describe(script::call_on_file(*compiled, script::make_file_info(file, 12))), "skip");
}

// Dumps a valid on_file chunk to bytecode and hands the bytes over as source. The loader's text
// mode must turn them down, since Lua does not verify bytecode and a malformed chunk could crash
// the interpreter.
TEST(ScriptCheck, PrecompiledChunksAreRefused) {
    lua_State* L = luaL_newstate();
    ASSERT_EQ(luaL_loadstring(L, "function on_file(f) end"), LUA_OK);
    std::string bytes;
    // Dumps the function luaL_loadstring left on top of the stack. Lua may call the writer several
    // times with successive pieces, so each is appended to the string passed as ud; returning 0
    // lets the dump go on.
    lua_dump(
        L,
        [](lua_State*, const void* p, size_t n, void* ud) {
            static_cast<std::string*>(ud)->append(static_cast<const char*>(p), n);
            return 0;
        },
        &bytes, 0);
    lua_close(L);
    EXPECT_EQ(check_error(bytes), "syntax error: attempt to load a binary chunk (mode is 't')");
}

// Each body runs as on_file, and describe gives either the operations read from its return value
// or the error. Operations are numbered from 1 as in Lua. With max_edge = 0 and max_height = '1'
// the error names max_height, so the types of the scale fields are checked before their ranges.
TEST(ScriptCall, ReturnShapesAndOperationMessages) {
    struct Case {
        std::string body;
        std::string expected;
    };
    // Many numbers sit on edges. 80.0 counts as an integer; 80.5, '80', infinity and NaN do not.
    // 1e300 is clamped to 9223372036854775807. A quality of 356 would become a valid 100 if it
    // were cut to eight bits before the range check, and 4294967296, one past the largest accepted
    // edge, would become 0 in 32 bits.
    const Case cases[] = {
        // what counts as skip
        {"return nil", "skip"},
        {"", "skip"},
        {"return {}", "skip"},
        {"return nil, {{ op = 'save' }}", "skip"},
        // wrong shapes
        {"return { op = 'save' }",
         "error: on_file 返回值非法：应为操作表数组（如 { op = 'save' }），或 nil/空表表示跳过"},
        {"return 'save'", "error: on_file 返回值非法：应为操作表数组或 nil"},
        {"return false", "error: on_file 返回值非法：应为操作表数组或 nil"},
        {"return 1", "error: on_file 返回值非法：应为操作表数组或 nil"},
        {"return {{ op = 'save' }, 42}", "error: 操作 #2 不是表"},
        {"return {{op='save'},{op='save'},{op='save'},{op='save'},{op='scale'}}",
         "error: 操作 #5: scale 至少指定 max_edge/max_width/max_height 之一"},
        // valid lists
        {"return {{ op = 'convert', format = 'webp', quality = 80.0 }}", "convert webp q80 kb-"},
        {"return {{ op = 'convert', format = 'avif', quality = 1, max_kb = 300 }, { op = 'scale', max_edge = 1000 },"
         " { op = 'save', dir = 'a/b', name = '名字' }}",
         "convert avif q1 kb300; scale 1000,-,-; save dir=a/b name=名字"},
        {"return {{ op = 'save' }}", "save dir=- name=-"},
        {"return {{ op = 'save', extra = true }, note = 'ignored'}", "save dir=- name=-"},
        {"return {{ op = 'scale', max_width = 2.0, max_height = 4294967295 }}", "scale -,2,4294967295"},
        {"return {{ op = 'convert', format = 'webp', quality = 100, max_kb = 1e300 }}",
         "convert webp q100 kb9223372036854775807"},
        // fields are read raw: a metatable on an operation is never consulted
        {"return { setmetatable({ op = 'save' }, { __index = function() error('consulted') end }) }",
         "save dir=- name=-"},
        // op
        {"return {{}}", "error: 操作 #1 缺少字段 op"},
        {"return {{ op = 1 }}", "error: 操作 #1 的字段 op 必须是字符串"},
        {"return {{ op = '\\xff' }}", "error: 操作 #1 的字段 op 必须是字符串"},
        {"return {{ op = 'Convert' }}", "error: 操作 #1 的 op 非法 \"Convert\"（仅支持 convert/save/scale）"},
        // convert
        {"return {{ op = 'convert', quality = 80 }}", "error: 操作 #1 缺少字段 format"},
        {"return {{ op = 'convert', format = 'WEBP', quality = 80 }}",
         "error: 操作 #1: convert.format 非法 \"WEBP\"（仅支持 webp/avif）"},
        {"return {{ op = 'convert', format = 'webp' }}", "error: 操作 #1 缺少字段 quality"},
        {"return {{ op = 'convert', format = 'webp', quality = 80.5 }}", "error: 操作 #1 的字段 quality 必须是整数"},
        {"return {{ op = 'convert', format = 'webp', quality = '80' }}", "error: 操作 #1 的字段 quality 必须是整数"},
        {"return {{ op = 'convert', format = 'webp', quality = 1/0 }}", "error: 操作 #1 的字段 quality 必须是整数"},
        {"return {{ op = 'convert', format = 'webp', quality = 0/0 }}", "error: 操作 #1 的字段 quality 必须是整数"},
        {"return {{ op = 'convert', format = 'webp', quality = 0 }}",
         "error: 操作 #1: convert.quality 须为 1..100 的整数，得到 0"},
        {"return {{ op = 'convert', format = 'webp', quality = 101 }}",
         "error: 操作 #1: convert.quality 须为 1..100 的整数，得到 101"},
        {"return {{ op = 'convert', format = 'webp', quality = 356 }}",
         "error: 操作 #1: convert.quality 须为 1..100 的整数，得到 356"},
        {"return {{ op = 'convert', format = 'webp', quality = 1e300 }}",
         "error: 操作 #1: convert.quality 须为 1..100 的整数，得到 9223372036854775807"},
        {"return {{ op = 'convert', format = 'webp', quality = -1e300 }}",
         "error: 操作 #1: convert.quality 须为 1..100 的整数，得到 -9223372036854775808"},
        {"return {{ op = 'convert', format = 'webp', quality = 80, max_kb = 0 }}",
         "error: 操作 #1: convert.max_kb 须为正整数，得到 0"},
        {"return {{ op = 'convert', format = 'webp', quality = 80, max_kb = -1e300 }}",
         "error: 操作 #1: convert.max_kb 须为正整数，得到 -9223372036854775808"},
        {"return {{ op = 'convert', format = 'webp', quality = 80, max_kb = 1.5 }}",
         "error: 操作 #1 的字段 max_kb 必须是整数或空"},
        // scale
        {"return {{ op = 'scale' }}", "error: 操作 #1: scale 至少指定 max_edge/max_width/max_height 之一"},
        {"return {{ op = 'scale', max_edge = 0 }}", "error: 操作 #1: scale.max_edge 须为正整数，得到 0"},
        {"return {{ op = 'scale', max_edge = 1000, max_width = -5 }}",
         "error: 操作 #1: scale.max_width 须为正整数，得到 -5"},
        {"return {{ op = 'scale', max_height = 4294967296 }}",
         "error: 操作 #1: scale.max_height 须为正整数，得到 4294967296"},
        {"return {{ op = 'scale', max_edge = 0, max_height = '1' }}", "error: 操作 #1 的字段 max_height 必须是整数或空"},
        // save
        {"return {{ op = 'save', dir = 5 }}", "error: 操作 #1 的字段 dir 必须是字符串或空"},
        {"return {{ op = 'save', dir = '.quill_failed\\0x' }}", "error: 操作 #1 的字段 dir 必须是字符串或空"},
        {"return {{ op = 'save', name = 'a\\0/../b' }}", "error: 操作 #1 的字段 name 必须是字符串或空"},
        {"return {{ op = 'save', name = '\\xc3' }}", "error: 操作 #1 的字段 name 必须是字符串或空"},
        // errors raised by the script
        {"error('bad file')", "error: script.lua:2: bad file"},
        {"return quillmat.probe({})", "error: script.lua:2: bad argument #1 to 'probe' (string expected, got table)"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(run_body(c.body)), c.expected) << c.body;
}

TEST(ScriptCall, FileTableCarriesTheFileInfo) {
    const std::string body =
        "return {{ op = 'save', name = string.format('%s|%s|%s|%s|%s|%s', file.path, file.name, file.stem,"
        " file.ext, math.type(file.size), file.size) }}";
    EXPECT_EQ(reported_name(run_body(body)), "/in/photo.JPG|photo.JPG|photo|jpg|integer|1234");
    FileInfo huge = SAMPLE;
    // 2^64 - 1 does not fit Lua's signed 64-bit integer, so the size reaches the script as a float
    // instead of a negative number. Lua prints floats with 14 significant digits:
    // 1.8446744073710e+19, with the trailing zero dropped.
    huge.size = 18446744073709551615ull;
    EXPECT_EQ(reported_name(run_body(body, huge)), "/in/photo.JPG|photo.JPG|photo|jpg|float|1.844674407371e+19");
}

// The top level counts in one global and on_file in another. A state kept between files would show
// in the second result: 2/2 if the script were run again in it, 1/2 if just on_file were called.
TEST(ScriptCall, EveryFileGetsAFreshSandbox) {
    const CompiledScript compiled(
        "counter = (counter or 0) + 1\n"
        "function on_file(f) seen = (seen or 0) + 1 return {{ op = 'save', name = counter .. '/' .. seen }} end");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(reported_name(script::call_on_file(compiled, SAMPLE)), "1/1");
}

// The last dot splits the name, so archive.tar.GZ keeps archive.tar as its stem. A dot at the very
// start does not count, which leaves .hidden without an extension, but ..x splits at its second
// dot into . and x. The extension is lowered, and a byte that is not valid UTF-8 becomes U+FFFD,
// written here as ef bf bd.
TEST(FileInfoFromPath, DerivesNameStemAndExtension) {
    struct Case {
        std::string path, name, stem, ext;
    };
    const Case cases[] = {
        {"/in/photo.JPG", "photo.JPG", "photo", "jpg"},
        {"/in/archive.tar.GZ", "archive.tar.GZ", "archive.tar", "gz"},
        {"/in/.hidden", ".hidden", ".hidden", ""},
        {"/in/..x", "..x", ".", "x"},
        {"/in/noext", "noext", "noext", ""},
        {"/in/trailing.", "trailing.", "trailing", ""},
        {"/in/照片.Png", "照片.Png", "照片", "png"},
        {"/in/bad\xff.jpg", "bad\xef\xbf\xbd.jpg", "bad\xef\xbf\xbd", "jpg"},
    };
    for (const auto& c : cases) {
        const FileInfo info = script::make_file_info(c.path, 7);
        EXPECT_EQ(info.name, c.name) << c.path;
        EXPECT_EQ(info.stem, c.stem) << c.path;
        EXPECT_EQ(info.ext, c.ext) << c.path;
        EXPECT_EQ(info.size, 7u);
    }
    // The path is repaired in the same way as the name, so for such a file the text a script sees
    // no longer names the file on disk.
    EXPECT_EQ(script::make_file_info("/in/bad\xff.jpg", 0).path, "/in/bad\xef\xbf\xbd.jpg");
}

// max_kb times 1024 must not wrap. 18014398509481983 is 2^54 - 1 and gives 2^64 - 1024, the
// largest exact result. One more would give 2^64, which wraps to a cap of 0, so the answer is held
// at 2^64 - 1. An absent cap stays absent.
TEST(ConvertOp, SizeCapInBytesSaturates) {
    const std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> cases[] = {
        {std::nullopt, std::nullopt},
        {1, 1024},
        {300, 307200},
        {18014398509481983ull, 18446744073709550592ull},
        {18014398509481984ull, 18446744073709551615ull},
        {9223372036854775807ull, 18446744073709551615ull},
    };
    for (const auto& [kb, bytes] : cases) {
        script::ConvertOp op;
        op.max_kb = kb;
        EXPECT_EQ(op.max_bytes(), bytes);
    }
}

// Functions that reach files, processes, other code or the interpreter's internals must be absent
// as globals, so the expected text is Lua's own complaint about a nil value; the last cases are
// the reverse and must keep working. In load(string.dump(on_file)) Lua evaluates the argument
// first, so an error naming load means that string.dump has already run.
TEST(ScriptSandbox, NoWayOut) {
    struct Case {
        std::string body;
        std::string expected;
    };
    // The xpcall case traces to falseh:e74: error receives 'e7' with level 0 and so adds no
    // position, the handler puts 'h:' in front, and the second xpcall returns true, 1, 2 and 3,
    // which select counts as 4.
    const Case cases[] = {
        {"io.open('/etc/passwd')", "script.lua:2: attempt to index a nil value (global 'io')"},
        {"os.time()", "script.lua:2: attempt to index a nil value (global 'os')"},
        {"os.execute('true')", "script.lua:2: attempt to index a nil value (global 'os')"},
        {"require('io')", "script.lua:2: attempt to call a nil value (global 'require')"},
        {"load('return 1')", "script.lua:2: attempt to call a nil value (global 'load')"},
        {"loadstring('return 1')", "script.lua:2: attempt to call a nil value (global 'loadstring')"},
        {"dofile('/etc/passwd')", "script.lua:2: attempt to call a nil value (global 'dofile')"},
        {"loadfile('/etc/passwd')", "script.lua:2: attempt to call a nil value (global 'loadfile')"},
        {"package.loadlib('libc.so.6', 'system')", "script.lua:2: attempt to index a nil value (global 'package')"},
        {"coroutine.wrap(print)", "script.lua:2: attempt to index a nil value (global 'coroutine')"},
        {"debug.getregistry()", "script.lua:2: attempt to index a nil value (global 'debug')"},
        {"gc()", "script.lua:2: attempt to call a nil value (global 'gc')"},
        {"load(string.dump(on_file))", "script.lua:2: attempt to call a nil value (global 'load')"},
        {"rawget(_G, 'io').open('/etc/passwd')", "script.lua:2: attempt to index a nil value"},
        {"_ENV.os.exit(1)", "script.lua:2: attempt to index a nil value (global 'os')"},
        {"setmetatable({}, { __gc = function() end })",
         "script.lua:2: bad argument #2 to 'setmetatable' (__gc metamethods are not allowed in task scripts)"},
        // what stays available
        {"assert(collectgarbage('count') > 0) print('sandbox print') return {{ op = 'save', name = 'ok' }}",
         "save dir=- name=ok"},
        {"local ok, m = xpcall(function(a) error('e' .. a, 0) end, function(m) return 'h:' .. m end, 7)"
         " local n = select('#', xpcall(function(a, b) return a, b, 3 end, print, 1, 2))"
         " return {{ op = 'save', name = tostring(ok) .. m .. n }}",
         "save dir=- name=falseh:e74"},
        {"local t = setmetatable({}, { __index = function() return 'meta' end })"
         " return {{ op = 'save', name = t.x .. utf8.char(0x4e2d) .. math.max(1, 2) .. table.concat({'a'}) }}",
         "save dir=- name=meta中2a"},
    };
    for (const auto& c : cases) {
        std::string got = describe(run_body(c.body));
        if (got.rfind("error: ", 0) == 0) got = got.substr(7);
        // Just the rawget case expects this bare text. Its message is cut to that length, which
        // leaves open whatever Lua appends about the indexed value.
        if (c.expected == "script.lua:2: attempt to index a nil value") got = got.substr(0, c.expected.size());
        EXPECT_EQ(got, c.expected) << c.body;
    }
}

// Each of these must end, and end with the right failure, however the script tries to hold on.
TEST(ScriptSandbox, ResourceBombsEndAsFailures) {
    struct Case {
        std::string source;
        std::string expected;  // as the check reports it, then as the file run does
    };
    const std::string timeout = "error: " + std::string(script::TIMEOUT_MESSAGE);
    const std::string oom = "error: memory error: not enough memory";
    const std::string on_file = "\nfunction on_file(f) return nil end";
    // Few large allocations rather than many small ones: each case must end long before the
    // deadline on a slow machine, and allocating is what costs there.
    constexpr std::size_t garbage_piece = script::MEMORY_LIMIT_BYTES / 16;
    // Sixteen pieces fill the ceiling, so the two extra copies, 18 for a limit divisible by 16,
    // take the total allocated past it although the copies are dropped one by one.
    constexpr std::size_t garbage_copies = script::MEMORY_LIMIT_BYTES / garbage_piece + 2;
    // The pcall, xpcall and __close cases try to catch the failure and carry on, and must still
    // report it: neither the deadline nor the memory limit may be something a script can swallow.
    // Repeating string.rep with 1 << 30 under pcall has to end as out of memory, not as a timeout.
    const Case cases[] = {
        {"while true do end" + on_file, timeout},
        {"function on_file(f) while true do end end", timeout},
        {"function on_file(f) local n = 0 while true do n = n + 1 end end", timeout},
        {"pcall(function() while true do end end)" + on_file, timeout},
        {"function on_file(f) while true do pcall(function() while true do end end) end end", timeout},
        {"function on_file(f) while true do xpcall(function() while true do end end, function() while true do end end)"
         " end end",
         timeout},
        {"function on_file(f) do local x <close> = setmetatable({}, { __close = function() while true do end end })"
         " error('x') end end",
         timeout},
        {"function on_file(f) return string.rep('x', 1 << 30) end", oom},
        {"function on_file(f) local s = 'x' while true do s = s .. s end end", oom},
        {"function on_file(f) local t = {} local i = 0 while true do i = i + 1 t[i] = i end end", oom},
        {"function on_file(f) local t = {} local piece = string.rep('x', 1 << 16) while true do"
         " pcall(function() for i = 1, math.huge do t[#t + 1] = piece .. i end end) end end",
         oom},
        {"function on_file(f) while true do pcall(string.rep, 'x', 1 << 30) end end", oom},
        {"setmetatable({}, { __gc = function() while true do end end })" + on_file,
         "error: script.lua:1: bad argument #2 to 'setmetatable' (__gc metamethods are not allowed in task scripts)"},
        // garbage past the ceiling is no failure while a collection can make room: more than the
        // ceiling in copies of a piece, never more than two alive, and the script sees one collection
        {"function on_file(f) collectgarbage('stop') local collected = false"
         " local piece = string.rep(string.rep('x', 1 << 10), " + std::to_string(garbage_piece >> 10) + ")"
         " for i = 1, " + std::to_string(garbage_copies) + " do local before = collectgarbage('count')"
         " local copy = piece .. i if collectgarbage('count') < before then collected = true end end"
         " if not collected then error('nothing was collected') end end",
         "skip"},
        // a __gc added after setmetatable marks nothing, so the collection and the close stay quick
        {"local mt = {} local t = setmetatable({}, mt) mt.__gc = function() while true do end end t = nil"
         " collectgarbage()" + on_file,
         "skip"},
    };
    for (const auto& c : cases) {
        const auto checked = script::compile_script(c.source);
        // True when the trouble is at the top level, which the check runs. A source that starts
        // with function on_file merely defines it there, so an endless loop inside on_file passes
        // the check and fails in the run, while one before the definition fails in both. Sources
        // expected to skip pass the check too.
        const bool fails_in_check = c.source.rfind("function on_file", 0) != 0 && c.expected != "skip";
        if (fails_in_check) {
            ASSERT_FALSE(checked) << c.source;
            EXPECT_EQ("error: " + checked.error().chain(), c.expected) << c.source;
        } else {
            EXPECT_TRUE(checked) << c.source;
        }
        EXPECT_EQ(describe(run(c.source)), c.expected) << c.source;
    }
}

// Tries a text file, a missing file, a directory and a string with a zero byte, built with its
// length so that the byte is kept. probe answers nil for them, so a script can test the result
// instead of catching an error.
TEST(ScriptHost, ProbeGivesNilForWhatIsNoReadableImage) {
    TempDir dir;
    testsupport::write_file(dir / "notes.txt", "plain text");
    const std::string body = "return {{ op = 'save', name = tostring(quillmat.probe(file.path)) }}";
    for (const std::string& path : {(dir / "notes.txt").string(), (dir / "absent.jpg").string(), dir.path().string(),
                                   std::string("x\0y", 3)}) {
        FileInfo file = SAMPLE;
        file.path = path;
        EXPECT_EQ(reported_name(run_body(body, file)), "nil") << path;
    }
    // Lua turns a number into a string where one is asked for, so 5 is accepted as a path and
    // gives nil, unlike a table argument, which raises an error.
    EXPECT_EQ(reported_name(run_body("return {{ op = 'save', name = tostring(quillmat.probe(5)) }}")), "nil");
}

// The clock is read before and after the run, and the script's answer must equal one of the
// seconds in that span. The script also asserts that its six fields are integers; the name of a
// failing field becomes the error text.
TEST(ScriptHost, NowIsTheUtcClockInIntegers) {
    const auto before = std::time(nullptr);
    const std::string name = reported_name(run_body(
        "local t = quillmat.now()\n"
        "for _, k in ipairs({'y', 'm', 'd', 'h', 'mi', 's'}) do assert(math.type(t[k]) == 'integer', k) end\n"
        "return {{ op = 'save', name = string.format('%d-%d-%d %d:%d:%d', t.y, t.m, t.d, t.h, t.mi, t.s) }}"));
    const auto after = std::time(nullptr);
    auto text = [](std::time_t secs) {
        const auto t = script::host::utc_time(secs);
        return std::to_string(t.y) + "-" + std::to_string(t.m) + "-" + std::to_string(t.d) + " " + std::to_string(t.h) +
               ":" + std::to_string(t.mi) + ":" + std::to_string(t.s);
    };
    // Any second the run spanned: on a busy machine it may take more than one.
    bool within = false;
    for (auto secs = before; secs <= after && !within; ++secs) within = name == text(secs);
    EXPECT_TRUE(within) << name;
}

// The cases sit on the calendar's edges: 2000 is a leap year as a multiple of 400, so 29 February
// exists, while 2100 is not, so the second after 28 February 23:59:59 is 1 March. Times before
// 1970 are held at the epoch.
TEST(ScriptHost, UtcTimeSplitsSecondsSince1970) {
    using script::host::UtcTime;
    const std::pair<std::int64_t, UtcTime> cases[] = {
        {0, {1970, 1, 1, 0, 0, 0}},
        {-86400, {1970, 1, 1, 0, 0, 0}},
        {1740843000, {2025, 3, 1, 15, 30, 0}},
        {951782400, {2000, 2, 29, 0, 0, 0}},
        {4107542399, {2100, 2, 28, 23, 59, 59}},
        {4107542400, {2100, 3, 1, 0, 0, 0}},
        {253402300800, {10000, 1, 1, 0, 0, 0}},
    };
    for (const auto& [secs, want] : cases) EXPECT_EQ(script::host::utc_time(secs), want) << secs;
    // The largest 64-bit count of seconds lands in a year beyond 32 bits, so y has to be a wider
    // field.
    EXPECT_EQ(script::host::utc_time(std::numeric_limits<std::int64_t>::max()).y, 292277026596);
}

TEST(ScriptHost, ModificationTimeOfAFile) {
    TempDir dir;
    const auto file = dir / "a.jpg";
    testsupport::write_file(file, "x");
    const struct timespec times[2] = {{1740843000, 0}, {1740843000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(script::host::modification_seconds(file), 1740843000);
    const struct timespec before_1970[2] = {{-100, 0}, {-100, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), before_1970, 0), 0);
    // A time before 1970 gives 0, the same as an absent file, so a caller cannot tell the two
    // apart from the number.
    EXPECT_EQ(script::host::modification_seconds(file), 0);
    EXPECT_EQ(script::host::modification_seconds(dir / "absent"), 0);
}

// The image's own date wins, so the first case shows 2021-7-4 although mtime is in 2025. Without
// one, the modification time is split in UTC, 1740843000 giving 2025-3-1 and 0 giving 1970-1-1. An
// orientation of 9 is passed through unchanged.
TEST(ScriptHost, ProbeTableFromImageMeta) {
    using quillmat::transcode::ExifDate;
    using quillmat::transcode::ImageMeta;
    struct Case {
        ImageMeta meta;
        std::int64_t mtime;
        std::string expected;
    };
    const auto meta = [](const char* camera, std::optional<ExifDate> date, std::uint32_t w, std::uint32_t h,
                         std::uint16_t orientation, bool exif) {
        ImageMeta m;
        if (camera) m.camera.emplace(camera);
        m.date = date;
        m.width = w;
        m.height = h;
        m.orientation = orientation;
        m.has_exif = exif;
        return m;
    };
    std::vector<Case> cases;
    cases.push_back({meta("Canon EOS R5", ExifDate{2021, 7, 4}, 6000, 4000, 6, true), 1740843000,
                     "6000x4000 o6 exif=true 2021-7-4 camera=Canon EOS R5"});
    cases.push_back({meta(nullptr, std::nullopt, 640, 480, 1, false), 1740843000,
                     "640x480 o1 exif=false 2025-3-1 camera=nil"});
    cases.push_back({meta(nullptr, std::nullopt, 1, 2, 9, true), 0, "1x2 o9 exif=true 1970-1-1 camera=nil"});
    for (const auto& c : cases) {
        lua_State* L = luaL_newstate();
        luaL_openlibs(L);
        // An ordinary Lua state is enough here, as the function just needs a stack. It leaves the
        // table on top, and lua_setglobal pops it into m for the chunk below.
        script::host::push_probe_table(L, c.meta, c.mtime);
        lua_setglobal(L, "m");
        ASSERT_EQ(luaL_dostring(L,
                                "for _, v in ipairs({m.width, m.height, m.orientation, m.date.y, m.date.m, m.date.d}) do"
                                "  assert(math.type(v) == 'integer') end\n"
                                "return string.format('%dx%d o%d exif=%s %d-%d-%d camera=%s', m.width, m.height,"
                                " m.orientation, tostring(m.has_exif), m.date.y, m.date.m, m.date.d, tostring(m.camera))"),
                  LUA_OK)
            << lua_tostring(L, -1);
        EXPECT_EQ(std::string(lua_tostring(L, -1)), c.expected);
        lua_close(L);
    }
}

// hello is logged at the top level, which runs once in the check and again in the call, hence two
// lines; 42 comes from on_file, which the check does not call. Numbers are accepted and written as
// text.
TEST(ScriptHost, LogWritesScriptLinesAtInfoOnEveryBuild) {
    const CompiledScript compiled("quillmat.log('hello')\nfunction on_file(f) quillmat.log(42) end");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(script::compile_script(compiled.source()));
    EXPECT_EQ(describe(script::call_on_file(compiled, SAMPLE)), "skip");
    const std::string err = testing::internal::GetCapturedStderr();
    std::size_t hello = 0;
    for (auto pos = err.find("[INFO] script: hello\n"); pos != std::string::npos;
         pos = err.find("[INFO] script: hello\n", pos + 1)) {
        ++hello;
    }
    EXPECT_EQ(hello, 2u) << err;
    EXPECT_NE(err.find("[INFO] script: 42\n"), std::string::npos) << err;
}

// A script may overwrite the host table or a field of it. The engine must not depend on them: the
// check still passes, and an error appears just when the script uses what it removed.
TEST(ScriptHost, ReplacedHostTableFailsOnlyTheScriptsOwnCalls) {
    const std::string source = "quillmat = nil\nfunction on_file(f) quillmat.log('x') end";
    ASSERT_TRUE(script::compile_script(source));
    EXPECT_EQ(describe(run(source)), "error: script.lua:2: attempt to index a nil value (global 'quillmat')");
    EXPECT_EQ(describe(run_body("quillmat.log = nil return nil")), "skip");
}

// A list of exactly MAX_OPERATIONS is accepted whole; with one more the entire list is refused
// with an error instead of being cut to the limit.
TEST(ScriptSandbox, OperationListsHaveALimit) {
    const auto saves = [](std::size_t n) {
        return "local t = {} for i = 1, " + std::to_string(n) + " do t[i] = { op = 'save' } end return t";
    };
    const auto most = run_body(saves(script::MAX_OPERATIONS));
    ASSERT_TRUE(std::holds_alternative<std::vector<script::Op>>(most)) << describe(most);
    EXPECT_EQ(std::get<std::vector<script::Op>>(most).size(), script::MAX_OPERATIONS);
    EXPECT_EQ(describe(run_body(saves(script::MAX_OPERATIONS + 1))),
              "error: on_file 返回值非法：最多 32 个操作，得到 33");
}

// quillmat.log and print share one allowance per run; a line past it is dropped, a long one cut
// at a character boundary.
TEST(ScriptHost, OutputIsBoundedPerRun) {
    const std::string source =
        "for i = 1, 500 do quillmat.log('log ' .. i) print('print ' .. i) end\n"
        "quillmat.log(string.rep('x', 10))\n"
        "function on_file(f) quillmat.log('in on_file') end";
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(script::compile_script(source));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    const auto count = [](const std::string& text, const std::string& needle) {
        std::size_t n = 0;
        for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(err, "[INFO] script: log "), script::OUTPUT_LINES_PER_RUN / 2);
    EXPECT_EQ(count(out, "print "), script::OUTPUT_LINES_PER_RUN / 2);
    EXPECT_NE(err.find("[INFO] script: log 50\n"), std::string::npos);
    EXPECT_EQ(err.find("[INFO] script: log 51\n"), std::string::npos);
    EXPECT_EQ(count(err, "script output limit reached (100 lines per run), further lines dropped"), 1u);
    EXPECT_EQ(count(err, "xxxxxxxxxx"), 0u);

    // A fresh run has a fresh allowance; a long line is cut whole characters short of the limit.
    testing::internal::CaptureStderr();
    EXPECT_EQ(describe(run("function on_file(f) quillmat.log(string.rep('中', 1000)) end")), "skip");
    const std::string cut = testing::internal::GetCapturedStderr();
    std::string expected = "[INFO] script: ";
    // Each character takes three bytes. 666 of them make 1998 bytes and a 667th would reach 2001,
    // so the line ends on a whole character, followed by the ellipsis.
    for (int i = 0; i < 666; ++i) expected += "中";
    EXPECT_NE(cut.find(expected + "…\n"), std::string::npos) << cut.substr(0, 200);
}
