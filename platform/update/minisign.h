// Verification of minisign signatures with libsodium (Ed25519), in both forms minisign writes:
// the legacy one over the file itself and the prehashed one over its BLAKE2b-512 hash. The
// trusted comment is covered by a second signature, which must verify as well.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace quillmat::platform {

// `public_key_b64` and `signature_b64` are base64 texts of a minisign public-key file and of a
// signature file. Answers the trusted comment when the signature verifies.
Result<std::string> verify_minisign(std::string_view data, std::string_view signature_b64,
                                    std::string_view public_key_b64);

}  // namespace quillmat::platform
