/*
 * Finds an embedded file by hashing twice and unpacks it. The path's hash with seed 0 picks a
 * bucket, and the bucket's displacement seeds the second hash, which picks the one slot where the
 * path can be. The table must have been laid out with the same asset_hash and the same sizes, or
 * its entries are not found.
 */
#include "config/asset_table.h"

#include <brotli/decode.h>

namespace quillmat::config {

const AssetEntry* find_asset(const AssetTable& table, std::string_view path) {
    // Both sizes are divisors below, so an empty table is turned away first.
    if (table.slots.empty() || table.displacements.empty()) return nullptr;
    const auto bucket = asset_hash(0, path) % table.displacements.size();
    const auto& entry =
        table.slots[asset_hash(table.displacements[bucket], path) % table.slots.size()];
    // An unknown path also hashes to some slot, perhaps another file's, so the stored path
    // decides.
    if (entry.data == nullptr || entry.path != path) return nullptr;
    return &entry;
}

std::optional<std::string> lookup(const AssetTable& table, std::string_view path) {
    const AssetEntry* entry = find_asset(table, path);
    if (!entry) return std::nullopt;

    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    const std::uint8_t* next_in = entry->data;
    std::size_t avail_in = entry->size;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t buffer[16384];
        std::uint8_t* next_out = buffer;
        std::size_t avail_out = sizeof buffer;
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                               nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    }
    BrotliDecoderDestroyInstance(state);
    // The decoder was given all the input, so a call for more means a truncated stream; it ends
    // the loop and the partial output is dropped.
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

std::vector<std::string_view> hashes_for_page(const AssetTable& table, std::string_view page) {
    std::vector<std::string_view> out(table.script_hashes.begin(), table.script_hashes.end());
    for (const auto& p : table.page_hashes) {
        if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
    }
    return out;
}

}  // namespace quillmat::config
