/*
 * Matches Lua patterns against a byte string by recursive backtracking, under a deadline and a
 * depth limit. match_at() tries a single start offset: do_match() walks the pattern in a loop and
 * recurses where it may have to come back, for captures and repetitions, with nullptr meaning no
 * match. Captures are shared state, changed before a recursion and restored when it fails. A
 * passed deadline, a malformed pattern or too deep a recursion throws an Abort, which match_at()
 * turns into a status. find_plain() searches for literal text without that machinery.
 */
#include "core/script/lua_pattern.h"

#include <time.h>

#include <cstdio>
#include <cstring>

namespace quillmat::script::pattern {

namespace {

constexpr char ESCAPE = '%';
// The clock is read once per this many steps: cheap, and still a few microseconds apart.
constexpr std::uint64_t STEPS_PER_CLOCK_READ = 256;
// Bytes of a set scanned, or of a capture compared, that count as one step.
constexpr std::uint64_t BYTES_PER_STEP = 16;

// Character classes in the "C" locale, whatever locale the process has set: the toolkit sets the
// user's, and a script must not match differently from one desktop to the next.
bool is_upper(unsigned c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(unsigned c) { return c >= 'a' && c <= 'z'; }
bool is_alpha(unsigned c) { return is_upper(c) || is_lower(c); }
bool is_digit(unsigned c) { return c >= '0' && c <= '9'; }
bool is_alnum(unsigned c) { return is_alpha(c) || is_digit(c); }
bool is_graph(unsigned c) { return c > ' ' && c < 127; }
bool is_punct(unsigned c) { return is_graph(c) && !is_alnum(c); }
bool is_space(unsigned c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_cntrl(unsigned c) { return c < ' ' || c == 127; }
bool is_xdigit(unsigned c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// `%` followed by `cl`: a class letter (upper case for its complement), else `cl` itself.
bool class_matches(unsigned char c, unsigned char cl) {
    bool in = false;
    // The class is picked by its lower-case letter and inverted at the end for an upper-case one:
    // '%D' on '7' finds a digit and returns false. The default compares the unchanged cl, so '%Q'
    // matches only 'Q'.
    switch (is_upper(cl) ? cl - 'A' + 'a' : cl) {
        case 'a': in = is_alpha(c); break;
        case 'c': in = is_cntrl(c); break;
        case 'd': in = is_digit(c); break;
        case 'g': in = is_graph(c); break;
        case 'l': in = is_lower(c); break;
        case 'p': in = is_punct(c); break;
        case 's': in = is_space(c); break;
        case 'u': in = is_upper(c); break;
        case 'w': in = is_alnum(c); break;
        case 'x': in = is_xdigit(c); break;
        case 'z': in = c == 0; break;  // deprecated, but scripts written for Lua 5.1 still use it
        default: return cl == c;
    }
    return is_upper(cl) ? !in : in;
}

// A set `[...]` from its '[' to its closing ']'.
bool set_matches(unsigned char c, const char* p, const char* close) {
    bool found_means = true;
    if (p[1] == '^') {
        found_means = false;
        ++p;
    }
    while (++p < close) {
        if (*p == ESCAPE) {
            ++p;
            if (class_matches(c, static_cast<unsigned char>(*p))) return found_means;
        } else if (p[1] == '-' && p + 2 < close) {
            const auto low = static_cast<unsigned char>(*p);
            const auto high = static_cast<unsigned char>(p[2]);
            p += 2;
            if (low <= c && c <= high) return found_means;
        } else if (static_cast<unsigned char>(*p) == c) {
            return found_means;
        }
    }
    return !found_means;
}

}  // namespace

std::int64_t monotonic_ns() {
    // The coarse clock is read without a system call and is precise to a few milliseconds, ample
    // for deadlines of seconds.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool is_plain(std::string_view pattern) {
    return pattern.find_first_of(std::string_view("^$*+?.([%-")) == std::string_view::npos;
}

// match_at() does not reset steps_, so many short attempts on one Matcher add up and reach the
// clock as well.
void Matcher::step(std::uint64_t weight) {
    steps_ += weight;
    if (steps_ < next_clock_read_) return;
    next_clock_read_ = steps_ + STEPS_PER_CLOCK_READ;
    if (monotonic_ns() >= deadline_ns_) throw Abort{Status::stopped};
}

// Does not return, and callers rely on that: end_capture() indexes captures_ right after its
// check. The text goes through "%s" because some messages contain a '%' of their own.
void Matcher::fail(const char* text) {
    std::snprintf(error_, sizeof error_, "%s", text);
    throw Abort{Status::error};
}

void Matcher::fail_capture_index(int index) {
    std::snprintf(error_, sizeof error_, "invalid capture index %%%d", index);
    throw Abort{Status::error};
}

// Captures and depth start afresh, so one Matcher can try offset after offset; end_ is set only on
// a match. do_match() takes '^' for a plain character, so a caller who wants an anchor passes a
// pattern_from beyond it.
Status Matcher::match_at(std::size_t at, std::size_t pattern_from) {
    level_ = 0;
    depth_left_ = MAX_DEPTH;
    try {
        const char* e = do_match(subject_.data() + at, pattern_.data() + pattern_from);
        if (!e) return Status::no_match;
        end_ = static_cast<std::size_t>(e - subject_.data());
        return Status::matched;
    } catch (const Abort& a) {
        return a.status;
    }
}

Status Matcher::find_plain(std::size_t from, std::size_t& found) {
    found = std::string_view::npos;
    const std::size_t n = pattern_.size();
    if (n == 0) {
        found = from;
        return Status::matched;
    }
    if (n > subject_.size() || from > subject_.size() - n) return Status::no_match;
    const char* s = subject_.data();
    const std::size_t last = subject_.size() - n;
    std::uint64_t work = 0;
    for (std::size_t at = from; at <= last;) {
        // Looks only at starts where the whole needle still fits: with 10 bytes and a needle of 3,
        // last is 7, and from offset 5 it scans 5 to 7.
        const void* hit = std::memchr(s + at, pattern_[0], last - at + 1);
        if (!hit) return Status::no_match;
        at = static_cast<std::size_t>(static_cast<const char*>(hit) - s);
        if (std::memcmp(s + at, pattern_.data(), n) == 0) {
            found = at;
            return Status::matched;
        }
        // A long needle that almost matches everywhere costs its length at every offset.
        work += n;
        if (work >= 1u << 20) {
            work = 0;
            if (monotonic_ns() >= deadline_ns_) return Status::stopped;
        }
        ++at;
    }
    return Status::no_match;
}

// Returns the position behind one single-character item, where a repetition suffix may stand. It
// must run before single_match() and set_matches(), which read p[1] and the closing ']' without
// bounds checks of their own.
const char* Matcher::class_end(const char* p) {
    const char* const end = pattern_.data() + pattern_.size();
    const char c = *p++;
    if (c == ESCAPE) {
        if (p >= end) fail("malformed pattern (ends with '%')");
        return p + 1;
    }
    if (c == '[') {
        if (p < end && *p == '^') ++p;
        // The first character of a set is taken as a member even when it is ']'.
        const char* const first = p;
        // Steps over an escaped character, so '%]' does not close the set. Running off the end
        // enters the body again, where the check fails.
        do {
            if (p >= end) fail("malformed pattern (missing ']')");
            if (*p++ == ESCAPE && p < end) ++p;
        } while (p >= end || *p != ']');
        step(static_cast<std::uint64_t>(p - first) / BYTES_PER_STEP);
        return p + 1;
    }
    return p;
}

bool Matcher::single_match(const char* s, const char* p, const char* ep) {
    if (s >= subject_.data() + subject_.size()) return false;
    const auto c = static_cast<unsigned char>(*s);
    switch (*p) {
        case '.': return true;
        case ESCAPE: return class_matches(c, static_cast<unsigned char>(p[1]));
        case '[':
            step(static_cast<std::uint64_t>(ep - p) / BYTES_PER_STEP);
            return set_matches(c, p, ep - 1);
        default: return static_cast<unsigned char>(*p) == c;
    }
}

// Takes as many characters as match, then gives them back one at a time until the rest of the
// pattern, from ep + 1 behind the suffix, matches. For 'a*ab' on 'aaab', i reaches 3, where the
// rest fails, and succeeds at i = 2. i = 0 is tried too, for no repetition.
const char* Matcher::max_expand(const char* s, const char* p, const char* ep) {
    std::ptrdiff_t i = 0;
    while (single_match(s + i, p, ep)) {
        ++i;
        step();
    }
    for (; i >= 0; --i) {
        if (const char* r = do_match(s + i, ep + 1)) return r;
    }
    return nullptr;
}

// Tries the rest first and takes another character only when that fails, so the shortest run wins.
// The do_match() call in each round does the step counting.
const char* Matcher::min_expand(const char* s, const char* p, const char* ep) {
    while (true) {
        if (const char* r = do_match(s, ep + 1)) return r;
        if (!single_match(s, p, ep)) return nullptr;
        ++s;
    }
}

// The rest of the pattern is matched inside this call, so that a failure can take the capture off
// again before another alternative is tried.
const char* Matcher::start_capture(const char* s, const char* p, std::ptrdiff_t what) {
    if (level_ >= MAX_CAPTURES) fail("too many captures");
    captures_[level_].start = static_cast<std::size_t>(s - subject_.data());
    captures_[level_].len = what;
    ++level_;
    const char* r = do_match(s, p);
    if (!r) --level_;
    return r;
}

const char* Matcher::end_capture(const char* s, const char* p) {
    // A ')' closes the latest capture still open: in '((a)b)' the first one closes the second
    // capture.
    int open = level_ - 1;
    while (open >= 0 && captures_[open].len != CAPTURE_UNFINISHED) --open;
    if (open < 0) fail("invalid pattern capture");
    Capture& c = captures_[open];
    c.len = (s - subject_.data()) - static_cast<std::ptrdiff_t>(c.start);
    const char* r = do_match(s, p);
    if (!r) c.len = CAPTURE_UNFINISHED;
    return r;
}

// `%bxy` with p at x: from an x to the y that balances it.
const char* Matcher::balance(const char* s, const char* p) {
    const char* const pend = pattern_.data() + pattern_.size();
    const char* const send = subject_.data() + subject_.size();
    if (p + 1 >= pend) fail("malformed pattern (missing arguments to '%b')");
    if (s >= send || *s != *p) return nullptr;
    const char open = p[0];
    const char close = p[1];
    int depth = 1;
    while (++s < send) {
        step();
        // close is tested before open, so with equal delimiters the second one ends the match. On
        // '(a(b)c)d' depth goes 1, 2, 1, 0 and the result points at the 'd'.
        if (*s == close) {
            if (--depth == 0) return s + 1;
        } else if (*s == open) {
            ++depth;
        }
    }
    return nullptr;
}

const char* Matcher::back_reference(const char* s, char digit) {
    const int index = digit - '1';
    if (index < 0 || index >= level_ || captures_[index].len == CAPTURE_UNFINISHED) fail_capture_index(index + 1);
    const std::ptrdiff_t len = captures_[index].len;
    // A position capture has no text to repeat, so nothing matches it.
    if (len < 0) return nullptr;
    const auto n = static_cast<std::size_t>(len);
    step(n / BYTES_PER_STEP);
    const std::size_t left = static_cast<std::size_t>(subject_.data() + subject_.size() - s);
    if (left < n || std::memcmp(subject_.data() + captures_[index].start, s, n) != 0) return nullptr;
    return s + n;
}

// Returns the end of the match of the pattern from p onwards. Exits from the loop use break,
// because the depth is handed back below it; a return inside would lose a level each time. Plain
// characters advance the loop without recursing, so a long literal uses up no depth.
const char* Matcher::do_match(const char* s, const char* p) {
    if (depth_left_-- == 0) fail("pattern too complex");
    const char* const pend = pattern_.data() + pattern_.size();
    const char* const sbegin = subject_.data();
    const char* const send = sbegin + subject_.size();
    while (true) {
        step();
        if (p == pend) break;
        if (*p == '(') {
            s = (p + 1 < pend && p[1] == ')') ? start_capture(s, p + 2, CAPTURE_POSITION)
                                              : start_capture(s, p + 1, CAPTURE_UNFINISHED);
            break;
        }
        if (*p == ')') {
            s = end_capture(s, p + 1);
            break;
        }
        if (*p == '$' && p + 1 == pend) {
            if (s != send) s = nullptr;
            break;
        }
        if (*p == ESCAPE && p + 1 < pend) {
            const char next = p[1];
            if (next == 'b') {
                s = balance(s, p + 2);
                if (!s) break;
                p += 4;
                continue;
            }
            if (next == 'f') {
                p += 2;
                if (p >= pend || *p != '[') fail("missing '[' after '%f' in pattern");
                const char* ep = class_end(p);
                // A NUL stands in beyond both ends of the subject, so '%f[%w]' can match before
                // the first byte and '%f[%W]' at the end. A match starting further in still sees
                // the byte before it.
                const auto before = static_cast<unsigned char>(s == sbegin ? '\0' : s[-1]);
                const auto here = static_cast<unsigned char>(s < send ? *s : '\0');
                if (!set_matches(before, p, ep - 1) && set_matches(here, p, ep - 1)) {
                    p = ep;
                    continue;
                }
                s = nullptr;
                break;
            }
            if (is_digit(static_cast<unsigned char>(next))) {
                s = back_reference(s, next);
                if (!s) break;
                p += 2;
                continue;
            }
        }
        // A single-character class, maybe followed by a repetition.
        const char* ep = class_end(p);
        const char suffix = ep < pend ? *ep : '\0';
        // A failure here is final only for '+' or no suffix; the other suffixes allow zero
        // occurrences, so the item is skipped.
        if (!single_match(s, p, ep)) {
            if (suffix == '*' || suffix == '?' || suffix == '-') {
                p = ep + 1;
                continue;
            }
            s = nullptr;
            break;
        }
        if (suffix == '?') {
            if (const char* r = do_match(s + 1, ep + 1)) {
                s = r;
                break;
            }
            p = ep + 1;
            continue;
        }
        if (suffix == '+') {
            // The one character that '+' requires has matched already, so what remains is a '*'
            // from s + 1.
            s = max_expand(s + 1, p, ep);
            break;
        }
        if (suffix == '*') {
            s = max_expand(s, p, ep);
            break;
        }
        if (suffix == '-') {
            s = min_expand(s, p, ep);
            break;
        }
        ++s;
        p = ep;
    }
    ++depth_left_;
    return s;
}

}  // namespace quillmat::script::pattern
