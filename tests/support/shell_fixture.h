// The real dispatcher with every registered command over a data folder of its own
// (QUILL_MAT_DATA_DIR), with an asset scope to watch the grants, for command tests.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/asset_scope.h"
#include "shell/commands.h"
#include "shell/engine_control.h"
#include "tests/support/call_recorder.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

struct ShellFixture {
    TempDir data;
    ScopedEnv env{"QUILL_MAT_DATA_DIR", data.path().c_str()};
    ScopedEnv no_config{"QUILL_MAT_CONFIG", nullptr};
    quillmat::shell::ShellState state;
    std::optional<quillmat::shell::Dispatcher> dispatcher;

    ShellFixture() {
        state.asset_scope = std::make_shared<quillmat::config::AssetScope>();
        state.config_path.path = data.path() / "quill_mat.toml";
        quillmat::shell::CommandTable table;
        quillmat::shell::register_commands(table);
        dispatcher.emplace(std::move(table), state);
    }
    // An engine left running would outlive the data folder.
    ~ShellFixture() {
        dispatcher.reset();
        quillmat::shell::stop_engine(state.engine);
    }

    // (true, JSON text) or (false, error text).
    std::pair<bool, std::string> run(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        CallRecorder recorder;
        auto call = recorder.call(command, std::move(args));
        EXPECT_TRUE(dispatcher->dispatch_command(call)) << command;
        return recorder.wait();
    }

    // The reply's JSON value; a failure is reported and gives null.
    nlohmann::json ok(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        auto [ok, payload] = run(command, std::move(args));
        EXPECT_TRUE(ok) << command << ": " << payload;
        return ok ? nlohmann::json::parse(payload) : nlohmann::json();
    }

    // The error text; a success is reported.
    std::string fails(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        auto [ok, payload] = run(command, std::move(args));
        EXPECT_FALSE(ok) << command << " answered " << payload;
        return ok ? std::string() : payload;
    }

    std::filesystem::path task(const std::string& name) const { return data.path() / "tasks" / name; }
};

}  // namespace testsupport
