// One command call from a page: its name, JSON arguments, the calling window and the channel
// through which exactly one reply goes back. A reply may be sent from any thread; the shell
// delivers it to the page on the main thread. A call dropped without a reply is answered with
// an error, so a page never waits forever.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace quillmat::platform {

class Reply {
public:
    // ok: payload is JSON text; otherwise payload is the error text.
    using Sender = std::function<void(bool ok, std::string payload)>;

    Reply() = default;
    explicit Reply(Sender send) : state_(std::make_shared<State>(std::move(send))) {}

    // Text that is not valid UTF-8 (a file name, a script's message) is sent with U+FFFD in
    // place of the bad bytes: a reply must never fail to serialise.
    void resolve(const nlohmann::json& value) const {
        send(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    // For records whose members must reach the page in their declared order.
    void resolve_ordered(const nlohmann::ordered_json& value) const {
        send(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    // A reply already written as JSON text (valid UTF-8), handed on without another copy.
    void resolve_json_text(std::string json_text) const { send(true, std::move(json_text)); }
    void reject(std::string text) const { send(false, std::move(text)); }

private:
    struct State {
        explicit State(Sender s) : send(std::move(s)) {}
        ~State() {
            if (!sent.exchange(true) && send) send(false, "the command ended without a reply");
        }
        Sender send;
        std::atomic<bool> sent{false};
    };
    void send(bool ok, std::string payload) const {
        if (state_ && !state_->sent.exchange(true) && state_->send) state_->send(ok, std::move(payload));
    }
    std::shared_ptr<State> state_;
};

struct IpcCall {
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    bool bytes_payload = false;  // the page sent raw bytes instead of an argument object
    std::string window_label;
    Reply reply;
};

}  // namespace quillmat::platform
