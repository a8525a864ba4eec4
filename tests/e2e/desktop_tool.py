#!/usr/bin/python3
"""Desktop helpers for the end-to-end tests.

screenshot OUT.png     the whole X screen (not only a web view) as PNG
watcher BUS_ADDRESS    a StatusNotifierWatcher on that bus: prints "ready", then the service
                       name of every item that registers, one a line, until it is killed
pointer X Y            moves the X pointer to that point of the screen, as a user's mouse would
"""
import sys

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, GLib  # noqa: E402

WATCHER_XML = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>"""


def screenshot(out):
    Gdk.init([])
    root = Gdk.get_default_root_window()
    pixbuf = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
    pixbuf.savev(out, "png", [], [])


def pointer(x, y):
    Gdk.init([])
    display = Gdk.Display.get_default()
    display.get_default_seat().get_pointer().warp(display.get_default_screen(), x, y)
    display.sync()


def watcher(address):
    flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
             | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
    items = []

    def on_call(_conn, _sender, _path, _iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            items.append(params.unpack()[0])
            print(items[-1], flush=True)
        invocation.return_value(None)

    def on_property(_conn, _sender, _path, _iface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    conn.register_object("/StatusNotifierWatcher", info.interfaces[0], on_call, on_property, None)
    conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                   GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)), None,
                   Gio.DBusCallFlags.NONE, -1, None)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "screenshot":
        screenshot(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "pointer":
        pointer(int(sys.argv[2]), int(sys.argv[3]))
    elif len(sys.argv) == 3 and sys.argv[1] == "watcher":
        watcher(sys.argv[2])
    else:
        sys.exit(__doc__)
