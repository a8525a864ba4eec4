/*
 * Checks what desktop notifications do with no bus, with a bus but no daemon, and with a working
 * daemon. FakeNotificationServer plays the daemon: it owns the notification name on a private bus,
 * answers from its own thread and keeps what each Notify call carried. The first two cases must
 * return and log a single warning however often notify is called, and the last must deliver the
 * text with its body escaped. The session bus variable steers the notifier, so it is set before
 * the notifier is created.
 */
#include "platform/system/desktop_notifier.h"

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;
using quillmat::platform::DesktopNotifier;
using testsupport::TempDir;
using namespace std::chrono_literals;

namespace {

// A notification daemon on a given bus that records the summary and body of each Notify call.
class FakeNotificationServer {
public:
    // The context is the thread default only while the object is registered, so on_call runs on
    // the loop thread started at the end. If the connection fails, the server owns no name and
    // received() stays empty.
    explicit FakeNotificationServer(const std::string& address) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        // The message bus flag makes GDBus introduce itself to the daemon with Hello, which a bus
        // demands before it accepts RequestName.
        conn_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (conn_) {
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
            static const GDBusInterfaceVTable vtable = {&FakeNotificationServer::on_call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            g_dbus_node_info_unref(info);
            // The object is already exported when the name is requested, so the first client to
            // find the name can call Notify.
            GVariant* reply = g_dbus_connection_call_sync(
                conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                nullptr, &error);
            if (reply) g_variant_unref(reply);
        }
        if (error) g_error_free(error);
        g_main_context_pop_thread_default(context_);
        thread_ = std::jthread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~FakeNotificationServer() {
        // Stops the loop through its own context, and the join comes before the releases because
        // the thread uses the loop, the context and the members on_call writes to.
        g_main_context_invoke(
            context_, [](gpointer loop) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return FALSE; },
            loop_);
        thread_.join();
        if (conn_) g_object_unref(conn_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    // A copy under the lock, as the loop thread may be appending.
    std::vector<std::pair<std::string, std::string>> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    // GDBus rejects calls that do not match these signatures, so on_call can read the Notify
    // arguments by position. Counting from 0, argument 3 is the summary and 4 the body.
    static constexpr const char* INTROSPECTION = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<FakeNotificationServer*>(self_ptr);
        const std::string name = method;
        if (name == "Notify") {
            const gchar* summary = nullptr;
            const gchar* body = nullptr;
            g_variant_get_child(params, 3, "&s", &summary);
            g_variant_get_child(params, 4, "&s", &body);
            {
                // Recorded before the reply is sent, so a client that has its answer finds the
                // entry in received(). Both strings are borrowed from params and are copied here.
                std::lock_guard lock(self->mutex_);
                self->received_.emplace_back(summary, body);
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        } else if (name == "GetCapabilities") {
            // Announces body-markup, meaning that bodies are read as markup; this is the case in
            // which an unescaped file name would be misread.
            const gchar* caps[] = {"body", "body-markup", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
        } else {
            // Reached by CloseNotification, which has no result, so an empty reply is right.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* conn_ = nullptr;
    std::jthread thread_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> received_;
};

// Runs two notifications on a helper thread; false when they do not return within the limit.
bool notify_twice_returns(DesktopNotifier& n) {
    // Runs on another thread so that a notify that blocks can be noticed from here.
    auto done = std::async(std::launch::async, [&] {
        n.notify("Birch Run processing done", "/w/a.jpg -> /o/a.webp");
        n.notify("Birch Run processing failed", "/w/b.jpg: bad");
    });
    if (done.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "notify did not return";
        // Leaving normally would block, because the future from std::async waits for its thread
        // when destroyed. Ending the process is the way out of a stuck call.
        std::_Exit(1);
    }
    return true;
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    // Moves on by one character after a match, so overlapping matches count: "aa" is found twice
    // in "aaa".
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

}  // namespace

TEST(DesktopNotifier, WithoutASessionBusNothingIsShownAndOneWarningIsLogged) {
    TempDir dir;
    // Points at a socket inside a new, empty folder, so connecting has to fail.
    testsupport::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str());
    testsupport::ScopedEnv display("DISPLAY", nullptr);
    DesktopNotifier n;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(notify_twice_returns(n));
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "[WARN] Desktop notifications are unavailable: "), 1u) << err;
    // One line break in all of stderr means that the second notification logged nothing, not even
    // under another wording.
    EXPECT_EQ(count(err, "\n"), 1u) << err;
}

TEST(DesktopNotifier, WithABusButNoNotificationDaemonNothingIsShownAndOneWarningIsLogged) {
    TempDir dir;
    testsupport::PrivateBus bus;
    // The bus works here, but this test starts nothing that owns the notification name, so it is
    // the Notify step that has no one to answer it.
    ASSERT_TRUE(bus.ready());
    testsupport::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    DesktopNotifier n;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(notify_twice_returns(n));
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "[WARN] Desktop notifications are unavailable: "), 1u) << err;
    EXPECT_EQ(count(err, "\n"), 1u) << err;
}

TEST(DesktopNotifier, PostsTitleAsWrittenAndTheBodyEscaped) {
    TempDir dir;
    testsupport::PrivateBus bus;
    ASSERT_TRUE(bus.ready());
    testsupport::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    // Up before the notifier exists, so the name is owned by the first notify.
    FakeNotificationServer server(bus.address());
    DesktopNotifier n;
    testing::internal::CaptureStderr();
    n.notify("Birch Run processing done", "/w/<b>猫 & 狗</b>.jpg -> /o/猫.webp");
    n.notify("Birch Run", "另有 3 个文件已处理（成功 2 / 失败 1）");
    // An empty log shows that neither call fell back to the warning.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The order of the calls is kept. In the body even the arrow's greater-than sign is escaped,
    // while the Chinese text passes through unchanged.
    EXPECT_EQ(server.received(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"Birch Run processing done", "/w/&lt;b&gt;猫 &amp; 狗&lt;/b&gt;.jpg -&gt; /o/猫.webp"},
                  {"Birch Run", "另有 3 个文件已处理（成功 2 / 失败 1）"}}));
}

TEST(DesktopNotifier, EscapeBodyTable) {
    // Escaping does not look for entities already present: the ampersand of "&amp;" is escaped
    // again, giving "&amp;amp;". The lone byte 0xFF is not valid UTF-8 and becomes U+FFFD, the
    // three bytes EF BF BD.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain /w/a.jpg", "plain /w/a.jpg"},
        {"Tom & Jerry.png", "Tom &amp; Jerry.png"},
        {"<i>x</i>.jpg", "&lt;i&gt;x&lt;/i&gt;.jpg"},
        {"it's \"q\".jpg", "it&apos;s &quot;q&quot;.jpg"},
        {"&amp;.jpg", "&amp;amp;.jpg"},
        {"小猫（1）.jpg", "小猫（1）.jpg"},
        {std::string("bad\xff.jpg"), "bad\xef\xbf\xbd.jpg"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(quillmat::platform::escape_body(in), want) << in;
}
