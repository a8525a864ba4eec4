/*
 * Drives the tray icon over a private D-Bus daemon, with the test playing the desktop panel.
 * ItemSide holds the exported item and runs its main context on the test thread, while a client
 * call blocks on another thread until the item has answered. FakeWatcher plays the panel's
 * registry on a thread of its own, so calls made to it from the test thread can be answered while
 * that thread waits. The fixture joins an item to a separate client connection; the StatusIcon
 * tests instead point the session bus variable at the private bus and let the icon find its own
 * way.
 */
#include "platform/desktop/status_icon.h"

#include "platform/desktop/app_icon.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/private_bus.h"

using quillmat::platform::IconButton;
using quillmat::platform::IconEvent;
using quillmat::platform::IconEventKind;
using quillmat::platform::StatusNotifierItem;
using namespace std::chrono_literals;

namespace {

// Bounds the bus calls made here, in milliseconds, so a missing answer fails a test instead of
// hanging it. It must stay well under the 60 s that serve_during allows.
constexpr int CALL_TIMEOUT_MS = 2000;

// The item's side of the bus: a main context of its own, iterated by the test thread while a
// client call runs on another thread.
class ItemSide {
public:
    // The context stays pushed as the thread default until the destructor. GDBus delivers method
    // calls on the context that was the thread default when the object was registered, so an item
    // created on this thread in the meantime is served by iterating context_.
    explicit ItemSide(const testsupport::PrivateBus& bus) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        conn_ = bus.connect();
    }
    // The item goes first, while its connection and context still exist; left to member
    // destruction it would outlive both. The loop then runs whatever the teardown queued on the
    // context before the last reference is dropped.
    ~ItemSide() {
        item.reset();
        if (conn_) g_object_unref(conn_);
        g_main_context_pop_thread_default(context_);
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_unref(context_);
    }
    GDBusConnection* connection() const { return conn_; }

    // Runs `call` on another thread and serves the item until it has answered.
    GVariant* serve_during(std::function<GVariant*()> call) {
        // The async policy forces a real second thread. A deferred call would start only inside
        // get(), on this thread, and then nobody would be iterating the context to answer it.
        auto answer = std::async(std::launch::async, std::move(call));
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (answer.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
            // FALSE keeps the iteration from blocking when nothing is pending, so the loop gets
            // back to checking the future and the deadline.
            g_main_context_iteration(context_, FALSE);
            std::this_thread::sleep_for(1ms);
        }
        return answer.get();  // the call's own timeout bounds this
    }

    // Set by the test after creation, and reset by a test that wants to see the item go away.
    std::unique_ptr<StatusNotifierItem> item;
    // Tests clear and read this on their own thread, between calls to serve_during, without a
    // lock.
    std::vector<IconEvent> events;

private:
    GMainContext* context_ = nullptr;
    GDBusConnection* conn_ = nullptr;
};

// Blocks until the item answers, so it has to run through serve_during: called straight from the
// test thread it would wait for a handler that only that thread can run. A floating args is
// consumed by the call. The caller owns the reply, which is null on error or timeout.
GVariant* call_item(GDBusConnection* client, const std::string& name, const char* interface, const char* method,
                    GVariant* args, GError** error = nullptr) {
    return g_dbus_connection_call_sync(client, name.c_str(), "/StatusNotifierItem", interface, method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, error);
}

// The bus daemon answers this, not the item, so it can be called directly on the test thread. A
// failed call reads as no owner.
bool name_has_owner(GDBusConnection* client, const std::string& name) {
    GVariant* reply = g_dbus_connection_call_sync(
        client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr,
        nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// A StatusNotifierWatcher on its own thread that records the items registered with it.
class FakeWatcher {
public:
    // The context is the thread default only while the object is registered, which ties on_call to
    // the loop thread started at the end. Without a connection the loop still runs, but nothing is
    // ever registered.
    explicit FakeWatcher(const testsupport::PrivateBus& bus) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        g_main_context_push_thread_default(context_);
        conn_ = bus.connect();
        if (conn_) {
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(XML, nullptr);
            static const GDBusInterfaceVTable vtable = {&FakeWatcher::on_call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
            g_dbus_node_info_unref(info);
            // The name is requested only after the object is exported, so a client that sees the
            // name owned can already call RegisterStatusNotifierItem.
            GVariant* reply = g_dbus_connection_call_sync(
                conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
                CALL_TIMEOUT_MS, nullptr, nullptr);
            if (reply) g_variant_unref(reply);
        }
        g_main_context_pop_thread_default(context_);
        thread_ = std::jthread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~FakeWatcher() {
        // The quit is handed to the loop's context, and FALSE makes it run once. The join must
        // come before the releases below, because the thread uses the loop, the context and,
        // through on_call, the registered list.
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return FALSE;
            },
            loop_);
        thread_.join();
        // Closing gives the watcher's name up at once, as a panel that exits does.
        if (conn_) g_dbus_connection_close_sync(conn_, nullptr, nullptr);
        if (conn_) g_object_unref(conn_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    // Returns a copy taken under the lock, since on_call may append from the loop thread at any
    // moment.
    std::vector<std::string> registered() {
        std::lock_guard lock(mutex_);
        return registered_;
    }

private:
    // GDBus checks incoming calls against this description and refuses other methods or argument
    // types itself, which is why on_call unpacks one string without looking at the method name.
    static constexpr const char* XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)xml";

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeWatcher*>(data);
        const gchar* service = nullptr;
        g_variant_get(params, "(&s)", &service);
        {
            // The entry is stored before the reply goes out, so a caller that has its answer will
            // find it in registered(). The string is borrowed from params and is copied into the
            // vector here.
            std::lock_guard lock(self->mutex_);
            self->registered_.emplace_back(service);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* conn_ = nullptr;
    std::mutex mutex_;
    // Guarded by mutex_: written on the loop thread, read on the test thread.
    std::vector<std::string> registered_;
    std::jthread thread_;
};

}  // namespace

// Gives each test a fresh bus with one item on it, plus a second connection that acts as the host.
// The item and its connection are dropped in TearDown, while the daemon, a member, is still alive.
class StatusNotifierItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.ready()) << "dbus-daemon did not start";
        side = std::make_unique<ItemSide>(bus);
        ASSERT_NE(side->connection(), nullptr);
        // The callback looks side up when an event arrives, so events land in the ItemSide that
        // serves the item.
        auto item = StatusNotifierItem::create(side->connection(), {"org.birchrun.app", "Birch Run"},
                                               [this](const IconEvent& e) { side->events.push_back(e); });
        ASSERT_TRUE(item.ok()) << item.error().chain();
        side->item = std::move(*item);
        client = bus.connect();
        ASSERT_NE(client, nullptr);
    }
    void TearDown() override {
        side.reset();
        if (client) g_object_unref(client);
    }

    testsupport::PrivateBus bus;
    std::unique_ptr<ItemSide> side;
    GDBusConnection* client = nullptr;
};

// Each of the three click methods must yield exactly one event, already marked released, because
// the host reports a finished action and not a press followed by a release. Scroll must be
// answered but leave no event.
TEST_F(StatusNotifierItemTest, ClicksFromTheHostBecomeReleasedClicks) {
    struct Case {
        const char* method;
        // A function and not a ready value, because the call consumes the floating variant; a new
        // one is built for each call. An empty button means that no event is expected.
        GVariant* (*args)();
        std::optional<IconButton> button;
    };
    const auto at = [] { return g_variant_new("(ii)", 640, 12); };
    for (const auto& c : std::vector<Case>{
             {"Activate", at, IconButton::left},
             {"ContextMenu", at, IconButton::right},
             {"SecondaryActivate", at, IconButton::middle},
             {"Scroll", [] { return g_variant_new("(is)", 120, "vertical"); }, std::nullopt},
         }) {
        // Emptied for each method, so the size check below counts the events of this call alone.
        side->events.clear();
        const std::string name = side->item->bus_name();
        GVariant* reply = side->serve_during([&] {
            return call_item(client, name, "org.kde.StatusNotifierItem", c.method, c.args());
        });
        ASSERT_NE(reply, nullptr) << c.method;
        g_variant_unref(reply);
        if (!c.button) {
            EXPECT_TRUE(side->events.empty()) << c.method;
            continue;
        }
        ASSERT_EQ(side->events.size(), 1u) << c.method;
        EXPECT_EQ(side->events[0].kind, IconEventKind::click) << c.method;
        EXPECT_EQ(side->events[0].button, *c.button) << c.method;
        EXPECT_TRUE(side->events[0].released) << c.method;
    }
}

TEST_F(StatusNotifierItemTest, HostsReadAnActiveItemWithAnIconAndNoMenu) {
    const std::string name = side->item->bus_name();
    EXPECT_TRUE(name.starts_with("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-")) << name;
    // The Get reply wraps the value in a variant; this takes it out and hands the caller its own
    // reference, to be released with g_variant_unref. It is null when the call failed.
    const auto get = [&](const char* property) -> GVariant* {
        GVariant* reply = side->serve_during([&] {
            return call_item(client, name, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
        });
        if (!reply) return nullptr;
        GVariant* boxed = nullptr;
        g_variant_get(reply, "(v)", &boxed);
        g_variant_unref(reply);
        return boxed;
    };
    struct Text {
        const char* property;
        const char* value;
    };
    for (const auto& t : std::vector<Text>{{"Category", "ApplicationStatus"},
                                           {"Status", "Active"},
                                           {"Id", "org.birchrun.app"},
                                           {"Title", "Birch Run"}}) {
        GVariant* v = get(t.property);
        ASSERT_NE(v, nullptr) << t.property;
        EXPECT_STREQ(g_variant_get_string(v, nullptr), t.value) << t.property;
        g_variant_unref(v);
    }
    GVariant* is_menu = get("ItemIsMenu");
    ASSERT_NE(is_menu, nullptr);
    EXPECT_FALSE(g_variant_get_boolean(is_menu));  // so a right click comes as ContextMenu
    g_variant_unref(is_menu);

    GVariant* pixmaps = get("IconPixmap");
    ASSERT_NE(pixmaps, nullptr);
    // Several drawings of the artwork, so that each panel can pick its size; each is square.
    ASSERT_GE(g_variant_n_children(pixmaps), 2u);
    bool has_32 = false;
    for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
        gint32 width = 0;
        gint32 height = 0;
        GVariant* bytes = nullptr;
        // The @ keeps the pixel bytes as one variant, so they can be read in place below. The argb
        // pointer is valid only until bytes is released at the end of the round.
        g_variant_get_child(pixmaps, i, "(ii@ay)", &width, &height, &bytes);
        EXPECT_EQ(width, height);
        gsize size = 0;
        const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &size, 1));
        // Four bytes a pixel with no row padding: a width of 32 needs 32 * 32 * 4 = 4096 bytes.
        ASSERT_EQ(size, static_cast<gsize>(width) * height * 4u);
        if (width == 32) {
            has_32 = true;
            // ARGB in network order, converted from the artwork's RGBA: corners clear, middle opaque.
            const auto rgba = quillmat::platform::icon_rgba(32);
            ASSERT_EQ(rgba.size(), size);
            EXPECT_EQ(argb[0], 0);
            // Byte offset of the pixel in row 16, column 16: (16 * 32 + 16) * 4 = 2112.
            const std::size_t mid = (16 * 32 + 16) * 4;
            EXPECT_EQ(argb[mid], 255);
            // Alpha comes first in the item's pixels and last in the artwork's, so offsets 1, 2,
            // 3, 0 put the pixel back into RGBA order for the comparison.
            EXPECT_EQ((std::vector<guint8>{argb[mid + 1], argb[mid + 2], argb[mid + 3], argb[mid]}),
                      (std::vector<guint8>(rgba.begin() + mid, rgba.begin() + mid + 4)));
        }
        g_variant_unref(bytes);
    }
    EXPECT_TRUE(has_32);
    g_variant_unref(pixmaps);
}

TEST_F(StatusNotifierItemTest, TheBusNameLivesAsLongAsTheItem) {
    const std::string name = side->item->bus_name();
    EXPECT_TRUE(name_has_owner(client, name));
    side->item.reset();
    // Polled, because the daemon may handle the release of the name a little after reset()
    // returns.
    EXPECT_TRUE(testsupport::wait_until([&] { return !name_has_owner(client, name); }));
}

TEST_F(StatusNotifierItemTest, RegistersWithTheWatcherWhenThereIsOne) {
    // With no watcher on the bus, registering is an error the caller can read, and the same item
    // can still register later, as the second half shows.
    EXPECT_FALSE(quillmat::platform::watcher_present(client));
    auto alone = side->item->register_with_watcher();
    ASSERT_FALSE(alone.ok());
    EXPECT_TRUE(alone.error().message().starts_with("cannot register with the status notifier watcher"));

    FakeWatcher watcher(bus);
    ASSERT_TRUE(testsupport::wait_until([&] { return quillmat::platform::watcher_present(client); }));
    auto st = side->item->register_with_watcher();
    ASSERT_TRUE(st.ok()) << st.error().chain();
    // Exactly one entry, under the item's own bus name: the earlier failed attempt left nothing to
    // be delivered late.
    EXPECT_EQ(watcher.registered(), std::vector<std::string>{side->item->bus_name()});
}

TEST(StatusIcon, IsTheDBusItemWhenTheSessionHasAWatcher) {
    testsupport::PrivateBus bus;
    ASSERT_TRUE(bus.ready());
    FakeWatcher watcher(bus);
    // create() is given no connection, so the environment is what leads it to the private bus. The
    // watcher has to be up by then, since the kind is checked directly after creation.
    testsupport::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    std::vector<IconEvent> events;
    auto icon = quillmat::platform::StatusIcon::create({"org.birchrun.app", "Birch Run"},
                                                       [&](const IconEvent& e) { events.push_back(e); });
    ASSERT_TRUE(icon.ok()) << icon.error().chain();
    EXPECT_EQ((*icon)->kind(), quillmat::platform::StatusIcon::Kind::status_notifier_item);
    const auto registered = watcher.registered();
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_TRUE(registered[0].starts_with("org.kde.StatusNotifierItem-")) << registered[0];
}

TEST(StatusIcon, RegistersAgainWheneverAWatcherAppears) {
    // gtk_init_check returns false where there is no display, so the test is skipped there instead
    // of failing.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "the fallback icon needs a display";
    testsupport::PrivateBus bus;
    ASSERT_TRUE(bus.ready());
    testsupport::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    auto icon = quillmat::platform::StatusIcon::create({"org.birchrun.app", "Birch Run"}, [](const IconEvent&) {});
    ASSERT_TRUE(icon.ok()) << icon.error().chain();
    // Started before the panel: the GTK icon stands in.
    EXPECT_EQ((*icon)->kind(), quillmat::platform::StatusIcon::Kind::gtk_status_icon);
    // The watch reports on this thread's main context.
    const auto until = [](const std::function<bool()>& done) {
        return testsupport::wait_until(
            [&] {
                // Runs everything pending on the default context before each look at the
                // condition; otherwise the watcher's arrival would never be noticed on this
                // thread.
                while (g_main_context_iteration(nullptr, FALSE)) {
                }
                return done();
            },
            std::chrono::seconds(30));
    };
    {
        // The block ends this panel before the next one starts. Its destructor closes the
        // connection and frees the watcher name, which the restarted one then requests.
        FakeWatcher panel(bus);
        ASSERT_TRUE(until([&] { return panel.registered().size() == 1; }));
        EXPECT_EQ((*icon)->kind(), quillmat::platform::StatusIcon::Kind::status_notifier_item);
    }
    // The panel restarts and knows nothing of the item until it is announced again.
    FakeWatcher restarted(bus);
    // The restarted watcher begins with an empty list, so one entry here can only come from a new
    // registration.
    ASSERT_TRUE(until([&] { return restarted.registered().size() == 1; }));
    EXPECT_EQ((*icon)->kind(), quillmat::platform::StatusIcon::Kind::status_notifier_item);
}

// Plays a host that shows no pop-up and reads the item's menu over com.canonical.dbusmenu instead.
// Clicks come back as menu events carrying the action of the entry chosen.
TEST(StatusNotifierMenu, HostsThatShowOnlyMenusGetThePopUpsItems) {
    testsupport::PrivateBus bus;
    ASSERT_TRUE(bus.ready());
    ItemSide side(bus);
    bool paused = false;
    // Builds the list from the current value of paused, which it holds by reference. An entry with
    // empty action and label stands for a separator.
    quillmat::platform::IconInfo info{"org.birchrun.app", "Birch Run", [&] {
        return std::vector<quillmat::platform::MenuItem>{
            {"pause", paused ? "Resume watching" : "Pause watching"}, {"", ""}, {"quit", "Quit"}};
    }};
    auto item = StatusNotifierItem::create(side.connection(), info,
                                           [&](const IconEvent& e) { side.events.push_back(e); });
    ASSERT_TRUE(item.ok()) << item.error().chain();
    side.item = std::move(*item);
    GDBusConnection* client = bus.connect();
    ASSERT_NE(client, nullptr);
    const std::string name = side.item->bus_name();
    const auto call_menu = [&](const char* method, GVariant* args) {
        return side.serve_during([&] {
            return g_dbus_connection_call_sync(client, name.c_str(), "/MenuBar", "com.canonical.dbusmenu", method,
                                               args, nullptr, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr,
                                               nullptr);
        });
    };
    // The labels as the host reads them: the children of the root, in order.
    const auto labels = [&] {
        // Asks for the layout below item 0, the root, with depth -1 for all levels and an empty
        // list of names for all properties.
        GVariant* reply = call_menu("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        std::vector<std::string> out;
        if (!reply) return out;
        // Child 1 of the reply is the root node, after the revision number. A node is a tuple of
        // id, properties and children, so index 2 gives the entries, each boxed in a variant, and
        // index 1 of an entry gives its properties.
        GVariant* root = g_variant_get_child_value(reply, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            GVariant* props = g_variant_get_child_value(child, 1);
            const gchar* text = nullptr;
            // An entry without a label is shown by its type in angle brackets, which is how
            // separators become visible in the expected lists. The text is borrowed from props and
            // so copied before props is released.
            if (g_variant_lookup(props, "label", "&s", &text)) out.emplace_back(text);
            else if (g_variant_lookup(props, "type", "&s", &text)) out.emplace_back(std::string("<") + text + ">");
            g_variant_unref(props);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(reply);
        return out;
    };
    EXPECT_EQ(labels(), (std::vector<std::string>{"Pause watching", "<separator>", "Quit"}));
    // The item is not created again, so the changed label proves that the list is asked for
    // afresh.
    paused = true;
    EXPECT_EQ(labels(), (std::vector<std::string>{"Resume watching", "<separator>", "Quit"}));

    // Item ids follow the list from 1; a click on a separator or an unknown id does nothing.
    for (const int id : {2, 9, 3}) {
        GVariant* reply = call_menu("Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        ASSERT_NE(reply, nullptr) << id;
        g_variant_unref(reply);
    }
    ASSERT_EQ(side.events.size(), 1u);
    EXPECT_EQ(side.events[0].kind, IconEventKind::menu);
    EXPECT_EQ(side.events[0].action, "quit");

    // The item must also publish the menu's object path, since a host learns from the Menu
    // property where to send the calls made above.
    GVariant* menu = side.serve_during([&] {
        return g_dbus_connection_call_sync(
            client, name.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), nullptr, G_DBUS_CALL_FLAGS_NONE,
            CALL_TIMEOUT_MS, nullptr, nullptr);
    });
    ASSERT_NE(menu, nullptr);
    GVariant* path = nullptr;
    g_variant_get(menu, "(v)", &path);
    EXPECT_STREQ(g_variant_get_string(path, nullptr), "/MenuBar");
    g_variant_unref(path);
    g_variant_unref(menu);
    g_object_unref(client);
}
