// Builds command calls for dispatcher tests and records their one reply, from whatever thread
// sends it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/desktop/ipc_call.h"

namespace testsupport {

struct CallRecorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::pair<bool, std::string>> reply;
    std::thread::id reply_thread;  // the thread that sent the reply

    quillmat::platform::IpcCall call(std::string command, nlohmann::json args) {
        quillmat::platform::IpcCall c;
        c.command = std::move(command);
        c.args = std::move(args);
        c.window_label = "main";
        c.reply = quillmat::platform::Reply([this](bool ok, std::string payload) {
            std::lock_guard lock(mutex);
            reply = {ok, std::move(payload)};
            reply_thread = std::this_thread::get_id();
            cv.notify_all();
        });
        return c;
    }

    bool replied() {
        std::lock_guard lock(mutex);
        return reply.has_value();
    }

    // (true, JSON text) or (false, error text).
    std::pair<bool, std::string> wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, limit, [&] { return reply.has_value(); });
        return reply.value_or(std::pair(false, std::string("no reply")));
    }
};

}  // namespace testsupport
