/*
 * Checks how named commands travel from a call to exactly one answer. Commands are added to a
 * table, the table is moved into a dispatcher, and each dispatched call carries its arguments and
 * a reply callback that a Recorder listens on. Depending on how a command was registered, its body
 * runs on the calling thread or on another one, so tests wait on the Recorder before looking at
 * the result. The decoder tests skip the dispatcher and read arguments straight from a call,
 * checking the exact error texts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/base/logging.h"
#include "shell/commands.h"

using namespace quillmat::shell;
using nlohmann::json;

namespace {

// Records the one reply of a call, from whatever thread sends it.
struct Recorder {
    // Guards reply and thread, which may be written by a worker while the test waits.
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::pair<bool, std::string>> reply;
    std::thread::id thread;

    // The callback keeps a pointer to this Recorder, so the Recorder must stay alive and at the
    // same address until the reply has been sent.
    IpcCall call(std::string command, json args) {
        IpcCall c;
        c.command = std::move(command);
        c.args = std::move(args);
        c.window_label = "main";
        c.reply = quillmat::platform::Reply([this](bool ok, std::string payload) {
            std::lock_guard lock(mutex);
            reply = {ok, std::move(payload)};
            thread = std::this_thread::get_id();
            cv.notify_all();
        });
        return c;
    }
    std::pair<bool, std::string> wait() {
        std::unique_lock lock(mutex);
        // The predicate covers a reply that arrived before the wait began, whose notification
        // nobody heard. The limit turns a lost reply into a failed test instead of a hang.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return reply.has_value(); });
        // After a timeout this gives a failed pair with its own text, so the comparison in the
        // test shows what happened.
        return reply.value_or(std::pair(false, std::string("no reply")));
    }
};

// Builds the expected text around a reason: key lines and command get_logs give "invalid args
// `lines` for command `get_logs`: " followed by the reason.
std::string invalid(std::string_view key, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
           std::string(reason);
}

}  // namespace

TEST(Dispatcher, ArgumentErrorsOfGetLogs) {
    // Declared before the dispatcher and so destroyed after it. Bodies take the state by
    // reference, so it has to outlive whatever the dispatcher still runs.
    ShellState state;
    CommandTable table;
    register_commands(table);
    Dispatcher dispatcher(std::move(table), state);
    struct Case {
        json args;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {{{"lines", -1}}, invalid("lines", "get_logs", "invalid value: integer `-1`, expected usize")},
             {{{"lines", 2.5}}, invalid("lines", "get_logs", "invalid type: floating point `2.5`, expected usize")},
             {{{"lines", "5"}}, invalid("lines", "get_logs", "invalid type: string \"5\", expected usize")},
             {{{"lines", true}}, invalid("lines", "get_logs", "invalid type: boolean `true`, expected usize")},
         }) {
        Recorder r;
        auto call = r.call("get_logs", c.args);
        // True means that the name was found, not that the command succeeded. The bad argument is
        // reported through the reply.
        ASSERT_TRUE(dispatcher.dispatch_command(call));
        EXPECT_EQ(r.wait(), std::pair(false, c.error)) << c.args.dump();
    }
}

TEST(Dispatcher, GetLogsWithoutLinesUsesTheDefault) {
    ShellState state;
    CommandTable table;
    register_commands(table);
    Dispatcher dispatcher(std::move(table), state);
    // A missing key and an explicit null are both accepted, since lines is optional. Only the
    // shape of the answer is checked, because the log contents depend on what ran before.
    for (const json& args : {json::object(), json{{"lines", nullptr}}, json{{"lines", 3}}}) {
        Recorder r;
        auto call = r.call("get_logs", args);
        ASSERT_TRUE(dispatcher.dispatch_command(call));
        const auto [ok, payload] = r.wait();
        EXPECT_TRUE(ok) << payload;
        EXPECT_TRUE(json::parse(payload).is_array()) << payload;
    }
}

TEST(Dispatcher, NamesMatchExactly) {
    ShellState state;
    CommandTable table;
    register_commands(table);
    Dispatcher dispatcher(std::move(table), state);
    // These differ from get_logs by case, a trailing space, camel case or being empty, so neither
    // trimming nor case folding may happen during lookup.
    for (std::string name : {"GET_LOGS", "get_logs ", "getLogs", ""}) {
        Recorder r;
        auto call = r.call(name, json::object());
        EXPECT_FALSE(dispatcher.dispatch_command(call)) << name;
        EXPECT_FALSE(r.reply.has_value()) << "an unmatched call is left to the shell";
    }
}

TEST(Decoders, MissingKeysWrongTypesAndBytes) {
    Recorder r;
    // 5000000000 is above 4294967295, the largest 32-bit unsigned value, so the limit is a proper
    // integer that still does not fit.
    IpcCall call = r.call("set_task_enabled", {{"name", "a"}, {"enabled", "yes"}, {"limit", 5000000000ull}});
    EXPECT_EQ(arg_text(call, "name").value(), "a");
    EXPECT_EQ(arg_bool(call, "enabled").error().message(),
              invalid("enabled", "set_task_enabled", "invalid type: string \"yes\", expected a boolean"));
    EXPECT_EQ(arg_text(call, "source").error().message(),
              invalid("source", "set_task_enabled", "command set_task_enabled missing required key source"));
    EXPECT_EQ(opt_integer32(call, "limit").error().message(),
              invalid("limit", "set_task_enabled", "invalid value: integer `5000000000`, expected u32"));
    // For an optional argument a missing key is a success without a value, while the required form
    // above reports an error.
    EXPECT_EQ(opt_text(call, "task").value(), std::nullopt);
    EXPECT_EQ(arg_number(call, "width").error().message(),
              invalid("width", "set_task_enabled", "command set_task_enabled missing required key width"));

    // The flag alone changes the outcome: name is still in args and was decoded a moment ago, yet
    // it is now refused.
    call.bytes_payload = true;
    EXPECT_EQ(arg_text(call, "name").error().message(),
              invalid("name", "set_task_enabled",
                      "command set_task_enabled expected a value for key name but the IPC call used a "
                      "bytes payload"));
}

TEST(Decoders, NumbersAndObjects) {
    Recorder r;
    IpcCall call = r.call("resize_tray_menu", {{"width", 210}, {"height", 96.5}, {"s", {{"a", 1}}}, {"n", nullptr}});
    // A whole number is accepted where a floating point value is wanted: 210 becomes 210.0.
    EXPECT_EQ(arg_number(call, "width").value(), 210.0);
    EXPECT_EQ(arg_number(call, "height").value(), 96.5);
    EXPECT_EQ(arg_object(call, "s").value(), (json{{"a", 1}}));
    EXPECT_EQ(arg_object(call, "width").error().message(),
              invalid("width", "resize_tray_menu", "invalid type: integer `210`, expected a map"));
    // The same null is an error for the required decoder and an empty value for the optional one
    // below.
    EXPECT_EQ(arg_integer(call, "n").error().message(),
              invalid("n", "resize_tray_menu", "invalid type: null, expected usize"));
    EXPECT_EQ(opt_integer(call, "n").value(), std::nullopt);
}

TEST(Dispatcher, RuntimeBodiesRunOffTheCallingThreadAndMayOverlap) {
    ShellState state;
    CommandTable table;
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
    // The body captures m, cv and running by reference. They are declared before the dispatcher
    // and so are still alive while it is being destroyed.
    table.add("slow", RunOn::runtime, [&](IpcCall& call, ShellState&) {
        std::unique_lock lock(m);
        ++running;
        cv.notify_all();
        // Both calls must be inside at once; otherwise one of them would wait here forever.
        const bool both = cv.wait_for(lock, std::chrono::seconds(10), [&] { return running == 2; });
        // A body that stayed alone until the limit resolves with false, so the payload "true" is
        // what proves the overlap.
        call.reply.resolve(both);
    });
    table.add("here", RunOn::in_place, [&](IpcCall& call, ShellState&) { call.reply.resolve("done"); });
    Dispatcher dispatcher(std::move(table), state);

    Recorder a, b, c;
    auto ca = a.call("slow", json::object());
    auto cb = b.call("slow", json::object());
    auto cc = c.call("here", json::object());
    ASSERT_TRUE(dispatcher.dispatch_command(ca));
    ASSERT_TRUE(dispatcher.dispatch_command(cb));
    ASSERT_TRUE(dispatcher.dispatch_command(cc));
    // Read without waiting on purpose: the body ran on this thread inside dispatch_command, so a
    // reply must already be there.
    ASSERT_TRUE(c.reply.has_value()) << "in-place bodies reply before dispatch returns";
    EXPECT_EQ(c.thread, std::this_thread::get_id());
    EXPECT_EQ(a.wait(), std::pair(true, std::string("true")));
    EXPECT_EQ(b.wait(), std::pair(true, std::string("true")));
    EXPECT_NE(a.thread, std::this_thread::get_id());
}

TEST(Dispatcher, BodyThatNeverRepliesStillAnswersThePage) {
    ShellState state;
    CommandTable table;
    table.add("silent", RunOn::runtime, [](IpcCall&, ShellState&) {});
    Dispatcher dispatcher(std::move(table), state);
    Recorder r;
    auto call = r.call("silent", json::object());
    ASSERT_TRUE(dispatcher.dispatch_command(call));
    // The body returned without touching its reply, and the caller must still get an error, or the
    // page would wait forever.
    EXPECT_EQ(r.wait(), std::pair(false, std::string("the command ended without a reply")));
}

TEST(Dispatcher, ABodyThatThrowsAnswersWithItsTextWhereverItRuns) {
    ShellState state;
    CommandTable table;
    // std::pair deduces const char* for the names, so literals of different lengths give the same
    // pair type, as the braced list requires.
    for (auto [name, where] : {std::pair{"here", RunOn::in_place}, std::pair{"there", RunOn::runtime},
                               std::pair{"slow", RunOn::blocking}}) {
        // An exception that left a worker thread's function would end the whole process, so the
        // dispatcher has to catch it there and turn what() into the error text.
        table.add(name, where, [](IpcCall&, ShellState&) -> void { throw std::runtime_error("kaput"); });
    }
    Dispatcher dispatcher(std::move(table), state);
    for (const char* name : {"here", "there", "slow"}) {
        Recorder r;
        auto call = r.call(name, json::object());
        ASSERT_TRUE(dispatcher.dispatch_command(call));
        EXPECT_EQ(r.wait(), std::pair(false, std::string("kaput"))) << name;
    }
}

TEST(Dispatcher, BodiesWaitingOnBlockingWorkLeaveTheRuntimeFree) {
    ShellState state;
    CommandTable table;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    table.add("wait", RunOn::blocking, [&](IpcCall& call, ShellState&) {
        std::unique_lock lock(m);
        // The limit is longer than the ten seconds a Recorder waits, so these bodies are still
        // blocked when the check on quick is decided.
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        call.reply.resolve(nullptr);
    });
    table.add("quick", RunOn::runtime, [](IpcCall& call, ShellState&) { call.reply.resolve("pong"); });
    // One runtime thread: a waiting body that held it would keep "quick" from ever running.
    Dispatcher dispatcher(std::move(table), state, 1, 4);
    std::vector<std::unique_ptr<Recorder>> waiting;
    for (int i = 0; i < 3; ++i) {
        // A Recorder holds a mutex and cannot be moved, and its callback keeps its address.
        // Allocating each one separately keeps it in place while the vector grows.
        waiting.push_back(std::make_unique<Recorder>());
        auto call = waiting.back()->call("wait", json::object());
        ASSERT_TRUE(dispatcher.dispatch_command(call));
    }
    Recorder quick;
    auto call = quick.call("quick", json::object());
    ASSERT_TRUE(dispatcher.dispatch_command(call));
    // Payloads are JSON text, so the string arrives with its quotes.
    EXPECT_EQ(quick.wait(), std::pair(true, std::string("\"pong\"")));
    {
        std::lock_guard lock(m);
        // The flag is still unset after quick has answered, so none of the waiting bodies was let
        // go to make room for it.
        EXPECT_FALSE(release);
        release = true;
    }
    // All three bodies wait on the same condition, so waking just one would leave the others
    // blocked until their limit.
    cv.notify_all();
    for (auto& r : waiting) EXPECT_EQ(r->wait(), std::pair(true, std::string("null")));
}

TEST(Dispatcher, AStopRequestReachesRunningBodiesAndIdleFollows) {
    ShellState state;
    CommandTable table;
    // The body polls the stop token and gives up after 30 seconds, so a stop request that never
    // arrives gives the answer false and not an endless run.
    table.add("until_stopped", RunOn::blocking, [](IpcCall& call, ShellState& s) {
        const auto token = s.shutdown.get_token();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!token.stop_requested() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        call.reply.resolve(token.stop_requested());
    });
    Dispatcher dispatcher(std::move(table), state);
    Recorder r;
    auto call = r.call("until_stopped", json::object());
    ASSERT_TRUE(dispatcher.dispatch_command(call));
    // This must come before the stop request: it shows that wait_idle reports false at its
    // deadline while a body is running.
    EXPECT_FALSE(dispatcher.wait_idle(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    dispatcher.request_stop();
    EXPECT_TRUE(dispatcher.wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    // The value true was taken from the token, so the body ended because of the request and not
    // because its time ran out.
    EXPECT_EQ(r.wait(), std::pair(true, std::string("true")));
}

TEST(Reply, TextThatIsNotUtf8IsSentWithReplacementCharacters) {
    Recorder r;
    auto call = r.call("x", json::object());
    // The byte 0xFF cannot occur in UTF-8. It is sent as U+FFFD, whose encoding is EF BF BD, and
    // the rest of the text stays intact.
    call.reply.resolve(json{{"status", "bad byte: \xff"}});
    EXPECT_EQ(r.wait(), std::pair(true, std::string("{\"status\":\"bad byte: \xEF\xBF\xBD\"}")));
}
