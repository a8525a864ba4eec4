/*
 * Connects the pages' AI commands to the settings file and the chat client. Each command handler
 * reads its arguments, calls the function that does the work and answers through the call's reply,
 * with errors sent as their full chain. The settings are loaded from disk for each command that
 * needs them, so a saved change applies to the next request. Generated text goes through the
 * script compiler before it is returned.
 */
#include "shell/ai_commands.h"

#include <fmt/format.h>

#include "core/base/data_dir.h"
#include "core/script/script.h"
#include "core/base/utf8.h"
#include "shell/ai_settings.h"
#include "shell/llm.h"
#include "shell/task_lookup.h"

namespace quillmat::shell {

namespace fs = std::filesystem;
using ai_settings::AiSettings;
using nlohmann::json;

namespace {

constexpr std::string_view SYSTEM_TEMPLATE =
    "{}\n\n额外要求：只输出 Lua 代码本身，不要 markdown 围栏，不要解释文字。";
constexpr std::string_view USER_TEMPLATE = "【当前脚本】\n{}\n\n【需求】\n{}";
constexpr std::string_view REJECTED_TEMPLATE = "生成内容未通过校验: {}\n---生成内容---\n{}";

// Members are read like the file's keys: absent ones keep their default, unknown ones are ignored.
Result<AiSettings> decode_settings(const IpcCall& call) {
    auto object = arg_object(call, "s", "struct AiSettings");
    if (!object) return std::move(object).error();
    // Starts from the defaults, not from the stored file: a member the page leaves out is saved
    // with its default value, so a page that wants to keep a stored value has to send it.
    auto settings = AiSettings::defaults();
    for (const auto& [key, field] : {std::pair<std::string_view, std::string*>{"api_base", &settings.api_base},
                                     {"api_key", &settings.api_key},
                                     {"model", &settings.model},
                                     {"api_protocol", &settings.api_protocol}}) {
        const auto it = object->find(key);
        if (it == object->end()) continue;
        // One member of the wrong type rejects the whole call, and nothing is saved.
        if (!it->is_string()) return wrong_type(call, "s", *it, "a string");
        *field = it->get<std::string>();
    }
    return settings;
}

void get_ai_settings_cmd(IpcCall& call, ShellState&) {
    call.reply.resolve_ordered(ai_settings::to_json(ai_settings::load_ai_settings(data_dir())));
}

void save_ai_settings_cmd(IpcCall& call, ShellState&) {
    auto settings = decode_settings(call);
    if (!settings) return call.reply.reject(settings.error().chain());
    auto saved = ai_settings::save_ai_settings(data_dir(), *settings);
    if (!saved) return call.reply.reject(saved.error().chain());
    // Success carries no data, so the page receives null.
    call.reply.resolve(nullptr);
}

void test_ai_connection_cmd(IpcCall& call, ShellState& state) {
    // The token comes from the shutdown source in the shared state, so a stop requested there
    // reaches the chat exchange.
    reply_text(call, test_ai_connection(data_dir(), state.shutdown.get_token()));
}

void ai_generate_script_cmd(IpcCall& call, ShellState& state) {
    auto name = arg_text(call, "name");
    if (!name) return call.reply.reject(name.error().chain());
    auto request = arg_text(call, "request");
    if (!request) return call.reply.reject(request.error().chain());
    reply_text(call, ai_generate_script(data_dir(), *name, *request, state.shutdown.get_token()));
}

}  // namespace

Result<std::string> test_ai_connection(const fs::path& data_dir, std::stop_token cancel) {
    llm::ChatRequest request{ai_settings::load_ai_settings(data_dir), "你是回声服务器", "ping", 10, std::move(cancel)};
    return llm::chat(std::move(request));
}

Result<std::string> ai_generate_script(const fs::path& data_dir, std::string_view name,
                                       std::string_view request, std::stop_token cancel) {
    auto settings = ai_settings::load_ai_settings(data_dir);
    // Checked on the trimmed key, so one made of blanks counts as missing, and the user is told
    // before any file is read or request sent.
    if (utf8::trim(settings.api_key).empty()) return Error("请先在设置中配置 API 密钥");

    auto guide = read_ai_prompt(data_dir, name);
    if (!guide) return std::move(guide).error();
    // A script that cannot be read is no failure, unlike the guide: the prompt then shows an empty
    // current script.
    auto current = read_task_script(data_dir, name);

    llm::ChatRequest chat_request{
        std::move(settings),
        fmt::format(fmt::runtime(SYSTEM_TEMPLATE), *guide),
        fmt::format(fmt::runtime(USER_TEMPLATE), current ? *current : std::string(), request),
        60,
        std::move(cancel),
    };
    auto reply = llm::chat(std::move(chat_request));
    if (!reply) return std::move(reply).error();

    // The error includes the rejected text, so the user can see what the model wrote and not just
    // why it failed.
    if (auto checked = script::compile_script(*reply); !checked) {
        return Error(fmt::format(fmt::runtime(REJECTED_TEMPLATE), checked.error().chain(), *reply));
    }
    return reply;
}

void register_ai_commands(CommandTable& table) {
    // The settings commands touch only a small local file, so they can run in place.
    table.add("get_ai_settings", RunOn::in_place, get_ai_settings_cmd);
    table.add("save_ai_settings_cmd", RunOn::in_place, save_ai_settings_cmd);
    table.add("test_ai_connection", RunOn::blocking, test_ai_connection_cmd);
    table.add("ai_generate_script", RunOn::blocking, ai_generate_script_cmd);
}

}  // namespace quillmat::shell
