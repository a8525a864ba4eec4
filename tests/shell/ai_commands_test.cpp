/*
 * Runs the AI commands through the real dispatcher, with settings and tasks in a temporary data
 * folder and a fake chat server in place of the service. Shell sends a command and waits for its
 * answer, a success flag with either JSON text or a plain error message. Settings have to be saved
 * before a command can reach the fake server, as they carry its address. Script generation is
 * driven by a table of cases: a GenCase sets up the files and the reply, and states the outcome
 * and, in some cases, the messages the server should have received.
 */
#include "shell/ai_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/script/script.h"
#include "core/tasks/task_texts.h"
#include "core/tasks/tasks.h"
#include "shell/ai_settings.h"
#include "shell/commands.h"
#include "shell/llm.h"
#include "tests/support/call_recorder.h"
#include "tests/support/fake_http.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace quillmat::shell;
using nlohmann::json;
using quillmat::ai_settings::AiSettings;
using testsupport::FakeHttpServer;
using testsupport::read_file;
using testsupport::write_file;
using ::testing::HasSubstr;

namespace {

// The real dispatcher with every registered command, over a data folder of its own.
struct Shell {
    // The folder comes first, then the variable that names it, then the state and dispatcher, so
    // the variable is already set when those two are built. Teardown runs in reverse.
    testsupport::TempDir data;
    testsupport::ScopedEnv env{"QUILL_MAT_DATA_DIR", data.path().c_str()};
    ShellState state;
    std::optional<Dispatcher> dispatcher;

    // The dispatcher takes a finished table, so it cannot be built until register_commands has
    // filled one; hence the optional.
    Shell() {
        CommandTable table;
        register_commands(table);
        dispatcher.emplace(std::move(table), state);
    }

    std::pair<bool, std::string> run(const std::string& command, json args = json::object()) {
        testsupport::CallRecorder recorder;
        auto call = recorder.call(command, std::move(args));
        EXPECT_TRUE(dispatcher->dispatch_command(call)) << command;
        return recorder.wait();
    }

    // Writes the settings directly, not through the save command. A failed ASSERT_TRUE leaves only
    // this function, so the calling test goes on.
    void save(const AiSettings& s) { ASSERT_TRUE(quillmat::ai_settings::save_ai_settings(data.path(), s)); }
};

// A chat service that answers every request with `content` in the OpenAI shape.
FakeHttpServer chat_server(std::string content, int status = 200) {
    // The handler runs after this function has returned, so it owns its copy of content. A status
    // other than 200 replaces the reply with an error body.
    return FakeHttpServer([content = std::move(content), status](FakeHttpServer&, const httplib::Request&,
                                                                 httplib::Response& res) {
        res.status = status;
        json reply = {{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})}};
        res.set_content(status == 200 ? reply.dump() : R"({"error":"boom"})", "application/json");
    });
}

AiSettings settings_for(const FakeHttpServer& server, std::string key = "sk-t", std::string model = "m") {
    return AiSettings{server.url(), std::move(key), std::move(model), "openai"};
}

struct SentMessages {
    std::string system;
    std::string user;
    std::string model;
};

SentMessages sent(const testsupport::RecordedRequest& r) {
    const auto body = json::parse(r.body);
    return {body["messages"][0]["content"], body["messages"][1]["content"], body["model"]};
}

std::string invalid(std::string_view key, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
           std::string(reason);
}

constexpr const char* DEFAULTS_JSON =
    R"({"api_base":"https://api.openai.com/v1","api_key":"","model":"gpt-4o-mini","api_protocol":"openai"})";

}  // namespace

TEST(AiSettingsCommands, GetWithoutFileAnswersDefaultsInFieldOrder) {
    Shell shell;
    // Compared as text because the field order counts: nlohmann::json sorts its keys, which would
    // put api_protocol before model, while the answer has model first.
    EXPECT_EQ(shell.run("get_ai_settings"), std::pair(true, std::string(DEFAULTS_JSON)));
}

TEST(AiSettingsCommands, SaveThenGetRoundTripsIncludingTheKey) {
    Shell shell;
    // The key has a leading space, quotes and a newline, which must come back unchanged. The
    // unknown field must be dropped without an error, and the order of the answer does not follow
    // the input.
    const json s = {{"api_protocol", "anthropic"}, {"model", "claude"}, {"api_key", " sk-\"x\"\n"},
                    {"api_base", "http://h/"}, {"unknown", 5}};
    EXPECT_EQ(shell.run("save_ai_settings_cmd", {{"s", s}}), std::pair(true, std::string("null")));
    EXPECT_EQ(shell.run("get_ai_settings"),
              std::pair(true, std::string(R"({"api_base":"http://h/","api_key":" sk-\"x\"\n","model":"claude",)"
                                          R"("api_protocol":"anthropic"})")));
}

TEST(AiSettingsCommands, SaveWithOnlyTheKeyStoresDefaultsForTheRest) {
    Shell shell;
    ASSERT_EQ(shell.run("save_ai_settings_cmd", {{"s", {{"api_key", "sk-1"}}}}), std::pair(true, std::string("null")));
    auto expected = AiSettings::defaults();
    expected.api_key = "sk-1";
    EXPECT_EQ(quillmat::ai_settings::load_ai_settings(shell.data.path()), expected);
}

TEST(AiSettingsCommands, UndecodableArgumentsWriteNothing) {
    Shell shell;
    const std::string cmd = "save_ai_settings_cmd";
    struct Case {
        json args;
        std::string error;
    };
    // The array holds as many strings as the struct has fields, yet a sequence is still refused.
    // In the case with a null api_key the model is fine, but one bad field must stop the whole
    // write.
    const std::vector<Case> cases = {
        {json::object(), invalid("s", cmd, "command save_ai_settings_cmd missing required key s")},
        {{{"s", "x"}}, invalid("s", cmd, "invalid type: string \"x\", expected struct AiSettings")},
        {{{"s", nullptr}}, invalid("s", cmd, "invalid type: null, expected struct AiSettings")},
        {{{"s", json::array({"a", "b", "c", "d"})}}, invalid("s", cmd, "invalid type: sequence, expected struct AiSettings")},
        {{{"s", {{"model", 5}}}}, invalid("s", cmd, "invalid type: integer `5`, expected a string")},
        {{{"s", {{"api_key", nullptr}, {"model", "m"}}}}, invalid("s", cmd, "invalid type: null, expected a string")},
        {{{"s", {{"api_protocol", true}}}}, invalid("s", cmd, "invalid type: boolean `true`, expected a string")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell.run(cmd, c.args), std::pair(false, c.error)) << c.args.dump();
        EXPECT_FALSE(fs::exists(shell.data / "ai_settings.toml")) << c.args.dump();
    }
}

TEST(AiSettingsCommands, SaveReportsTheWholeErrorChain) {
    Shell shell;
    // The data folder's parent is a plain file, so the folder cannot be created.
    testsupport::ScopedEnv env("QUILL_MAT_DATA_DIR", (shell.data / "file" / "data").c_str());
    write_file(shell.data / "file", "x");
    EXPECT_EQ(shell.run("save_ai_settings_cmd", {{"s", {{"api_key", "sk-secret"}}}}),
              std::pair(false, "Failed to create data directory: " + (shell.data / "file" / "data").string() +
                                   ": Not a directory"));
}

TEST(AiConnection, MissingOrBlankKeyIsTheChatClientsMessage) {
    for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>(" \t ")}) {
        Shell shell;
        auto server = chat_server("pong");
        if (key) shell.save(settings_for(server, *key));
        EXPECT_EQ(shell.run("test_ai_connection"), std::pair(false, std::string("未配置 API Key(设置 → AI)")));
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST(AiConnection, SendsTheEchoRequestAndAnswersTheReply) {
    Shell shell;
    auto server = chat_server("  pong\n");
    // The padded model arrives as m and the padded reply comes back as pong; the quotes in the
    // answer are there because it is JSON text.
    shell.save(settings_for(server, " sk-t ", " m "));
    EXPECT_EQ(shell.run("test_ai_connection"), std::pair(true, std::string(R"("pong")")));
    ASSERT_EQ(server.requests().size(), 1u);
    const auto m = sent(server.requests()[0]);
    EXPECT_EQ(m.system, "你是回声服务器");
    EXPECT_EQ(m.user, "ping");
    EXPECT_EQ(m.model, "m");
}

TEST(AiConnection, ChatFailureIsTheChatClientsMessage) {
    Shell shell;
    auto server = chat_server("", 500);
    shell.save(settings_for(server));
    // Calls the chat client with the same settings to get the expected text, so the wording is not
    // fixed here and only has to be passed on unchanged.
    const auto direct = quillmat::llm::chat({settings_for(server), "s", "u", 5, {}});
    ASSERT_FALSE(direct);
    EXPECT_EQ(shell.run("test_ai_connection"), std::pair(false, direct.error().message()));
}

namespace {

const std::string VALID = "function on_file(f) return nil end";

// Takes the expected error from compile_script itself, then wraps it as the command does, with the
// whole reply at the end. It runs while the cases are being built, not inside a test.
std::string rejected(const std::string& reply) {
    const auto checked = quillmat::script::compile_script(reply);
    EXPECT_FALSE(checked) << reply;
    return "生成内容未通过校验: " + (checked ? std::string() : checked.error().chain()) + "\n---生成内容---\n" + reply;
}

// The defaults describe a setup that would succeed, so a case names only what differs. The cases
// use designated initializers, which C++ wants in declaration order, so moving a field means
// reordering them there too.
struct GenCase {
    std::string name{};
    std::optional<std::string> key = "sk-t";  // nullopt: no settings file at all
    std::string model = "m";
    std::string task = "相册";
    bool make_task = true;
    std::optional<std::string> guide = "GUIDE";   // nullopt: AI_PROMPT.md removed
    std::optional<std::string> script = "SCRIPT";  // nullopt: script.lua removed
    std::string request = "  转成 webp\n";
    std::string reply = VALID;
    // Outcome: the reply text, or the error.
    bool ok = false;
    std::string expected{};
    // What the service must have received; nullopt: no request at all.
    std::optional<SentMessages> messages{};
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GenCase.
void PrintTo(const GenCase& c, std::ostream* os) { *os << c.name; }

const std::string SUFFIX = "\n\n额外要求：只输出 Lua 代码本身，不要 markdown 围栏，不要解释文字。";

std::vector<GenCase> generation_cases() {
    std::vector<GenCase> cases;
    auto add = [&](GenCase c) { cases.push_back(std::move(c)); };
    add({.name = "GuideScriptAndRequestReachTheService",
         .ok = true,
         .expected = VALID,
         .messages = SentMessages{"GUIDE" + SUFFIX, "【当前脚本】\nSCRIPT\n\n【需求】\n  转成 webp\n", "m"}});
    add({.name = "FencedReplyPassesWithoutItsFence",
         .reply = "```lua\n" + VALID + "\n```",
         .ok = true,
         .expected = VALID});
    // Both the key and the task are missing here; getting the message about the key shows which
    // check comes first.
    add({.name = "NoSettingsFileAsksForTheKeyBeforeReadingTheTask",
         .key = std::nullopt,
         .task = "nope",
         .make_task = false,
         .expected = "请先在设置中配置 API 密钥"});
    add({.name = "BlankKeyCountsAsEmpty", .key = " \t\n ", .expected = "请先在设置中配置 API 密钥"});
    // A blank key is caught with a message of the command's own, but a blank model gets the chat
    // client's message.
    add({.name = "BlankModelIsTheChatClientsMessage", .model = "  ", .expected = "未配置模型名(设置 → AI)"});
    add({.name = "InvalidName", .task = "a/b", .make_task = false,
         .expected = R"(任务名含非法字符 "/": a/b)"});
    add({.name = "NoTaskFolder", .task = "nope", .make_task = false, .expected = "任务不存在: nope"});
    add({.name = "MissingGuideFallsBackToTheBuiltInOne",
         .guide = std::nullopt,
         .ok = true,
         .expected = VALID,
         .messages = SentMessages{std::string(quillmat::tasks::AI_PROMPT_ZH) + SUFFIX,
                                  "【当前脚本】\nSCRIPT\n\n【需求】\n  转成 webp\n", "m"}});
    add({.name = "UnreadableScriptIsSentAsEmpty",
         .script = std::nullopt,
         .request = "r",
         .ok = true,
         .expected = VALID,
         .messages = SentMessages{"GUIDE" + SUFFIX, "【当前脚本】\n\n\n【需求】\nr", "m"}});
    add({.name = "ExplanationIsRejectedWithTheWholeReply",
         .reply = "Sure! Here is a script that converts images.",
         .expected = rejected("Sure! Here is a script that converts images.")});
    // A local function is not visible as a global, so the script does not define the on_file that
    // the check looks for.
    add({.name = "ScriptWithoutOnFileIsRejected",
         .reply = "local function on_file(f) return nil end",
         .expected = rejected("local function on_file(f) return nil end")});
    add({.name = "EmptyFencedBlockIsRejected", .reply = "```lua\n```", .expected = rejected("")});
    // The check of a reply ends at the script deadline, so the command answers.
    const std::string bomb = "string.find(string.rep('a', 100000), '.-.-.-.-b')\nfunction on_file(f) end";
    // There is no b in the 100000 letters, so the four lazy repeats try a vast number of splits.
    // The search sits at the top level of the script, so it runs as soon as the check executes the
    // reply. The timeout text is given directly, as rejected() would spend the deadline once more.
    add({.name = "PatternBombIsRejectedAtTheDeadline",
         .reply = bomb,
         .expected = "生成内容未通过校验: " + std::string(quillmat::script::TIMEOUT_MESSAGE) + "\n---生成内容---\n" + bomb});
    return cases;
}

class Generation : public ::testing::TestWithParam<GenCase> {};

}  // namespace

TEST_P(Generation, Works) {
    const auto& c = GetParam();
    Shell shell;
    auto server = chat_server(c.reply);
    if (c.key) shell.save(settings_for(server, *c.key, c.model));
    if (c.make_task) {
        const auto dir = quillmat::tasks::create_task_dir(shell.data.path(), c.task, "/in", "/out");
        ASSERT_TRUE(dir);
        if (c.guide) write_file(*dir / "AI_PROMPT.md", *c.guide);
        else fs::remove(*dir / "AI_PROMPT.md");
        if (c.script) write_file(*dir / "script.lua", *c.script);
        else fs::remove(*dir / "script.lua");
    }

    const auto [ok, payload] = shell.run("ai_generate_script", {{"name", c.task}, {"request", c.request}});
    EXPECT_EQ(ok, c.ok) << payload;
    // A success carries the script as a JSON string and has to be decoded; an error is plain text
    // and is compared as it is.
    EXPECT_EQ(ok ? json::parse(payload).get<std::string>() : payload, c.expected);

    const auto requests = server.requests();
    // A failed check of the reply means the service was asked; the other errors in the table come
    // before that, so no request may arrive.
    const bool reaches_service = c.ok || c.expected.starts_with("生成内容未通过校验");
    EXPECT_EQ(requests.size(), reaches_service ? 1u : 0u);
    // Cases without messages skip the text comparison; their requests were still counted above.
    if (c.messages && !requests.empty()) {
        const auto m = sent(requests[0]);
        EXPECT_EQ(m.system, c.messages->system);
        EXPECT_EQ(m.user, c.messages->user);
        EXPECT_EQ(m.model, c.messages->model);
    }
}

// The case names become test names, so they have to be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(AiCommands, Generation, ::testing::ValuesIn(generation_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(AiGeneration, ChatFailureIsTheChatClientsMessage) {
    Shell shell;
    auto server = chat_server("", 500);
    shell.save(settings_for(server));
    // Without the task the command would stop at the missing folder and never reach the failing
    // server.
    ASSERT_TRUE(quillmat::tasks::create_task_dir(shell.data.path(), "t", "/in", "/out"));
    const auto direct = quillmat::llm::chat({settings_for(server), "s", "u", 5, {}});
    ASSERT_FALSE(direct);
    EXPECT_EQ(shell.run("ai_generate_script", {{"name", "t"}, {"request", "x"}}),
              std::pair(false, direct.error().message()));
}

TEST(AiGeneration, ArgumentErrorsComeFromTheDispatcher) {
    Shell shell;
    const std::string cmd = "ai_generate_script";
    struct Case {
        json args;
        std::string error;
    };
    // No settings are saved here, yet the argument errors must come out, so decoding has to happen
    // before the check for a key.
    for (const auto& c : std::vector<Case>{
             {{{"request", "x"}}, invalid("name", cmd, "command ai_generate_script missing required key name")},
             {{{"name", "t"}}, invalid("request", cmd, "command ai_generate_script missing required key request")},
             {{{"name", 5}, {"request", "x"}}, invalid("name", cmd, "invalid type: integer `5`, expected a string")},
             {{{"name", "t"}, {"request", nullptr}}, invalid("request", cmd, "invalid type: null, expected a string")},
         }) {
        EXPECT_EQ(shell.run(cmd, c.args), std::pair(false, c.error)) << c.args.dump();
    }
}
