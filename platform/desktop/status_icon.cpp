/*
 * Shows the application's icon in the desktop's panel in one of two ways and reports clicks on it
 * to one handler. StatusNotifierItem exports the icon, and a menu when there is one, as D-Bus
 * objects, claims a bus name and can then announce that name to the watcher. StatusIcon sits on
 * top and follows the watcher on the session bus: once the item is registered the panel draws it,
 * and without a watcher a GtkStatusIcon stands in. Clicks from either side end in deliver, which
 * passes them on as IconEvent values.
 */
#include "platform/desktop/status_icon.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "core/base/glib_error.h"
#include "core/base/logging.h"
#include "core/base/run_logged.h"
#include "platform/desktop/app_icon.h"

namespace quillmat::platform {

namespace {

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
// Each g_dbus_connection_call_sync here waits at most this long, as the calling thread stands
// still meanwhile.
constexpr int CALL_TIMEOUT_MS = 2000;
constexpr int ICON_SIZE = 32;
// Hosts pick the drawing nearest to their panel's size.
constexpr int PIXMAP_SIZES[] = {16, 22, 32, 48, 64};

// Parsed by StatusNotifierItem::create and used by GDBus to check traffic: a call whose method or
// arguments are not listed is refused before it reaches the handlers, and a reply must have the
// listed type. Change a signature here together with the format strings in property, menu_property
// and menu_call.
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
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout"><arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/><arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/></method>
    <method name="GetGroupProperties"><arg type="ai" direction="in"/><arg type="as" direction="in"/><arg type="a(ia{sv})" direction="out"/></method>
    <method name="GetProperty"><arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="Event"><arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/><arg type="u" direction="in"/></method>
    <method name="EventGroup"><arg type="a(isvu)" direction="in"/><arg type="ai" direction="out"/></method>
    <method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
    <method name="AboutToShowGroup"><arg type="ai" direction="in"/><arg type="ai" direction="out"/><arg type="ai" direction="out"/></method>
    <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
  </interface>
</node>)xml";

// The common way out for clicks and menu choices. An icon made without a handler drops the event.
void deliver(const IconHandler& handler, const IconEvent& event) {
    if (handler) logging::run_logged("menu-bar icon handler", [&] { handler(event); });
}

}  // namespace

// Asks the bus itself whether the watcher's name is owned, which does not start a watcher. No bus,
// a failed call or a timeout all count as absent.
bool watcher_present(GDBusConnection* bus) {
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", WATCHER_NAME), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        CALL_TIMEOUT_MS, nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// The state behind one exported item. GDBus holds its bare address as user data for both
// registrations, so it must stay at one place on the heap until they are removed, which the
// destructor does.
struct StatusNotifierItem::Impl {
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint registration = 0;
    guint menu_registration = 0;
    guint32 menu_revision = 0;
    // Set by own_name only once the bus has granted it, so a non-empty name is one to give back.
    std::string name;
    IconInfo info;
    IconHandler handler;

    // Also runs on a half-built item when create fails, so each step checks that its part exists.
    // The objects go first, so that no later call reaches this memory, and the connection last,
    // because the other steps use it.
    ~Impl() {
        if (registration) g_dbus_connection_unregister_object(bus, registration);
        if (menu_registration) g_dbus_connection_unregister_object(bus, menu_registration);
        if (!name.empty()) {
            g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", name.c_str()),
                                   nullptr, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr, nullptr);
        }
        if (node) g_dbus_node_info_unref(node);
        if (bus) g_object_unref(bus);
    }

    // Draws the icon once per entry of PIXMAP_SIZES, on each read of the property. A size that
    // yields no drawing is left out, so the list may be shorter or empty.
    GVariant* pixmap() const {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
        for (const int size : PIXMAP_SIZES) {
            // Rows of ARGB32 in network byte order.
            const auto rgba = icon_rgba(size);
            if (rgba.empty()) continue;
            std::vector<std::uint8_t> argb(rgba.size());
            // Moves alpha to the front of each four-byte pixel: red 10, green 20, blue 30, alpha
            // 255 becomes 255, 10, 20, 30. Writing single bytes gives the same order on any
            // machine.
            for (std::size_t i = 0; i < rgba.size(); i += 4) {
                argb[i] = rgba[i + 3];
                argb[i + 1] = rgba[i];
                argb[i + 2] = rgba[i + 1];
                argb[i + 3] = rgba[i + 2];
            }
            GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
            g_variant_builder_add(&list, "(ii@ay)", size, size, bytes);
        }
        return g_variant_builder_end(&list);
    }

    // Answers a property read with a new floating value, or null for an unknown name, which
    // on_item_property turns into a D-Bus error.
    GVariant* property(std::string_view name) const {
        if (name == "Category") return g_variant_new_string("ApplicationStatus");
        if (name == "Id") return g_variant_new_string(info.id.c_str());
        if (name == "Title") return g_variant_new_string(info.title.c_str());
        if (name == "Status") return g_variant_new_string("Active");
        if (name == "WindowId") return g_variant_new_int32(0);
        if (name == "IconName") return g_variant_new_string("");
        if (name == "IconPixmap") return pixmap();
        if (name == "ToolTip") {
            return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                                 info.title.c_str(), "");
        }
        // FALSE tells the host that a left click is an Activate call, not a request to open the
        // menu.
        if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        // Without a menu nothing is exported at MENU_PATH, so the host gets a path that stands for
        // none.
        if (name == "Menu") return g_variant_new_object_path(info.menu ? MENU_PATH : "/NO_DBUSMENU");
        return nullptr;
    }

    // The exported menu: id 0 is the root, item i of the list has id i + 1.
    GVariant* menu_properties(int id, const std::vector<MenuItem>& items) const {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        // `id` must already lie between 0 and items.size(), as the lookups below are unchecked;
        // the callers see to that. Id 3 reads items[2]. An item with no action is sent as a
        // separator, without its label.
        if (id == 0) {
            g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
        } else if (items[static_cast<std::size_t>(id - 1)].action.empty()) {
            g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
        } else {
            g_variant_builder_add(&props, "{sv}", "label",
                                  g_variant_new_string(items[static_cast<std::size_t>(id - 1)].label.c_str()));
        }
        return g_variant_builder_end(&props);
    }

    // Builds one node of the layout: id, properties, children. Only the root has children, so the
    // recursion goes one level deep; two items give node 0 holding nodes 1 and 2.
    GVariant* menu_node(int id, const std::vector<MenuItem>& items) const {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        if (id == 0) {
            for (std::size_t i = 0; i < items.size(); ++i) {
                g_variant_builder_add(&children, "v", menu_node(static_cast<int>(i) + 1, items));
            }
        }
        return g_variant_new("(i@a{sv}av)", id, menu_properties(id, items), &children);
    }

    // Serves the menu interface. The item list is fetched anew for each call, so labels and ids
    // reflect the state at that moment. Each branch must answer the invocation exactly once, since
    // the answer gives it up.
    void menu_call(std::string_view method, GVariant* params, GDBusMethodInvocation* invocation) {
        const auto items = info.menu ? info.menu() : std::vector<MenuItem>{};
        // With three items, ids 0 to 3 are valid. The sign is tested first because the cast would
        // turn a negative id into a huge number.
        const auto valid = [&](int id) { return id >= 0 && static_cast<std::size_t>(id) <= items.size(); };
        if (method == "GetLayout") {
            gint32 parent = 0;
            g_variant_get_child(params, 0, "i", &parent);
            // An unknown parent gets the whole menu from the root rather than an error. The
            // requested depth and property names are not read.
            if (!valid(parent)) parent = 0;
            // The labels follow the engine's state, so every layout is a new revision.
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(u@(ia{sv}av))", ++menu_revision, menu_node(parent, items)));
        } else if (method == "GetGroupProperties") {
            GVariantIter* ids = nullptr;
            g_variant_get_child(params, 0, "ai", &ids);
            GVariantBuilder out;
            g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
            gint32 id = 0;
            while (g_variant_iter_next(ids, "i", &id)) {
                // Unknown ids are left out of the reply without failing the rest of the group.
                if (valid(id)) g_variant_builder_add(&out, "(i@a{sv})", id, menu_properties(id, items));
            }
            g_variant_iter_free(ids);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
        } else if (method == "GetProperty") {
            gint32 id = 0;
            const gchar* name = nullptr;
            g_variant_get(params, "(i&s)", &id, &name);
            GVariant* props = valid(id) ? menu_properties(id, items) : nullptr;
            GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
            // The lookup returned a reference of its own, so the property table can go now. It is
            // still floating, so it is sunk first and the unref then releases it.
            if (props) g_variant_unref(g_variant_ref_sink(props));
            if (!value) {
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "no property %s on item %d", name, id);
                return;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
            g_variant_unref(value);
        } else if (method == "Event" || method == "EventGroup") {
            // Both forms are gathered into one list so that a click is handled alike. The kinds
            // are copied into strings before the reply, because the reply gives up the invocation
            // and with it the hold on `params`.
            std::vector<std::pair<int, std::string>> events;
            if (method == "Event") {
                gint32 id = 0;
                const gchar* kind = nullptr;
                g_variant_get_child(params, 0, "i", &id);
                g_variant_get_child(params, 1, "&s", &kind);
                events.emplace_back(id, kind);
                g_dbus_method_invocation_return_value(invocation, nullptr);
            } else {
                GVariantIter* list = nullptr;
                g_variant_get_child(params, 0, "a(isvu)", &list);
                gint32 id = 0;
                const gchar* kind = nullptr;
                while (g_variant_iter_loop(list, "(i&svu)", &id, &kind, nullptr, nullptr)) events.emplace_back(id, kind);
                g_variant_iter_free(list);
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
            }
            for (const auto& [id, kind] : events) {
                // Other kinds, such as hovered, are ignored, as are the root and ids past the end.
                // For id 2 the item is items[1] and its action goes to the handler; a separator
                // has none and stays silent.
                if (kind != "clicked" || id <= 0 || !valid(id)) continue;
                const auto& item = items[static_cast<std::size_t>(id - 1)];
                if (!item.action.empty()) deliver(handler, {IconEventKind::menu, IconButton::left, true, item.action});
            }
        } else if (method == "AboutToShow") {
            // TRUE tells the host to fetch the layout again before it shows the menu, so changed
            // labels show up.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", TRUE));
        } else if (method == "AboutToShowGroup") {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                          g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
        } else {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                  "no method %s", std::string(method).c_str());
        }
    }

    GVariant* menu_property(std::string_view name) const {
        if (name == "Version") return g_variant_new_uint32(3);
        if (name == "TextDirection") return g_variant_new_string("ltr");
        if (name == "Status") return g_variant_new_string("normal");
        if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
        return nullptr;
    }

    // Turns the host's method into a button: Activate is left, ContextMenu right and
    // SecondaryActivate middle. The pointer position that comes with it is not passed on. The
    // empty reply is sent before the handler runs, so a slow handler does not hold up the host.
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
            // Scrolling raises no event; it is answered so that the caller does not wait for a
            // timeout.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                  "no method %s", std::string(method).c_str());
        }
    }

    // Claims the first free name of sixteen: process 4242 starts with
    // org.kde.StatusNotifierItem-4242-1 and goes on to -2 when that is taken. A failed call,
    // unlike a taken name, ends the search at once.
    Status own_name() {
        const std::string base = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-";
        for (int n = 1; n <= 16; ++n) {
            const std::string candidate = base + std::to_string(n);
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", candidate.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
            if (!reply) return Error("cannot request a bus name", glib_error_text(error));
            guint32 outcome = 0;
            g_variant_get(reply, "(u)", &outcome);
            g_variant_unref(reply);
            // 1 means this connection now owns the name. With the no-queue flag a taken name gives
            // another code instead of a place in line, so the loop can go on to the next number.
            if (outcome == 1) {
                name = candidate;
                return {};
            }
        }
        return Error("cannot request a bus name", "every candidate name is taken");
    }
};

namespace {

// The vtable functions cast the user data back to Impl and forward the call. The arguments are
// dropped here because `call` reads none of them.
void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                  GDBusMethodInvocation* invocation, gpointer data) {
    static_cast<StatusNotifierItem::Impl*>(data)->call(method, invocation);
}

GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                           GError** error, gpointer data) {
    GVariant* value = static_cast<StatusNotifierItem::Impl*>(data)->property(name);
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return value;
}

const GDBusInterfaceVTable ITEM_VTABLE = {on_item_call, on_item_property, nullptr, {}};

void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    static_cast<StatusNotifierItem::Impl*>(data)->menu_call(method, params, invocation);
}

GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                           GError** error, gpointer data) {
    GVariant* value = static_cast<StatusNotifierItem::Impl*>(data)->menu_property(name);
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return value;
}

const GDBusInterfaceVTable MENU_VTABLE = {on_menu_call, on_menu_property, nullptr, {}};

}  // namespace

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StatusNotifierItem::~StatusNotifierItem() = default;

// Builds the item in a fixed order: objects first, then the bus name, so whoever finds the name
// finds the objects behind it. On a failure the half-built Impl undoes the steps already taken.
// Announcing the item is left to register_with_watcher.
Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::create(GDBusConnection* bus, IconInfo info,
                                                                       IconHandler handler) {
    if (!bus) return Error("no session bus");
    auto impl = std::make_unique<Impl>();
    impl->bus = G_DBUS_CONNECTION(g_object_ref(bus));
    impl->info = std::move(info);
    impl->handler = std::move(handler);

    GError* error = nullptr;
    impl->node = g_dbus_node_info_new_for_xml(ITEM_XML, &error);
    if (!impl->node) return Error("cannot describe the status item", glib_error_text(error));
    GDBusInterfaceInfo* iface = g_dbus_node_info_lookup_interface(impl->node, ITEM_INTERFACE);
    impl->registration =
        g_dbus_connection_register_object(bus, ITEM_PATH, iface, &ITEM_VTABLE, impl.get(), nullptr, &error);
    if (!impl->registration) return Error("cannot export the status item", glib_error_text(error));
    if (impl->info.menu) {
        GDBusInterfaceInfo* menu = g_dbus_node_info_lookup_interface(impl->node, MENU_INTERFACE);
        impl->menu_registration =
            g_dbus_connection_register_object(bus, MENU_PATH, menu, &MENU_VTABLE, impl.get(), nullptr, &error);
        if (!impl->menu_registration) return Error("cannot export the status item's menu", glib_error_text(error));
    }
    if (auto st = impl->own_name(); !st) return std::move(st).error();
    return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(impl)));
}

const std::string& StatusNotifierItem::bus_name() const { return impl_->name; }

// Sends the item's bus name to the watcher and waits for the answer. The name comes from create,
// and a restarted watcher needs the call again.
Status StatusNotifierItem::register_with_watcher() {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        impl_->bus, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
        g_variant_new("(s)", impl_->name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr,
        &error);
    if (!reply) return Error("cannot register with the status notifier watcher", glib_error_text(error));
    g_variant_unref(reply);
    return {};
}

// Holds both ways to show the icon. Without a bus or an item only the GTK icon is used. The watch
// and the GTK signal carry this object's bare address, so it must not move while they are
// connected.
struct StatusIcon::Impl {
    Kind kind = Kind::gtk_status_icon;
    IconInfo info;
    IconHandler handler;
    GDBusConnection* bus = nullptr;
    std::unique_ptr<StatusNotifierItem> item;
    guint watch = 0;
    std::string registered_with;  // unique bus name of the watcher that holds the item
    GObject* gtk_icon = nullptr;

    // The watch ends first, so that no report about the watcher arrives while the icons are being
    // taken down.
    ~Impl() {
        if (watch) g_bus_unwatch_name(watch);
        drop_gtk_icon();
        item.reset();
        if (bus) g_object_unref(bus);
    }

    // Gives up the reference held here; the null then tells watcher_vanished that a new icon is
    // needed.
    void drop_gtk_icon() {
        if (gtk_icon) g_object_unref(gtk_icon);
        gtk_icon = nullptr;
    }

    // Defined further down, because it connects on_gtk_icon_release, which needs this struct
    // complete.
    Status show_gtk_icon();

    // A watcher (re)appeared: a panel that restarts forgets its items, so announce ours again.
    void watcher_appeared(const std::string& owner) {
        // The same watcher can be reported twice: create registers with it directly, and the watch
        // then reports it again when it starts. Comparing unique names skips that repeat but lets
        // a restart through, for example from :1.40 to :1.57.
        if (!item || owner == registered_with) return;
        // On failure registered_with keeps its value, so a later report can try again, and a GTK
        // icon already on show stays.
        if (auto st = item->register_with_watcher(); !st) {
            logging::log(logging::Level::warn, st.error().chain());
            return;
        }
        registered_with = owner;
        kind = Kind::status_notifier_item;
        // The fallback goes only after registration has worked, so a failed attempt does not take
        // away the icon on show.
        drop_gtk_icon();
    }

    // Without a watcher nobody shows the item; the GTK icon stands in until one appears.
    void watcher_vanished() {
        registered_with.clear();
        // The watch also reports a missing watcher when it starts, and by then create has already
        // put the GTK icon up.
        if (gtk_icon) return;
        if (auto st = show_gtk_icon(); !st) logging::log(logging::Level::warn, st.error().chain());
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
    return TRUE;
}

// Returns the shared session connection with a reference that the caller must drop, or null when
// there is no address or connecting fails.
GDBusConnection* session_bus() {
    // Without an address GLib would start a bus of its own; a desktop with a watcher has one.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return nullptr;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) logging::log(logging::Level::warn, "no session bus for the menu-bar icon: " + glib_error_text(error));
    return bus;
}

// The unique name of the connection that owns the watcher's name, or an empty string when nobody
// does or the call fails.
std::string watcher_owner(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", WATCHER_NAME), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr,
        nullptr);
    if (!reply) return {};
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string out = owner ? owner : "";
    g_variant_unref(reply);
    return out;
}

}  // namespace

// `kind` and gtk_icon are set only after the icon exists, so a failure leaves both as they were.
Status StatusIcon::Impl::show_gtk_icon() {
    GdkPixbuf* pixbuf = icon_pixbuf(ICON_SIZE);
    if (!pixbuf) return Error("cannot draw the menu-bar icon");
    // The GTK status icon is deprecated but is the only fallback where no watcher runs.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(pixbuf);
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

StatusIcon::Kind StatusIcon::kind() const { return impl_->kind; }

Result<std::unique_ptr<StatusIcon>> StatusIcon::create(IconInfo info, IconHandler handler) {
    auto impl = std::make_unique<Impl>();
    // Copied, not moved, because the item and the GTK fallback both need the info and the handler.
    impl->info = info;
    impl->handler = handler;

    impl->bus = session_bus();
    if (impl->bus) {
        auto item = StatusNotifierItem::create(impl->bus, info, handler);
        if (item) impl->item = std::move(*item);
        else logging::log(logging::Level::warn, item.error().chain());
    }
    if (impl->item) {
        // Settled now, so the start shows one icon; later changes come through the watch.
        if (const auto owner = watcher_owner(impl->bus); !owner.empty()) impl->watcher_appeared(owner);
        // These reports come through the main loop for as long as the watch lasts. The bare
        // pointer stays good when `impl` is moved into the StatusIcon below, since only the
        // unique_ptr moves.
        impl->watch = g_bus_watch_name_on_connection(
            impl->bus, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
                static_cast<Impl*>(data)->watcher_appeared(owner ? owner : "");
            },
            +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<Impl*>(data)->watcher_vanished(); },
            impl.get(), nullptr);
    }
    // `kind` still has its starting value when there is no bus, item or watcher, or when
    // registration failed. Only in these cases must the GTK icon succeed for create to succeed.
    if (impl->kind != Kind::status_notifier_item) {
        if (auto st = impl->show_gtk_icon(); !st) return std::move(st).error();
    }
    return std::unique_ptr<StatusIcon>(new StatusIcon(std::move(impl)));
}

}  // namespace quillmat::platform
