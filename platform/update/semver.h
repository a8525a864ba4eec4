// Semantic versions (major.minor.patch, optional pre-release and build parts) and their order,
// which decides whether an offered version is an update.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmat::platform {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // empty for a release

    // Build metadata takes no part in the order, so it is not kept.
    friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
    friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// Nothing for anything that is not a well-formed version ("v1.0.0", "1.0", "1.0.0.1", "01.0.0",
// "1.0.0-", "1.0.0-a..b"): a tag name is not a version.
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace quillmat::platform
