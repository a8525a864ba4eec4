/*
 * Parses semantic versions strictly and puts them in order. parse_semver cuts the text into build,
 * pre-release and core parts and rejects the whole text at the first malformed one. The comparison
 * relies on that strictness: numeric identifiers reach it without leading zeros, so it can order
 * them by length.
 */
#include "platform/update/semver.h"

#include <algorithm>
#include <charconv>

namespace quillmat::platform {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Takes "0" but not "01". A value beyond 64 bits makes from_chars report an error, so it is
// refused and never wraps.
std::optional<std::uint64_t> number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

// Empty pieces are kept: "a..b" gives "a", "" and "b", and an empty text gives one empty piece.
// The callers depend on this to reject stray dots.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// Digits are compared as text, so they may be of any length: "9" is shorter than "10" and comes
// first. A numeric identifier sorts before one with letters.
std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
    const bool na = all_digits(a);
    const bool nb = all_digits(b);
    if (na && nb) {
        if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros, so length orders
        return a.compare(b) <=> 0;
    }
    if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A pre-release comes before its release.
    if (a.pre_release.empty() != b.pre_release.empty()) {
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    const auto n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0) return c;
    }
    // With equal leading identifiers the longer list wins: 1.0.0-a comes before 1.0.0-a.1.
    return a.pre_release.size() <=> b.pre_release.size();
}

std::optional<SemVer> parse_semver(std::string_view text) {
    // The build part must go first, since it may hold a dash: in "1.0.0+a-b" the dash starts no
    // pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto part : split(text.substr(plus + 1), '.')) {
            if (!identifier_chars(part)) return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    std::string_view pre;
    // Tells "1.0.0-" from "1.0.0", as pre is empty in both. With the flag set, the single empty
    // piece from split is refused.
    bool has_pre = false;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        pre = text.substr(dash + 1);
        text = text.substr(0, dash);
        has_pre = true;
    }
    const auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    SemVer v;
    const auto major = number(core[0]);
    const auto minor = number(core[1]);
    const auto patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    if (has_pre) {
        for (auto part : split(pre, '.')) {
            if (!identifier_chars(part)) return std::nullopt;
            if (all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
            v.pre_release.emplace_back(part);
        }
    }
    return v;
}

}  // namespace quillmat::platform
