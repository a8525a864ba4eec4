// The table generated from the real front-end build, served as the web views receive it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>
#include <set>

#include "config/asset_response.h"
#include "config/asset_table.h"
#include "config/content_policy.h"

using namespace quillmat::config;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string hash_source(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[64];
    const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& e : embedded_assets().slots) {
        if (e.data) out.emplace_back(e.path);
    }
    return out;
}

AssetResponse serve(std::string_view path) {
    auto r = serve_asset(embedded_assets(), app_content_policy(), path);
    EXPECT_TRUE(r.has_value()) << path;
    return r.value_or(AssetResponse{});
}

std::string directive(const std::string& policy, const std::string& name) {
    const auto at = policy.find(name + " ");
    if (at == std::string::npos) return {};
    return policy.substr(at, policy.find(';', at) - at);
}

}  // namespace

TEST(EmbeddedAssets, EveryKeyIsFoundAndDecompresses) {
    const auto all = keys();
    ASSERT_FALSE(all.empty());
    for (const auto& key : all) {
        auto bytes = lookup(embedded_assets(), key);
        ASSERT_TRUE(bytes.has_value()) << key;
        EXPECT_FALSE(bytes->empty()) << key;
    }
    EXPECT_FALSE(lookup(embedded_assets(), "/INDEX.html").has_value());
    EXPECT_FALSE(lookup(embedded_assets(), "index.html").has_value());
}

TEST(EmbeddedAssets, HoldsOnlyTheCurrentBuild) {
    // Files left by an earlier build would be referenced by nothing: every asset must be named by
    // a page or by another asset.
    std::string corpus;
    for (const auto& key : keys()) corpus += *lookup(embedded_assets(), key);
    for (const auto& key : keys()) {
        if (!key.starts_with("/assets/")) continue;
        const std::string name = key.substr(key.rfind('/') + 1);
        std::size_t uses = 0;
        for (auto at = corpus.find(name); at != std::string::npos; at = corpus.find(name, at + 1)) {
            ++uses;
        }
        EXPECT_GE(uses, 1u) << key << " is referenced by nothing";
    }
    EXPECT_TRUE(lookup(embedded_assets(), "/index.html"));
    EXPECT_TRUE(lookup(embedded_assets(), "/tray_menu.html"));
}

TEST(EmbeddedAssets, ServedScriptsMatchTheListedHashes) {
    const auto& listed = embedded_assets().script_hashes;
    const std::set<std::string_view> hashes(listed.begin(), listed.end());
    std::size_t scripts = 0;
    for (const auto& key : keys()) {
        if (!key.ends_with(".js")) continue;
        ++scripts;
        const auto r = serve(key);
        EXPECT_EQ(r.mime, "text/javascript");
        EXPECT_TRUE(hashes.contains(hash_source(r.body))) << key;
    }
    EXPECT_EQ(scripts, listed.size());
}

TEST(EmbeddedAssets, RequestsFindTheirPages) {
    struct Case {
        std::string_view request;
        std::string_view served;
    };
    for (const auto& c : std::vector<Case>{
             {"/", "/index.html"},
             {"", "/index.html"},
             {"/index.html", "/index.html"},
             {"/tray_menu.html?v=2", "/tray_menu.html"},
             {"/tray_menu", "/tray_menu.html"},
             {"/tray_menu.html#top", "/tray_menu.html"},
             {"/settings", "/index.html"},
             {"/assets/missing.js", "/index.html"},
         }) {
        const auto r = serve(c.request);
        EXPECT_EQ(r.path, c.served) << c.request;
        EXPECT_EQ(r.mime, "text/html") << c.request;
        EXPECT_TRUE(r.policy.has_value()) << c.request;
    }
}

TEST(EmbeddedAssets, StylesAndScriptsCarryNoPolicy) {
    for (const auto& key : keys()) {
        if (key.ends_with(".html")) continue;
        const auto r = serve(key);
        EXPECT_FALSE(r.policy.has_value()) << key;
        if (key.ends_with(".css")) {
            EXPECT_EQ(r.mime, "text/css");
        }
    }
}

TEST(EmbeddedAssets, MainPagePolicyHasEveryScriptHashAndNoNonce) {
    const auto r = serve("/index.html");
    const std::string script_src = directive(*r.policy, "script-src");
    for (auto h : embedded_assets().script_hashes) EXPECT_THAT(script_src, HasSubstr(std::string(h)));
    EXPECT_THAT(*r.policy, Not(HasSubstr("nonce-")));
    EXPECT_THAT(r.body, Not(HasSubstr("nonce")));
    EXPECT_THAT(r.body, HasSubstr("<title>Birch Run</title>"));
    EXPECT_THAT(r.body, HasSubstr("id=\"app\""));
}

TEST(EmbeddedAssets, PopUpPageGetsAFreshStyleNonceInBodyAndPolicy) {
    std::set<std::string> seen;
    for (int i = 0; i < 2; ++i) {
        const auto r = serve("/tray_menu.html");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.body, m, std::regex(R"(<style nonce="([0-9]+)\")")));
        const std::string nonce = m[1];
        EXPECT_THAT(r.body, Not(HasSubstr("__BIRCH_STYLE_NONCE__")));
        EXPECT_THAT(directive(*r.policy, "style-src"), HasSubstr("'nonce-" + nonce + "'"));
        EXPECT_THAT(directive(*r.policy, "script-src"),
                    HasSubstr(std::string(embedded_assets().script_hashes.front())));
        seen.insert(nonce);
    }
    EXPECT_EQ(seen.size(), 2u) << "two responses must not share a nonce";
}
