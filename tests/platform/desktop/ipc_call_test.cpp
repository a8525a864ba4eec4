#include "platform/desktop/ipc_call.h"

#include <gtest/gtest.h>

using quillmat::platform::Reply;

// A reply that carries bytes which are not UTF-8 (a file name, say) still reaches the page, with
// U+FFFD in their place, rather than failing to encode and leaving the page without an answer.
TEST(Reply, TextThatIsNotUtf8StillAnswers) {
    std::string sent;
    const Reply reply([&](bool ok, std::string payload) { sent = (ok ? "ok " : "err ") + payload; });
    reply.resolve(nlohmann::json::array({"name \xff.jpg", "中文"}));
    EXPECT_EQ(sent, "ok [\"name \uFFFD.jpg\",\"中文\"]");

    const Reply ordered([&](bool ok, std::string payload) { sent = (ok ? "ok " : "err ") + payload; });
    nlohmann::ordered_json o;
    o["watch"] = "/in/\xc3\x28";
    ordered.resolve_ordered(o);
    EXPECT_EQ(sent, "ok {\"watch\":\"/in/\uFFFD(\"}");
}
