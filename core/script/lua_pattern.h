// Lua's pattern language (the one string.find, match, gmatch and gsub speak), matched by our own
// code so that a match can be stopped from outside: Lua's matcher runs inside one C call that no
// hook reaches, and a pattern such as ".-.-.-.-b" against a long subject backtracks for hours.
//
// A Matcher counts its steps and looks at a monotonic clock every few hundred of them; past the
// deadline it gives up with Status::stopped. It holds no resources (plain arrays only), so the
// Lua functions built on it may raise Lua errors while one lives in their frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillmat::script::pattern {

inline constexpr int MAX_CAPTURES = 32;
// How deep one match may recurse before it is "too complex", as in Lua.
inline constexpr int MAX_DEPTH = 200;

// Capture lengths that are no lengths.
inline constexpr std::ptrdiff_t CAPTURE_UNFINISHED = -1;
inline constexpr std::ptrdiff_t CAPTURE_POSITION = -2;

enum class Status { matched, no_match, error, stopped };

// Nanoseconds of a monotonic clock, the unit of every deadline here.
std::int64_t monotonic_ns();

// True when the pattern holds none of the characters that make it more than plain text.
bool is_plain(std::string_view pattern);

class Matcher {
public:
    struct Capture {
        std::size_t start = 0;
        std::ptrdiff_t len = CAPTURE_UNFINISHED;
    };

    Matcher(std::string_view subject, std::string_view pattern, std::int64_t deadline_ns)
        : subject_(subject), pattern_(pattern), deadline_ns_(deadline_ns) {}

    // Matches the pattern, from byte `pattern_from` on (past a leading '^' the caller treats as an
    // anchor), against the subject at offset `at`. On `matched`, end() and the captures hold the
    // result; on `error`, error() holds Lua's message for the malformed pattern.
    Status match_at(std::size_t at, std::size_t pattern_from);

    std::size_t end() const { return end_; }
    int captures() const { return level_; }
    const Capture& capture(int i) const { return captures_[i]; }
    const char* error() const { return error_; }

    // Plain substring search from `from`; npos when absent. Stops like a match does.
    Status find_plain(std::size_t from, std::size_t& found);

private:
    struct Abort {
        Status status;
    };
    const char* do_match(const char* s, const char* p);
    const char* class_end(const char* p);
    bool single_match(const char* s, const char* p, const char* ep);
    const char* max_expand(const char* s, const char* p, const char* ep);
    const char* min_expand(const char* s, const char* p, const char* ep);
    const char* start_capture(const char* s, const char* p, std::ptrdiff_t what);
    const char* end_capture(const char* s, const char* p);
    const char* balance(const char* s, const char* p);
    const char* back_reference(const char* s, char digit);
    // One step of work, or `weight` steps for work that grows with a set's or a capture's length.
    void step(std::uint64_t weight = 1);
    [[noreturn]] void fail(const char* text);
    [[noreturn]] void fail_capture_index(int index);

    std::string_view subject_;
    std::string_view pattern_;
    std::int64_t deadline_ns_;
    std::uint64_t steps_ = 0;
    std::uint64_t next_clock_read_ = 0;
    int depth_left_ = MAX_DEPTH;
    int level_ = 0;
    std::size_t end_ = 0;
    Capture captures_[MAX_CAPTURES];
    char error_[96] = {};
};

}  // namespace quillmat::script::pattern
