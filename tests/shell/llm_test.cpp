/*
 * Runs chat() against a local fake HTTP server and compares what comes back with a table of cases.
 * A row holds both sides of one exchange: the settings for chat() and the answer the server plays,
 * then the expected reply or error, the number of requests and sometimes the request itself. Two
 * plain tables cover joining endpoints and stripping code fences, and a last test stops an
 * exchange that hangs.
 */
#include "shell/llm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "shell/llm_kit.h"
#include "tests/support/fake_http.h"

namespace {

using quillmat::llm::ChatRequest;
using testsupport::FakeHttpServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* KEY = "sk-test-123";

enum class Answer { Reply, StallBeforeHead, StallInBody, RedirectElsewhere };

// Empty headers, absent or body check nothing, but request_line is compared whenever a row sets a
// request, so such a row must give it.
struct ExpectedRequest {
    std::string request_line{};
    std::vector<std::pair<std::string, std::string>> headers{};  // name and exact value
    std::vector<std::string> absent{};
    std::string body{};
};

// The defaults describe an OpenAI exchange that ends in an error, so a row names only what differs
// and a success must set ok. Designated initialisers have to follow declaration order: moving a
// field here breaks the rows that then name it out of turn.
struct ChatCase {
    std::string name{};
    // Settings: "{server}" in the base stands for the fake server, "{localhost}" for it by that
    // name, "{closed}" for a dead port.
    std::string base = "{server}";
    std::string key = std::string("  ") + KEY + "\t";
    std::string model = " gpt-test ";
    std::string protocol = "openai";
    std::string system_text = "你是\"助手\"";
    std::string user_text = "ping";
    std::uint64_t timeout_secs = 5;
    // The fake server's answer.
    Answer answer = Answer::Reply;
    int status = 200;
    std::string content_type = "application/json";
    std::string body{};
    // What must come back: the reply text, or the error message (exactly or its beginning).
    bool ok = false;
    std::string expected{};
    bool prefix_only = false;
    // An exact count: 0 shows that nothing reached the server, and 1 that a redirect did not lead
    // to a second request.
    std::size_t requests_seen = 1;
    std::optional<ExpectedRequest> request{};
};

void PrintTo(const ChatCase& c, std::ostream* os) { *os << c.name; }

// The argument is spliced in as JSON, not escaped: a string brings its own quotes, and null gives
// a null content.
std::string openai_reply(const std::string& content_json) {
    return R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":)" + content_json +
           "}}]}";
}

const std::string NOT_JSON_HEAD = "AI 响应非 JSON(HTTP ";
const std::string NOT_JSON_TAIL = "),请检查 API 地址与协议设置;响应开头:";

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::vector<ChatCase> chat_cases() {
    std::vector<ChatCase> cases;
    auto add = [&](ChatCase c) { cases.push_back(std::move(c)); };

    // The body is compared byte for byte, so it fixes the order of the keys, here alphabetical,
    // and the escaping of the quotes in the system text. The base has no path, which is why /v1
    // appears in the request line.
    add({.name = "OpenAiRequestAndTrimmedReply",
         .body = openai_reply(R"("  hello there \n")"),
         .ok = true,
         .expected = "hello there",
         .request = ExpectedRequest{
             .request_line = "POST /v1/chat/completions HTTP/1.1",
             .headers = {{"Authorization", std::string("Bearer ") + KEY},
                         {"Accept", "application/json"},
                         {"Content-Type", "application/json"},
                         {"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)"}},
             .absent = {"x-api-key", "anthropic-version", "Expect"},
             .body = R"({"messages":[{"content":"你是\"助手\"","role":"system"},)"
                     R"({"content":"ping","role":"user"}],"model":"gpt-test"})"}});
    // The tool_use block and the block whose text is the number 7 add nothing, and a and b join
    // without a separator. The base already ends in /v1/, so no second v1 is added.
    add({.name = "AnthropicRequestAndJoinedTextBlocks",
         .base = "{server}/v1/",
         .model = "claude-test",
         .protocol = "anthropic",
         .body = R"({"content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t","input":{}},)"
                 R"({"type":"text","text":"b"},{"type":"text","text":7}]})",
         .ok = true,
         .expected = "ab",
         .request = ExpectedRequest{
             .request_line = "POST /v1/messages HTTP/1.1",
             .headers = {{"x-api-key", KEY},
                         {"anthropic-version", "2023-06-01"},
                         {"Accept", "application/json"},
                         {"Content-Type", "application/json"},
                         {"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)"}},
             .absent = {"Authorization", "Expect"},
             .body = R"({"max_tokens":2000,"messages":[{"content":"ping","role":"user"}],)"
                     R"("model":"claude-test","system":"你是\"助手\""})"}});
    // The protocol name is matched with its case, so this spelling takes the OpenAI path and sends
    // no x-api-key. A base that already has a path, here /api/, gets no /v1.
    add({.name = "CapitalisedAnthropicSpeaksOpenAi",
         .base = "{server}/api/",
         .protocol = "Anthropic",
         .body = openai_reply(R"("ok")"),
         .ok = true,
         .expected = "ok",
         .request = ExpectedRequest{.request_line = "POST /api/chat/completions HTTP/1.1",
                                    .absent = {"x-api-key"}}});
    add({.name = "FencedReplyLosesItsFence",
         .body = openai_reply(R"("```lua\nfunction on_file(f) return nil end\n```\n")"),
         .ok = true,
         .expected = "function on_file(f) return nil end"});
    add({.name = "JsonSurroundedByWhiteSpaceIsAccepted",
         .body = " \n\t" + openai_reply(R"("x")") + "\r\n ",
         .ok = true,
         .expected = "x"});
    add({.name = "HttpErrorWithMessage",
         .status = 401,
         .body = R"({"error":{"message":"Incorrect API key","type":"auth"}})",
         .expected = "AI 服务错误 HTTP 401 Unauthorized Incorrect API key"});
    add({.name = "HttpErrorWithoutMessageHasNoTrailingSpace",
         .status = 429,
         .body = "{}",
         .expected = "AI 服务错误 HTTP 429 Too Many Requests"});
    add({.name = "HttpErrorWithUnregisteredStatus",
         .status = 599,
         .body = R"({"error":{"message":5}})",
         .expected = "AI 服务错误 HTTP 599 <unknown status code>"});
    // The excerpt is cut by characters, not bytes: 6 for the opening tag and 114 of the 130 that
    // follow make 120, though each of those takes three bytes.
    add({.name = "HtmlPageShowsFirst120Characters",
         .status = 502,
         .content_type = "text/html",
         .body = "<html>" + repeat("错", 130),
         .expected = NOT_JSON_HEAD + "502 Bad Gateway" + NOT_JSON_TAIL + "<html>" + repeat("错", 114)});
    add({.name = "EmptyBodyIsNotJson",
         .body = "",
         .expected = NOT_JSON_HEAD + "200 OK" + NOT_JSON_TAIL});
    add({.name = "TextAfterJsonIsNotJson",
         .body = openai_reply(R"("x")") + " trailing",
         .expected = NOT_JSON_HEAD + "200 OK" + NOT_JSON_TAIL + openai_reply(R"("x")") + " trailing"});
    add({.name = "ByteOrderMarkIsNotJsonWhiteSpace",
         .body = "\xEF\xBB\xBF{}",
         .expected = NOT_JSON_HEAD + "200 OK" + NOT_JSON_TAIL + "\xEF\xBB\xBF{}"});
    // The first two bytes begin a three-byte character that is never completed, and together they
    // give one replacement character; the lone last byte gives another. The text between them
    // stays.
    add({.name = "TruncatedCharacterBecomesOneReplacement",
         .status = 500,
         .body = "\xE4\xB8<x\xFF",
         .expected = NOT_JSON_HEAD + "500 Internal Server Error" + NOT_JSON_TAIL + "\xEF\xBF\xBD<x\xEF\xBF\xBD"});
    // Services that echo the key: whole in a JSON error, rebuilt from JSON escapes, in an HTML page
    // cut off in the middle of the key, and in a reply.
    add({.name = "KeyEchoedInJsonErrorIsHidden",
         .status = 401,
         .body = std::string(R"({"error":{"message":"Incorrect API key provided: Bearer )") + KEY + R"("}})",
         .expected = "AI 服务错误 HTTP 401 Unauthorized Incorrect API key provided: Bearer ***"});
    add({.name = "KeyEchoedThroughJsonEscapesIsHidden",
         .protocol = "anthropic",
         .status = 401,
         .body = R"({"error":{"message":"invalid x-api-key sk-test-123"}})",
         .expected = "AI 服务错误 HTTP 401 Unauthorized invalid x-api-key ***"});
    // The key has to be hidden before the excerpt is cut: 115 filler characters, 3 stars and 2
    // more characters make 120. Cutting first would leave the first 5 characters of the key, which
    // no longer match the whole key and would be shown.
    add({.name = "KeyEchoedAcrossTheExcerptEndIsHidden",
         .status = 403,
         .body = repeat("x", 115) + KEY + "</html>",
         .expected = NOT_JSON_HEAD + "403 Forbidden" + NOT_JSON_TAIL + repeat("x", 115) + "***</"});
    add({.name = "KeyEchoedInReplyIsHidden",
         .protocol = "anthropic",
         .body = std::string(R"({"content":[{"type":"text","text":"key = ')") + KEY + R"('"}]})",
         .ok = true,
         .expected = "key = '***'"});
    add({.name = "NullContentIsBadShape",
         .body = openai_reply("null"),
         .expected = "响应缺少 choices[0].message.content"});
    add({.name = "MissingChoicesIsBadShape",
         .body = R"({"choices":[]})",
         .expected = "响应缺少 choices[0].message.content"});
    add({.name = "BlankContentIsEmpty", .body = openai_reply(R"(" \u3000\n ")"), .expected = "AI 返回空内容"});
    add({.name = "AnthropicWithoutTextBlocksIsEmpty",
         .protocol = "anthropic",
         .body = R"({"content":"not an array"})",
         .expected = "AI 返回空内容"});
    // Both settings are blank after trimming, so the message shows which check comes first.
    add({.name = "MissingKeyComesBeforeMissingModel",
         .key = " \t",
         .model = "",
         .expected = "未配置 API Key(设置 → AI)",
         .requests_seen = 0});
    add({.name = "BlankModel", .model = "  ", .expected = "未配置模型名(设置 → AI)", .requests_seen = 0});
    // The line break sits inside the key, where trimming does not reach it; sent as it is, it
    // would end the Authorization header and start another.
    add({.name = "KeyWithLineBreakCannotAddHeader",
         .key = std::string(KEY) + "\r\nX-Injected: 1",
         .expected = "AI 请求失败:",
         .prefix_only = true,
         .requests_seen = 0});
    add({.name = "ModelWithControlCharacterIsRefused",
         .model = "gpt\x01test",
         .expected = "AI 请求失败:",
         .prefix_only = true,
         .requests_seen = 0});
    add({.name = "OnlyHttpAndHttpsAreSpoken",
         .base = "file:///etc",
         .expected = "AI 请求失败:",
         .prefix_only = true,
         .requests_seen = 0});
    // Plain http carries the key in clear text: only to this machine.
    for (const auto& [name, base, host] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"PlainHttpToARemoteHostIsRefused", "http://192.0.2.7:8080/v1", "192.0.2.7"},
             {"PlainHttpToANamedHostIsRefused", "HTTP://models.example.com", "models.example.com"},
             {"AnAddressWithoutSchemeIsPlainHttp", "models.example.com/v1", "models.example.com"},
             {"LoopbackAsASubdomainIsRemote", "http://127.0.0.1.example.com/v1", "127.0.0.1.example.com"},
             {"LocalhostAsASubdomainIsRemote", "http://localhost.example.com", "localhost.example.com"},
             {"AnotherIpv6HostIsRemote", "http://[::2]:11434", "[::2]"},
         }) {
        add({.name = name,
             .base = base,
             .expected = "AI 请求失败:refused to send the API key over plain http:// to " + host +
                         "(根因: plain http:// is used only for this machine (localhost, 127.0.0.1, ::1); use "
                         "https:// for " + host + ")",
             .requests_seen = 0});
    }
    add({.name = "PlainHttpToLocalhostIsSent",
         .base = "{localhost}",
         .body = openai_reply(R"("local")"),
         .ok = true,
         .expected = "local"});
    add({.name = "ClosedPort", .base = "{closed}", .expected = "AI 请求失败:", .prefix_only = true,
         .requests_seen = 0});
    // A zero limit counts as one second; without any limit the call would wait for the server.
    add({.name = "StallBeforeHeadHitsTimeout",
         .timeout_secs = 0,
         .answer = Answer::StallBeforeHead,
         .expected = "AI 请求失败:",
         .prefix_only = true});
    // The head has arrived by the time the limit strikes, so the error can name the status and
    // speaks of reading the response, not of the request.
    add({.name = "StallInBodyIsReadFailure",
         .timeout_secs = 1,
         .answer = Answer::StallInBody,
         .expected = "AI 响应读取失败(HTTP 200 OK):",
         .prefix_only = true});
    add({.name = "RedirectIsNotFollowed",
         .answer = Answer::RedirectElsewhere,
         .status = 302,
         .expected = NOT_JSON_HEAD + "302 Found" + NOT_JSON_TAIL});
    return cases;
}

class ChatTable : public ::testing::TestWithParam<ChatCase> {};

// Plays the server's side of a row on a thread of the server, while chat() waits in the test. Only
// the Reply branch uses the row's body and content type; the redirect takes just its status from
// the row.
void answer(const ChatCase& c, FakeHttpServer& server, const httplib::Request& req, httplib::Response& res) {
    switch (c.answer) {
        case Answer::Reply:
            res.status = c.status;
            res.set_content(c.body, c.content_type);
            return;
        case Answer::StallBeforeHead:
            server.stall();
            // If chat() ignored its limit it would end up with this valid reply, and the row,
            // which expects an error, would fail.
            res.set_content(openai_reply(R"("too late")"), "application/json");
            return;
        case Answer::StallInBody:
            res.status = 200;
            // The provider runs after answer() has returned, so it captures the server, which
            // outlives the call, and nothing local. The first 11 bytes are written before the
            // stall; the remaining 3 would complete the JSON.
            res.set_chunked_content_provider("application/json", [&server](std::size_t, httplib::DataSink& sink) {
                sink.write("{\"choices\":", 11);
                server.stall();
                sink.write("[]}", 3);
                sink.done();
                return true;
            });
            return;
        case Answer::RedirectElsewhere:
            if (req.path == "/elsewhere") {
                res.set_content(openai_reply(R"("followed")"), "application/json");
            } else {
                res.set_redirect("/elsewhere", c.status);
            }
            return;
    }
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would never end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

TEST_P(ChatTable, Case) {
    const ChatCase& c = GetParam();
    FakeHttpServer server([&c](FakeHttpServer& s, const httplib::Request& req, httplib::Response& res) {
        answer(c, s, req, res);
    });
    std::string base = replace_all(c.base, "{server}", server.url());
    base = replace_all(base, "{closed}", "http://127.0.0.1:" + std::to_string(testsupport::closed_local_port()));
    base = replace_all(base, "{localhost}", replace_all(server.url(), "127.0.0.1", "localhost"));

    ChatRequest request;
    request.settings = {base, c.key, c.model, c.protocol};
    request.system_text = c.system_text;
    request.user_text = c.user_text;
    request.timeout_secs = c.timeout_secs;
    const auto result = quillmat::llm::chat(std::move(request));
    // Lets a handler held in stall() go on. Released any earlier, the late answers could arrive
    // inside the time limit and the timeout rows would no longer test it.
    server.release();

    if (c.ok) {
        ASSERT_TRUE(result.ok()) << result.error().message();
        EXPECT_EQ(*result, c.expected);
        EXPECT_THAT(*result, Not(HasSubstr(KEY)));
    } else {
        ASSERT_FALSE(result.ok()) << *result;
        const std::string& message = result.error().message();
        if (c.prefix_only) {
            EXPECT_THAT(message, StartsWith(c.expected));
        } else {
            EXPECT_EQ(message, c.expected);
        }
        EXPECT_THAT(message, Not(HasSubstr(KEY)));
        // The root cause is already part of the message text, so no separate causes may hang on
        // the error.
        EXPECT_TRUE(result.error().causes().empty());
    }

    const auto seen = server.requests();
    // Stops the test on a wrong count, so that front() below has an element; a row that sets a
    // request must therefore expect at least one.
    ASSERT_EQ(seen.size(), c.requests_seen);
    if (!c.request) return;
    const auto& want = *c.request;
    const auto& got = seen.front();
    EXPECT_EQ(got.method + " " + got.target + " " + got.version, want.request_line);
    for (const auto& [name, value] : want.headers) {
        // Catches a header that is sent twice, which comparing the first value alone would miss.
        EXPECT_EQ(got.headers.count(name), 1u) << name;
        const auto it = got.headers.find(name);
        if (it != got.headers.end()) {
            EXPECT_EQ(it->second, value) << name;
        }
    }
    for (const auto& name : want.absent) {
        EXPECT_EQ(got.headers.count(name), 0u) << name;
    }
    if (!want.body.empty()) {
        EXPECT_EQ(got.body, want.body);
    }
}

INSTANTIATE_TEST_SUITE_P(Chat, ChatTable, ::testing::ValuesIn(chat_cases()),
                         [](const auto& info) { return info.param.name; });

// Trailing slashes are dropped. A base without a path gets /v1, one with a path such as /openai/v2
// is kept, and one that already ends in the endpoint is not extended. That last match is by whole
// segments: xchat/completions is not chat/completions, so the endpoint is added.
TEST(JoinEndpoint, Joins) {
    using quillmat::llm_kit::join_endpoint;
    const struct {
        std::string base, path, url;
    } cases[] = {
        {"https://api.example.com", "chat/completions", "https://api.example.com/v1/chat/completions"},
        {"http://127.0.0.1:8080/", "messages", "http://127.0.0.1:8080/v1/messages"},
        {"https://api.example.com/v1/", "chat/completions", "https://api.example.com/v1/chat/completions"},
        {"https://h.example/openai/v2", "chat/completions", "https://h.example/openai/v2/chat/completions"},
        {"https://h.example/v1/chat/completions//", "chat/completions", "https://h.example/v1/chat/completions"},
        {"https://h.example/v1/xchat/completions", "chat/completions",
         "https://h.example/v1/xchat/completions/chat/completions"},
        {"api.example.com", "messages", "api.example.com/v1/messages"},
        {"https://a.example://b/c", "messages", "https://a.example://b/c/v1/messages"},
        {std::string(quillmat::llm::DEFAULT_API_BASE), "chat/completions",
         "https://api.openai.com/v1/chat/completions"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_endpoint(c.base, c.path), c.url) << c.base;
}

// The opening line may carry one tag of letters and digits, so c++ or two words leave the fence in
// place, and the closing fence needs its own line at the very end. White space around the whole
// and around the contents goes, while inner indentation stays: the fourth row keeps the two spaces
// before b.
TEST(StripCodeFence, OnlyAWholePlainFenceIsRemoved) {
    using quillmat::llm::strip_code_fence;
    const struct {
        std::string in, out;
    } cases[] = {
        {"  plain text \n", "plain text"},
        {"```lua\nreturn 1\n```", "return 1"},
        {"\n```\nreturn 1\n```  \n", "return 1"},
        {"``` Lua5 \r\n  a\n\n  b  \n```", "a\n\n  b"},
        {"```\n```", ""},
        {"```lua\n\n```", ""},
        {"```c++\nx\n```", "```c++\nx\n```"},
        {"```lua script\nx\n```", "```lua script\nx\n```"},
        {"```lua\nx```", "```lua\nx```"},
        {"```lua x```", "```lua x```"},
        {"```lua\nx\n```\nmore", "```lua\nx\n```\nmore"},
        {"text\n```lua\nx\n```", "text\n```lua\nx\n```"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_code_fence(c.in), c.out) << c.in;
}

}  // namespace

// The limits are staggered so that the stop comes first: the stopper polls at most 3000 times 10
// ms, about 30 s, the server stalls for 60 s and chat() allows 120 s. Were the stop ignored, the
// late reply would arrive as a success and fail the test.
TEST(Chat, AStopRequestAbandonsAnExchangeThatHangs) {
    FakeHttpServer server([](FakeHttpServer& s, const httplib::Request&, httplib::Response& res) {
        s.stall(std::chrono::seconds(60));
        res.set_content(openai_reply(R"("too late")"), "application/json");
    });
    std::stop_source stop;
    ChatRequest request;
    request.settings = {server.url(), KEY, "m", "openai"};
    request.system_text = "s";
    request.user_text = "u";
    request.timeout_secs = 120;  // only the stop request can end it before the service answers
    request.cancel = stop.get_token();
    // Declared after the server and the stop source it uses, so its destructor joins the thread
    // before they are destroyed.
    std::jthread stopper([&] {
        // Once the request is in, stop it.
        for (int i = 0; i < 3000 && server.requests().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop.request_stop();
    });
    const auto result = quillmat::llm::chat(std::move(request));
    // Shows that the stop met an exchange under way and not a call that had yet to be sent.
    const bool answered = server.requests().size() == 1;
    server.release();
    EXPECT_TRUE(answered);
    ASSERT_FALSE(result.ok()) << *result;
    EXPECT_THAT(result.error().message(), Not(HasSubstr("too late")));
}
