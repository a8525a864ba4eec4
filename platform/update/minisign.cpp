/*
 * Checks a minisign signature over a block of data and returns the signature's trusted comment.
 * The key and the signature each arrive as a whole minisign file wrapped in base64, so they are
 * decoded twice: once for the file's text, then again for the binary fields on its lines.
 * verify_minisign parses both, compares key ids, then checks two signatures with the same key: one
 * over the data, one over the first signature plus the comment. Nothing is returned unless both
 * hold.
 */
#include "platform/update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace quillmat::platform {

namespace {

constexpr std::size_t KEY_ID_BYTES = 8;
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";

struct PublicKey {
    std::array<unsigned char, KEY_ID_BYTES> id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// signature covers the data or its hash, as prehashed says; global_signature covers signature
// followed by trusted_comment.
struct Signature {
    bool prehashed = false;
    std::array<unsigned char, KEY_ID_BYTES> key_id{};
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
    // Four characters give three bytes, and the extra 3 leaves room for an incomplete last group:
    // 10 characters reserve 9 bytes. The vector is cut to the decoded length afterwards.
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first foreign character and still reports
    // success, so end must be compared with the end of the text to reject trailing garbage. Spaces
    // and line breaks are skipped.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

// The views point into the caller's text, which must outlive them. A final newline adds no empty
// line: "a\nb\n" gives two lines, while a blank line in the middle is kept.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto at = text.find('\n');
        auto line = text.substr(0, at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return lines;
}

// The text of a base64-wrapped minisign file, split into lines.
Result<std::vector<std::string>> file_lines(std::string_view b64, const char* what) {
    const auto bytes = decode_base64(b64);
    if (!bytes) return Error(std::string(what) + " is not valid base64");
    const std::string text(bytes->begin(), bytes->end());
    // Copied into strings because the views refer to text, which dies on return.
    std::vector<std::string> out;
    for (auto l : lines_of(text)) out.emplace_back(l);
    return out;
}

Result<PublicKey> parse_public_key(std::string_view b64) {
    auto lines = file_lines(b64, "the public key");
    if (!lines) return std::move(lines).error();
    // The line count is tested first, so the indexing here and below stays in range.
    if (lines->size() < 2 || !(*lines)[0].starts_with(UNTRUSTED_PREFIX)) {
        return Error("the public key is not a minisign public-key file");
    }
    const auto raw = decode_base64((*lines)[1]);
    // The binary key is 42 bytes: the two letters "Ed", an 8-byte key id and the 32-byte Ed25519
    // key. The size test precedes the indexing and makes the fixed-length copies below valid.
    if (!raw || raw->size() != 2 + KEY_ID_BYTES + crypto_sign_PUBLICKEYBYTES || (*raw)[0] != 'E' ||
        (*raw)[1] != 'd') {
        return Error("the public key is not an Ed25519 minisign key");
    }
    PublicKey key;
    std::copy_n(raw->begin() + 2, KEY_ID_BYTES, key.id.begin());
    std::copy_n(raw->begin() + 2 + KEY_ID_BYTES, key.key.size(), key.key.begin());
    return key;
}

Result<Signature> parse_signature(std::string_view b64) {
    // Caught early so that a blank signature gets its own message instead of failing as a
    // malformed file.
    if (b64.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error("the update has no signature");
    auto lines = file_lines(b64, "the signature");
    if (!lines) return std::move(lines).error();
    // Four lines are needed: untrusted comment, signature, trusted comment, global signature.
    if (lines->size() < 4 || !(*lines)[0].starts_with(UNTRUSTED_PREFIX) ||
        !(*lines)[2].starts_with(TRUSTED_PREFIX)) {
        return Error("the signature is not a minisign signature file");
    }
    const auto raw = decode_base64((*lines)[1]);
    // 74 bytes here: two letters, the 8-byte key id and a 64-byte signature.
    if (!raw || raw->size() != 2 + KEY_ID_BYTES + crypto_sign_BYTES || (*raw)[0] != 'E' ||
        ((*raw)[1] != 'd' && (*raw)[1] != 'D')) {
        return Error("the signature is not an Ed25519 minisign signature");
    }
    const auto global = decode_base64((*lines)[3]);
    if (!global || global->size() != crypto_sign_BYTES) {
        return Error("the signature's trusted comment carries no valid signature");
    }
    Signature sig;
    // "Ed" marks a signature over the data itself, "ED" one over its BLAKE2b hash.
    sig.prehashed = (*raw)[1] == 'D';
    std::copy_n(raw->begin() + 2, KEY_ID_BYTES, sig.key_id.begin());
    std::copy_n(raw->begin() + 2 + KEY_ID_BYTES, crypto_sign_BYTES, sig.signature.begin());
    // The prefix is dropped because the global signature covers only the text after it.
    sig.trusted_comment = (*lines)[2].substr(TRUSTED_PREFIX.size());
    std::copy_n(global->begin(), crypto_sign_BYTES, sig.global_signature.begin());
    return sig;
}

std::string hex_id(const std::array<unsigned char, KEY_ID_BYTES>& id) {
    // minisign prints the id as a little-endian number.
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // Walking backwards puts the last byte first: bytes 01 02 up to 08 print as 0807060504030201.
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        out += digits[*it >> 4];
        out += digits[*it & 15];
    }
    return out;
}

}  // namespace

Result<std::string> verify_minisign(std::string_view data, std::string_view signature_b64,
                                    std::string_view public_key_b64) {
    // A repeated call returns 1, so only a negative result is a failure.
    if (sodium_init() < 0) return Error("libsodium cannot be initialised");
    auto key = parse_public_key(public_key_b64);
    if (!key) return std::move(key).error();
    auto sig = parse_signature(signature_b64);
    if (!sig) return std::move(sig).error();
    // Matching ids prove nothing by themselves; this gives a clearer message than a failed
    // verification would.
    if (sig->key_id != key->id) {
        return Error("the update is signed by another key (" + hex_id(sig->key_id) + ", expected " +
                     hex_id(key->id) + ")");
    }

    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t message_len = data.size();
    if (sig->prehashed) {
        // The hash must be the full 64 bytes and unkeyed, since that is what a prehashed minisign
        // signature signs.
        crypto_generichash(hash.data(), hash.size(), message, message_len, nullptr, 0);
        message = hash.data();
        message_len = hash.size();
    }
    if (crypto_sign_verify_detached(sig->signature.data(), message, message_len, key->key.data()) != 0) {
        return Error("the update's signature does not verify");
    }

    // Rebuilds the globally signed message: the 64 signature bytes, then the comment. This binds
    // the comment to this signature, so one taken from another release fails.
    std::vector<unsigned char> global(sig->signature.begin(), sig->signature.end());
    global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
    if (crypto_sign_verify_detached(sig->global_signature.data(), global.data(), global.size(),
                                    key->key.data()) != 0) {
        return Error("the update signature's trusted comment does not verify");
    }
    return sig->trusted_comment;
}

}  // namespace quillmat::platform
