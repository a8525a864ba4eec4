// The request algorithm over a small table made here, where each fallback can be isolated.
#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "config/asset_response.h"
#include "config/content_policy.h"

using namespace quillmat::config;

namespace {

// A table built the way the generator builds one: brotli streams behind a perfect hash.
class SmallTable {
public:
    explicit SmallTable(std::map<std::string, std::string> files,
                        std::vector<std::string> script_hashes = {})
        : script_hashes_(std::move(script_hashes)) {
        for (auto& [key, bytes] : files) {
            std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
            std::size_t size = out.size();
            BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                  reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                  out.data());
            out.resize(size);
            keys_.push_back(key);
            streams_.push_back(std::move(out));
        }
        const std::size_t m = keys_.size() * 2 + 1;
        for (std::uint32_t d = 1;; ++d) {
            std::vector<AssetEntry> slots(m);
            bool clash = false;
            for (std::size_t i = 0; i < keys_.size() && !clash; ++i) {
                auto& s = slots[asset_hash(d, keys_[i]) % m];
                clash = s.data != nullptr;
                s = AssetEntry{keys_[i], streams_[i].data(), streams_[i].size()};
            }
            if (!clash) {
                slots_ = std::move(slots);
                displacement_ = d;
                break;
            }
        }
        for (const auto& h : script_hashes_) hash_views_.push_back(h);
    }
    AssetTable table() const {
        return AssetTable{slots_, std::span(&displacement_, 1), hash_views_, {}};
    }

private:
    std::vector<std::string> keys_;
    std::vector<std::vector<std::uint8_t>> streams_;
    std::vector<AssetEntry> slots_;
    std::uint32_t displacement_ = 1;
    std::vector<std::string> script_hashes_;
    std::vector<std::string_view> hash_views_;
};

}  // namespace

TEST(AssetResponse, FallbacksAreTriedInOrder) {
    const SmallTable t({{"/index.html", "main"},
                        {"/about.html", "about"},
                        {"/docs/index.html", "docs"},
                        {"/docs.html", "docs page"},
                        {"/a.css", "css"}});
    const auto policy = app_content_policy();
    struct Case {
        std::string_view request, key, body;
    };
    for (const auto& c : std::vector<Case>{
             {"/about", "/about.html", "about"},
             {"/docs", "/docs.html", "docs page"},  // the ".html" form comes before the folder
             {"/docs/", "/index.html", "main"},
             {"/a.css", "/a.css", "css"},
             {"/a.css?x=1", "/a.css", "css"},
             {"/nothing/here", "/index.html", "main"},
         }) {
        auto r = serve_asset(t.table(), policy, c.request);
        ASSERT_TRUE(r) << c.request;
        if (!c.body.empty()) {
            EXPECT_EQ(r->path, c.key) << c.request;
            EXPECT_EQ(r->body, c.body) << c.request;
        }
    }
}

TEST(AssetResponse, WithoutIndexPageAnUnknownPathIsNotFound) {
    const SmallTable t(std::map<std::string, std::string>{{"/tray_menu.html", "tray"}});
    EXPECT_FALSE(serve_asset(t.table(), app_content_policy(), "/"));
    EXPECT_FALSE(serve_asset(t.table(), app_content_policy(), "/missing.js"));
    EXPECT_TRUE(serve_asset(t.table(), app_content_policy(), "/tray_menu"));
}

TEST(AssetResponse, EveryPlaceholderGetsItsOwnNonceInBodyAndPolicy) {
    const SmallTable t(
        {{"/index.html",
          "<style nonce=\"__BIRCH_STYLE_NONCE__\">a{}</style><style nonce=\"__BIRCH_STYLE_NONCE__\">"},
         {"/x.js", "1"}},
        {"'sha256-AAA='", "'sha256-BBB='"});
    std::uint64_t next = 41;
    auto r = serve_asset(t.table(), app_content_policy(), "/index.html", [&] { return ++next; });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "<style nonce=\"42\">a{}</style><style nonce=\"43\">");
    EXPECT_THAT(*r->policy,
                ::testing::HasSubstr("script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src 'self' "
                                     "'unsafe-inline' 'nonce-42' 'nonce-43'; img-src"));
    auto js = serve_asset(t.table(), app_content_policy(), "/x.js", [&] { return ++next; });
    EXPECT_FALSE(js->policy);
    EXPECT_EQ(next, 43u) << "only pages draw nonces";
}

TEST(AssetResponse, SystemNoncesDiffer) {
    EXPECT_NE(system_nonce(), system_nonce());
}

TEST(ContentPolicy, BasePolicyText) {
    EXPECT_EQ(app_content_policy().render(),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' asset: http://asset.localhost data:; "
              "media-src 'self' asset: http://asset.localhost; "
              "connect-src 'self' ipc: http://ipc.localhost; "
              "font-src 'self' data:; object-src 'none'; frame-src 'none'; child-src 'none'; base-uri 'self'");
}
