/*
 * Checks verify_minisign against signatures made by the fixture helpers: good ones must return the
 * trusted comment, bad ones must fail with a telling message. A Signed object supplies the key
 * pair and the package, and each test derives its signatures from those. Forged signatures are
 * made by decoding a real one, editing its text and encoding it again.
 */
#include "tests/support/update_fixtures.h"

#include "platform/update/minisign.h"

#include <gtest/gtest.h>

using namespace testsupport;
using quillmat::platform::verify_minisign;

namespace {

// Members initialise in declaration order, so dir must stay ahead of key and file, which are built
// from it. The constructor writes data to file, so the bytes signed on disk equal those verified
// in memory.
struct Signed {
    TempDir dir;
    KeyPair key = make_key_pair(dir / "keys", "own");
    std::filesystem::path file = dir / "package.tar.gz";
    std::string data = "pretend this is a package\n";
    Signed() { write_file(file, data); }
};

// Re-encodes a base64 signature file after `edit` changed its text.
std::string edited(const std::string& signature_b64, const std::function<void(std::string&)>& edit,
                   const std::filesystem::path& scratch) {
    write_file(scratch, signature_b64);
    // The scratch file holds the encoded signature here and is overwritten with the edited text
    // only after decoding.
    std::string text = run_command("base64 -d " + shell_quote(scratch));
    edit(text);
    write_file(scratch, text);
    return base64_of_file(scratch);
}

}  // namespace

TEST(Minisign, VerifiesBothSignatureForms) {
    Signed s;
    for (bool legacy : {false, true}) {
        const auto sig = sign_file(s.key, s.file, legacy, "birch_run 1.0.0");
        auto comment = verify_minisign(s.data, sig, s.key.public_b64);
        ASSERT_TRUE(comment) << (legacy ? "legacy: " : "prehashed: ") << comment.error().chain();
        EXPECT_EQ(*comment, "birch_run 1.0.0");
    }
}

TEST(Minisign, RefusesWhatDoesNotVerify) {
    Signed s;
    const auto other = make_key_pair(s.dir / "keys", "other");
    const auto sig = sign_file(s.key, s.file);
    const auto legacy_sig = sign_file(s.key, s.file, true);
    const auto by_other = sign_file(other, s.file);
    const auto scratch = s.dir / "scratch";
    const auto forged_comment = edited(sig, [](std::string& t) {
        // The leading newline keeps the search from matching inside "untrusted comment: ". The
        // searched text is 18 characters long, so the insertion lands at the start of the
        // comment's value and leaves the signature lines untouched.
        const auto at = t.find("\ntrusted comment: ") + 18;
        t.insert(at, "not ");
    }, scratch);

    struct Case {
        const char* name;
        std::string data;
        std::string signature;
        std::string key;
        const char* expected;
    };
    // Each row spoils one input, and its expected text shows which check refused it. The public
    // key passed as a signature is valid base64, so it gets past the decoding that stops "%%%".
    const Case cases[] = {
        {"missing signature", s.data, "", s.key.public_b64, "no signature"},
        {"another key", s.data, by_other, s.key.public_b64, "another key"},
        {"tampered data", s.data + "x", sig, s.key.public_b64, "does not verify"},
        {"tampered data, legacy", "x" + s.data, legacy_sig, s.key.public_b64, "does not verify"},
        {"forged trusted comment", s.data, forged_comment, s.key.public_b64, "trusted comment does not verify"},
        {"not base64", s.data, "%%%", s.key.public_b64, "not valid base64"},
        {"public key given as signature", s.data, s.key.public_b64, s.key.public_b64, "not a minisign signature"},
    };
    for (const auto& c : cases) {
        auto r = verify_minisign(c.data, c.signature, c.key);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().chain().find(c.expected), std::string::npos) << c.name << ": " << r.error().chain();
    }
}
