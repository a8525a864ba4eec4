// The embedded front-end files: each file's bytes as one brotli stream behind a perfect-hash map,
// with the script hashes that every page's content-security policy admits.
//
// The table is generated at build time from the front-end build's output folder (the birch_assets
// library defines embedded_assets()); nothing of the front end is read from disk at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmat::config {

struct AssetEntry {
    std::string_view path;  // "/index.html", "/assets/main-XXXX.js"; empty for a free slot
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

struct PageHashes {
    std::string_view page;
    std::span<const std::string_view> hashes;  // hash sources of the page's inline scripts
};

struct AssetTable {
    std::span<const AssetEntry> slots;
    std::span<const std::uint32_t> displacements;  // one per bucket
    std::span<const std::string_view> script_hashes;
    std::span<const PageHashes> page_hashes;
};

// The hash behind the map, shared by the generator and the lookup.
constexpr std::uint64_t asset_hash(std::uint64_t seed, std::string_view key) {
    std::uint64_t h = 0xcbf29ce484222325ull ^ (seed * 0x9e3779b97f4a7c15ull);
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

// The entry stored under exactly this key, if any.
const AssetEntry* find_asset(const AssetTable& table, std::string_view path);

// The decompressed bytes of the file, decompressed anew on every call.
std::optional<std::string> lookup(const AssetTable& table, std::string_view path);

// The script hash list followed by the page's own list.
std::vector<std::string_view> hashes_for_page(const AssetTable& table, std::string_view page);

// The table generated from the front-end build.
const AssetTable& embedded_assets();

}  // namespace quillmat::config
