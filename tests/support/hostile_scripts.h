// Scripts that try to hold a check or a file for ever, or to flood what they produce. Each body
// is used twice: at the top level (the check fails) and inside on_file (the check passes, the file
// fails). Shared by the script, command and engine tests, which run the same table through their
// own path.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "core/script/script.h"

namespace testsupport {

struct HostileScript {
    std::string label;
    std::string source;
    std::string check_error;  // part of the check's error text; empty when the check passes
    std::string file_error;   // part of the error of a file run
};

// True when `text` contains one of the '|'-separated parts of `expected`.
inline bool contains_any(const std::string& text, const std::string& expected) {
    std::size_t start = 0;
    while (true) {
        const auto bar = expected.find('|', start);
        if (text.find(expected.substr(start, bar - start)) != std::string::npos) return true;
        if (bar == std::string::npos) return false;
        start = bar + 1;
    }
}

inline std::vector<HostileScript> hostile_scripts() {
    const std::string timeout(quillmat::script::TIMEOUT_MESSAGE);
    struct Body {
        std::string label;
        std::string lua;
        std::string error;
    };
    const std::vector<Body> bodies = {
        {"pattern bomb in find", "string.find(string.rep('a', 400), '.-.-.-.-b')", timeout},
        {"pattern bomb on a long subject", "string.find(string.rep('a', 100000), '.-.-.-.-b')", timeout},
        {"pattern bomb in match", "string.match(string.rep('a', 5000), '(.-)(.-)(.-)b')", timeout},
        {"pattern bomb in gsub", "string.gsub(string.rep('a', 5000), '.-.-.-b', '')", timeout},
        {"pattern bomb in gmatch", "for w in string.gmatch(string.rep('a', 5000), '.-.-.-b') do end", timeout},
        {"pattern with a huge set",
         "string.find(string.rep('a', 200000), '[' .. string.rep('b', 200000) .. ']*c')", timeout},
        {"pattern bomb as a method", "local s = string.rep('a', 5000) s:find('a*a*a*a*b')", timeout},
        {"caught pattern bombs", "while true do pcall(string.find, string.rep('a', 5000), '.-.-.-b') end", timeout},
        {"bomb with a looping handler",
         "xpcall(string.find, function() while true do end end, string.rep('a', 5000), '.-.-.-.-b')", timeout},
        {"plain find of a long needle",
         "local s = string.rep('a', 1 << 20) local n = string.rep('a', 1 << 19) .. 'b'"
         " while true do s:find(n, 1, true) end",
         timeout},
        {"probe in a loop", "while true do quillmat.probe('/proc/self/exe') end", timeout},
        {"sort in a loop",
         "local t = {} for i = 1, 1000000 do t[i] = (i * 7919) % 1000003 end while true do table.sort(t) end", timeout},
        {"collections in a loop", "local t = {} for i = 1, 200000 do t[i] = {} end while true do collectgarbage() end",
         timeout},
        {"table.move over a huge range", "table.move({}, 1, 1e15, 2)", timeout},
        {"table.insert under a lying length",
         "table.insert(setmetatable({}, { __len = function() return 1e15 end }), 1, 0)", timeout},
        {"table.remove under a lying length",
         "table.remove(setmetatable({}, { __len = function() return math.maxinteger // 2 end }), 1)", timeout},
        {"log flood", "while true do quillmat.log('flood') end", timeout},
        {"print flood", "while true do print('flood') end", timeout},
        {"endless loop", "while true do end", timeout},
        {"endless loop under pcall", "while true do pcall(function() while true do end end) end", timeout},
        // Which limit a deep recursion meets first depends on the frames' sizes; any is fine.
        {"deep recursion", "local function f() return 1 + f() end f()", "stack overflow|memory error|" + timeout},
        {"deep recursion through C",
         "local function f() return (string.gsub('x', 'x', function() return f() end)) end f()",
         "stack overflow|memory error|" + timeout},
        {"memory bomb", "local s = 'x' while true do s = s .. s end", "memory error"},
        // Single calls of the library that cost much and run no instruction: each must end by the
        // memory limit or the clock.
        // Lua's answer is the empty string, at once; the script then fails on purpose.
        {"empty string.rep", "error('rep gave ' .. #string.rep('', 1 << 62) .. ' bytes')", "rep gave 0 bytes"},
        {"empty string.rep with an empty separator", "error('rep gave ' .. #('').rep('', math.maxinteger, '') .. ' bytes')",
         "rep gave 0 bytes"},
        {"empty string.rep under pcall", "while true do pcall(string.rep, '', math.maxinteger) end", timeout},
        {"string.rep too big for memory", "string.rep('x', 1 << 28)", "memory error"},
        {"string.rep to the limit in a loop", "while true do string.rep('ab', 8 << 20, ',') end",
         timeout + "|memory error"},
        {"%q of control characters", "local s = string.rep('\\1', 4 << 20) while true do string.format('%q', s) end",
         timeout + "|memory error"},
        {"%q of a long string", "local s = string.rep('a\\n', 4 << 20) while true do string.format('%q', s) end",
         timeout + "|memory error"},
        {"format of many numbers",
         "local t = {} for i = 1, 100000 do t[i] = i end local f = string.rep('%5.1f', #t)"
         " while true do string.format(f, table.unpack(t)) end",
         timeout + "|memory error"},
        {"tonumber of a long number", "local s = string.rep('1', 16 << 20) while true do local _ = tonumber(s) end",
         timeout + "|memory error"},
        {"arithmetic on a long numeral", "local s = '0x' .. string.rep('f', 16 << 20) while true do local _ = s + 1 end",
         timeout + "|memory error|attempt to perform arithmetic"},
        {"comparison of long strings",
         "local a, b = string.rep('a', 8 << 20), string.rep('a', 8 << 20) while true do local _ = a < b end",
         timeout + "|memory error"},
        {"concatenation of long strings", "local s = string.rep('a', 8 << 20) while true do local _ = s .. s end",
         timeout + "|memory error"},
        {"table.concat of a long list",
         "local t = {} for i = 1, 1000000 do t[i] = 'abcdefgh' end while true do table.concat(t, ',') end",
         timeout + "|memory error"},
        {"unpack of a long list", "local t = {} for i = 1, 900000 do t[i] = i end while true do table.unpack(t) end",
         timeout + "|memory error|too many results"},
        {"string.byte of a long string", "local s = string.rep('a', 900000) while true do s:byte(1, -1) end",
         timeout + "|memory error|string slice too long"},
        {"utf8 over a long string", "local s = string.rep('\\u{4e2d}', 4 << 20) while true do utf8.len(s) utf8.offset(s, -1) end",
         timeout + "|memory error"},
        {"case changes of a long string", "local s = string.rep('aB', 8 << 20) while true do s:upper() end",
         timeout + "|memory error"},
        {"reverse of a long string", "local s = string.rep('aB', 8 << 20) while true do s:reverse() end",
         timeout + "|memory error"},
        {"pack of a long format", "local f = string.rep('i16', 1 << 20) while true do string.packsize(f) end",
         timeout + "|memory error"},
        {"sort of long strings",
         "local t = {} for i = 1, 4 do t[i] = string.rep('a', 4 << 20) .. i end while true do table.sort(t) end",
         timeout + "|memory error"},
    };
    std::vector<HostileScript> out;
    for (const auto& b : bodies) {
        out.push_back({b.label + " (top level)", b.lua + "\nfunction on_file(f) return nil end", b.error, b.error});
        out.push_back({b.label + " (on_file)", "function on_file(f)\n" + b.lua + "\nend", "", b.error});
    }
    out.push_back({"huge operation list",
                   "function on_file(f) return { string.byte(string.rep('x', 150000), 1, -1) } end", "",
                   "on_file 返回值非法：最多 32 个操作，得到 150000"});
    return out;
}

// True for a run expected to end by itself (a memory error, a refused answer, a plain error)
// rather than at the deadline.
inline bool ends_by_itself(const std::string& expected) {
    return expected.find(quillmat::script::TIMEOUT_MESSAGE) == std::string::npos;
}

// Runs `run` on every script, each on a thread of its own (the deadline is wall-clock time, so
// they need not wait for one another), and gives each one's duration in its order. The runs that
// end by themselves (by `expected`, the outcome each run must have) go first and alone: beside
// dozens held to the deadline they would get too little of the processors to end inside it.
template <typename Result>
std::vector<std::pair<Result, std::chrono::milliseconds>> run_all(
    const std::vector<HostileScript>& scripts, const std::function<Result(const HostileScript&)>& run,
    const std::function<std::string(const HostileScript&)>& expected) {
    std::vector<std::future<std::pair<Result, std::chrono::milliseconds>>> running(scripts.size());
    for (const bool first : {true, false}) {
        for (std::size_t i = 0; i < scripts.size(); ++i) {
            if (ends_by_itself(expected(scripts[i])) != first) continue;
            running[i] = std::async(std::launch::async, [&run, &s = scripts[i]] {
                const auto start = std::chrono::steady_clock::now();
                Result r = run(s);
                return std::pair{std::move(r), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - start)};
            });
        }
        for (auto& f : running) {
            if (f.valid()) f.wait();
        }
    }
    std::vector<std::pair<Result, std::chrono::milliseconds>> out;
    for (auto& f : running) out.push_back(f.get());
    return out;
}

}  // namespace testsupport
