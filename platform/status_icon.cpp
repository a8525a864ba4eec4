/*
 * Shows an icon in the desktop's panel and turns clicks on it into IconEvents for a handler.
 * StatusIcon::create() first tries a StatusNotifierItem: an object exported on the session bus
 * under a name of its own, then announced to the watcher. A GTK status icon stands in while no
 * watcher has accepted the item, and a name watch switches between the two while the StatusIcon
 * lives. Clicks from both end in deliver(). The callbacks come through the GLib main loop and hold
 * raw pointers to the Impl objects, so each Impl undoes its registrations before its memory goes.
 */
#include "platform/status_icon.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "core/logging.h"
#include "platform/app_icon.h"

namespace quillmat::platform {

namespace {

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
// Longest wait for one bus call. The synchronous calls block their thread that long when the other
// side does not answer.
constexpr int CALL_TIMEOUT_MS = 2000;
constexpr int ICON_SIZE = 32;
// Hosts pick the drawing nearest to their panel's size.
constexpr int PIXMAP_SIZES[] = {16, 22, 32, 48, 64};

// GDBus checks incoming calls and property reads against this description before it invokes the
// handlers, so a new property needs an entry here as well as a branch in property(), and a new
// method one in call(). The interface name must equal ITEM_INTERFACE, by which create() looks it
// up.
constexpr const char* ITEM_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Takes ownership of the error and frees it, so the caller must not use it afterwards.
std::string error_text(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// The handler is reached from GLib's C callbacks, through which no C++ exception may pass:
// whatever it throws ends here as a log line.
void deliver(const IconHandler& handler, const IconEvent& event) {
    if (!handler) return;
    try {
        handler(event);
    } catch (const std::exception& e) {
        logging::log("ERROR", std::string("menu-bar icon handler failed: ") + e.what());
    } catch (...) {
        logging::log("ERROR", "menu-bar icon handler failed");
    }
}

}  // namespace

// A null bus, a failed call and a timeout all count as no watcher; the reason is not reported.
bool watcher_present(GDBusConnection* bus) {
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", WATCHER_NAME), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        CALL_TIMEOUT_MS, nullptr, nullptr);
    if (!reply) return false;
    // For "b", g_variant_get() writes a gboolean, which is an int: a C++ bool would be too small
    // for it.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

struct StatusNotifierItem::Impl {
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint registration = 0;
    std::string name;
    IconInfo info;
    IconHandler handler;

    // Runs for half-built items too, when create() returns early, so each step checks whether its
    // part was set up. The bus reference goes last because the steps before it need the
    // connection.
    ~Impl() {
        if (registration) g_dbus_connection_unregister_object(bus, registration);
        if (!name.empty()) {
            // Without a callback the release is sent and nobody waits for an answer.
            g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", name.c_str()),
                                   nullptr, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr, nullptr);
        }
        if (node) g_dbus_node_info_unref(node);
        if (bus) g_object_unref(bus);
    }

    // Gives the icon at those of PIXMAP_SIZES that can be drawn. The builder has a fixed type, so
    // the result is a valid, empty array even when none can.
    GVariant* pixmap() const {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
        for (const int size : PIXMAP_SIZES) {
            // Rows of ARGB32 in network byte order.
            const auto rgba = icon_rgba(size);
            if (rgba.empty()) continue;
            std::vector<std::uint8_t> argb(rgba.size());
            for (std::size_t i = 0; i < rgba.size(); i += 4) {
                // Alpha moves from last to first: the RGBA bytes 10 20 30 255 become 255 10 20 30.
                argb[i] = rgba[i + 3];
                argb[i + 1] = rgba[i];
                argb[i + 2] = rgba[i + 1];
                argb[i + 3] = rgba[i + 2];
            }
            // Copies the bytes, so `argb` may go at the end of this round.
            GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
            g_variant_builder_add(&list, "(ii@ay)", size, size, bytes);
        }
        return g_variant_builder_end(&list);
    }

    // The value returned is floating, and GDBus takes it over from on_item_property(). Null stands
    // for an unknown name, which that function turns into a D-Bus error.
    GVariant* property(std::string_view name) const {
        if (name == "Category") return g_variant_new_string("ApplicationStatus");
        if (name == "Id") return g_variant_new_string(info.id.c_str());
        if (name == "Title") return g_variant_new_string(info.title.c_str());
        if (name == "Status") return g_variant_new_string("Active");
        if (name == "WindowId") return g_variant_new_int32(0);
        if (name == "IconName") return g_variant_new_string("");
        if (name == "IconPixmap") return pixmap();
        if (name == "ToolTip") {
            // The "@" takes a ready-made value. The pixmap list has no elements to infer a type
            // from, so its element type is given.
            return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                                 info.title.c_str(), "");
        }
        if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        // The type "o" does not allow an empty path; nothing is exported here at this one.
        if (name == "Menu") return g_variant_new_object_path("/NO_DBUSMENU");
        return nullptr;
    }

    // Each branch answers the invocation once, which also gives up our reference to it. The answer
    // goes out before the handler runs, so a slow handler does not keep the host waiting. Scroll
    // is accepted without any effect.
    void call(std::string_view method, GDBusMethodInvocation* invocation) {
        // The host acts on clicks: both methods stand for a click that has been released.
        if (method == "Activate") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            deliver(handler, {IconEventKind::click, IconButton::left, true});
        } else if (method == "ContextMenu") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            deliver(handler, {IconEventKind::click, IconButton::right, true});
        } else if (method == "SecondaryActivate") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            deliver(handler, {IconEventKind::click, IconButton::middle, true});
        } else if (method == "Scroll") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                  "no method %s", std::string(method).c_str());
        }
    }

    // Tries the process id with the numbers 1 to 16, for example org.kde.StatusNotifierItem-4242-1
    // and then -2, and keeps the first name it becomes the owner of. On failure `name` stays
    // empty, so the destructor has nothing to release.
    Status own_name() {
        const std::string base = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-";
        for (int n = 1; n <= 16; ++n) {
            const std::string candidate = base + std::to_string(n);
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", candidate.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
            // A call that fails ends the search; a name that is taken leads to the next number.
            if (!reply) return Error("cannot request a bus name", error_text(error));
            guint32 outcome = 0;
            g_variant_get(reply, "(u)", &outcome);
            g_variant_unref(reply);
            // 1 means that this request made us the owner. Any other reply, including the one that
            // says this connection owns the name already, moves on to the next number.
            if (outcome == 1) {
                name = candidate;
                return {};
            }
        }
        return Error("cannot request a bus name", "every candidate name is taken");
    }
};

namespace {

void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                  GDBusMethodInvocation* invocation, gpointer data) {
    static_cast<StatusNotifierItem::Impl*>(data)->call(method, invocation);
}

GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                           GError** error, gpointer data) {
    GVariant* value = static_cast<StatusNotifierItem::Impl*>(data)->property(name);
    // GDBus needs either a value or an error from a property getter.
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return value;
}

// There is no setter, as the description declares its properties read-only.
const GDBusInterfaceVTable ITEM_VTABLE = {on_item_call, on_item_property, nullptr, {}};

}  // namespace

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StatusNotifierItem::~StatusNotifierItem() = default;

// The object is exported before the name is requested, so whoever sees the name finds the item
// behind it. Announcing it is left to register_with_watcher(). The path is fixed and a connection
// takes one object per path and interface, so a second item on the same connection fails at the
// export.
Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::create(GDBusConnection* bus, IconInfo info,
                                                                       IconHandler handler) {
    if (!bus) return Error("no session bus");
    auto impl = std::make_unique<Impl>();
    impl->bus = G_DBUS_CONNECTION(g_object_ref(bus));
    impl->info = std::move(info);
    impl->handler = std::move(handler);

    GError* error = nullptr;
    impl->node = g_dbus_node_info_new_for_xml(ITEM_XML, &error);
    if (!impl->node) return Error("cannot describe the status item", error_text(error));
    GDBusInterfaceInfo* iface = g_dbus_node_info_lookup_interface(impl->node, ITEM_INTERFACE);
    // GDBus keeps the raw `impl` pointer. Moving the unique_ptr below leaves the object where it
    // is, and ~Impl() unregisters it.
    impl->registration =
        g_dbus_connection_register_object(bus, ITEM_PATH, iface, &ITEM_VTABLE, impl.get(), nullptr, &error);
    if (!impl->registration) return Error("cannot export the status item", error_text(error));
    if (auto st = impl->own_name(); !st) return std::move(st).error();
    return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(impl)));
}

const std::string& StatusNotifierItem::bus_name() const { return impl_->name; }

// Sends just the bus name and blocks until the watcher answers. It is called again for each new
// watcher, as the name and the exported object stay the same.
Status StatusNotifierItem::register_with_watcher() {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        impl_->bus, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
        g_variant_new("(s)", impl_->name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr,
        &error);
    if (!reply) return Error("cannot register with the status notifier watcher", error_text(error));
    g_variant_unref(reply);
    return {};
}

struct StatusIcon::Impl {
    // What is shown now. It starts as the GTK icon, so create() falls back to that unless
    // watcher_appeared() has changed it.
    Kind kind = Kind::gtk_status_icon;
    IconInfo info;
    IconHandler handler;
    GDBusConnection* bus = nullptr;
    std::unique_ptr<StatusNotifierItem> item;
    guint watch = 0;
    std::string registered_with;  // unique bus name of the watcher that holds the item
    GObject* gtk_icon = nullptr;

    // The watch goes first: its callbacks hold this Impl and would use the members torn down
    // below.
    ~Impl() {
        if (watch) g_bus_unwatch_name(watch);
        drop_gtk_icon();
        item.reset();
        if (bus) g_object_unref(bus);
    }

    // Gives up the one reference held here; the click handler that points to this Impl goes with
    // the icon.
    void drop_gtk_icon() {
        if (gtk_icon) g_object_unref(gtk_icon);
        gtk_icon = nullptr;
    }

    Status show_gtk_icon();

    // A watcher (re)appeared: a panel that restarts forgets its items, so announce ours again.
    void watcher_appeared(const std::string& owner) {
        // create() passes in the current owner itself and the watch then reports it once more;
        // comparing owners keeps the item from being announced twice. A restarted watcher has a
        // new unique name and gets past this test.
        if (!item || owner == registered_with) return;
        if (auto st = item->register_with_watcher(); !st) {
            logging::log("WARN", st.error().chain());
            return;
        }
        // Reached once the watcher has accepted the item. After a refusal the GTK icon stays and
        // the owner is not recorded, so the next report, even of the same owner, tries again.
        registered_with = owner;
        kind = Kind::status_notifier_item;
        drop_gtk_icon();
    }

    // Without a watcher nobody shows the item; the GTK icon stands in until one appears.
    void watcher_vanished() {
        registered_with.clear();
        if (gtk_icon) return;
        if (auto st = show_gtk_icon(); !st) logging::log("WARN", st.error().chain());
    }
};

namespace {

// Only a released button counts as a click; a double click comes as a press and is ignored.
gboolean on_gtk_icon_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    const auto* impl = static_cast<StatusIcon::Impl*>(data);
    IconButton button;
    switch (event->button) {
        case 1: button = IconButton::left; break;
        case 2: button = IconButton::middle; break;
        case 3: button = IconButton::right; break;
        default: return FALSE;
    }
    deliver(impl->handler, {IconEventKind::click, button, true});
    // TRUE tells GTK that the event is dealt with.
    return TRUE;
}

GDBusConnection* session_bus() {
    // Without an address GLib would start a bus of its own; a desktop with a watcher has one.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return nullptr;
    GError* error = nullptr;
    // The caller owns the returned reference; ~Impl() of StatusIcon releases it.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) logging::log("WARN", "no session bus for the menu-bar icon: " + error_text(error));
    return bus;
}

// Empty when nobody owns the name, and also when the call fails.
std::string watcher_owner(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", WATCHER_NAME), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr,
        nullptr);
    if (!reply) return {};
    const gchar* owner = nullptr;
    // "&s" lends a pointer into the reply, so the text is copied before the reply is released.
    g_variant_get(reply, "(&s)", &owner);
    std::string out = owner ? owner : "";
    g_variant_unref(reply);
    return out;
}

}  // namespace

// `gtk_icon` and `kind` are set once the icon exists, so a failure leaves both as they were.
Status StatusIcon::Impl::show_gtk_icon() {
    GdkPixbuf* pixbuf = icon_pixbuf(ICON_SIZE);
    if (!pixbuf) return Error("cannot draw the menu-bar icon");
    // The GTK status icon is deprecated but is the only fallback where no watcher runs.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    // The icon holds its own reference to the pixbuf.
    g_object_unref(pixbuf);
    if (!icon) return Error("cannot create the menu-bar icon");
    gtk_status_icon_set_title(icon, info.title.c_str());
    gtk_status_icon_set_tooltip_text(icon, info.title.c_str());
    gtk_status_icon_set_name(icon, info.id.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_icon = G_OBJECT(icon);
    g_signal_connect(icon, "button-release-event", G_CALLBACK(on_gtk_icon_release), this);
    kind = Kind::gtk_status_icon;
    return {};
}

StatusIcon::StatusIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StatusIcon::~StatusIcon() = default;

// The answer can change during the icon's life, as watchers come and go.
StatusIcon::Kind StatusIcon::kind() const { return impl_->kind; }

Result<std::unique_ptr<StatusIcon>> StatusIcon::create(IconInfo info, IconHandler handler) {
    auto impl = std::make_unique<Impl>();
    impl->info = info;
    impl->handler = handler;

    impl->bus = session_bus();
    if (impl->bus) {
        // The item gets copies of its own, while those in `impl` serve the GTK icon. A failure
        // here costs a warning, not the icon.
        auto item = StatusNotifierItem::create(impl->bus, info, handler);
        if (item) impl->item = std::move(*item);
        else logging::log("WARN", item.error().chain());
    }
    if (impl->item) {
        // Settled now, so the start shows one icon; later changes come through the watch.
        if (const auto owner = watcher_owner(impl->bus); !owner.empty()) impl->watcher_appeared(owner);
        // The callbacks get the raw Impl pointer, which stays valid when the unique_ptr moves into
        // the StatusIcon. The first report gives the present state, so a watcher that came after
        // the lookup above is still noticed.
        impl->watch = g_bus_watch_name_on_connection(
            impl->bus, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
                static_cast<Impl*>(data)->watcher_appeared(owner ? owner : "");
            },
            +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<Impl*>(data)->watcher_vanished(); },
            impl.get(), nullptr);
    }
    // True without a bus, an item or a watcher, and after a refused announcement. If the GTK icon
    // fails as well, returning the error destroys `impl` and with it the watch.
    if (impl->kind != Kind::status_notifier_item) {
        if (auto st = impl->show_gtk_icon(); !st) return std::move(st).error();
    }
    return std::unique_ptr<StatusIcon>(new StatusIcon(std::move(impl)));
}

}  // namespace quillmat::platform
