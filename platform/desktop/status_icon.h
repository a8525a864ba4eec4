// The menu-bar icon. On a desktop whose session bus has a StatusNotifierWatcher the icon is a
// StatusNotifierItem over D-Bus (Activate is a left click, ContextMenu a right click, both
// reported as released clicks) with a small exported menu for hosts that only show menus;
// otherwise a GTK status icon stands in. The item registers again whenever a watcher appears (a
// panel that restarts). Events arrive on the main context that created the icon.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace quillmat::platform {

enum class IconButton { left, right, middle };
enum class IconEventKind { click, double_click, enter, leave, move, menu };

struct IconEvent {
    IconEventKind kind = IconEventKind::click;
    IconButton button = IconButton::left;
    bool released = true;  // for clicks: the button has come up again
    std::string action{};  // for menu: the chosen item's action
};

// One entry of the exported menu; an empty action is a separator.
struct MenuItem {
    std::string action;
    std::string label;
};

using IconHandler = std::function<void(const IconEvent&)>;

struct IconInfo {
    std::string id;
    std::string title;
    // The menu's entries as they are to be shown now; none: no menu is exported.
    std::function<std::vector<MenuItem>()> menu{};
};

// Whether some process owns the StatusNotifierWatcher name on `bus`.
bool watcher_present(GDBusConnection* bus);

// The D-Bus object of the item: exported on `bus` under a name of its own, which it owns while
// it lives.
class StatusNotifierItem {
public:
    static Result<std::unique_ptr<StatusNotifierItem>> create(GDBusConnection* bus, IconInfo info,
                                                              IconHandler handler);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    const std::string& bus_name() const;
    // Announces the item to the watcher; fails without one.
    Status register_with_watcher();

    struct Impl;

private:
    explicit StatusNotifierItem(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The icon as the application uses it: the D-Bus item when a watcher is there, else GTK's.
class StatusIcon {
public:
    enum class Kind { status_notifier_item, gtk_status_icon };

    // Needs GTK initialised for the fallback.
    static Result<std::unique_ptr<StatusIcon>> create(IconInfo info, IconHandler handler);
    ~StatusIcon();
    StatusIcon(const StatusIcon&) = delete;
    StatusIcon& operator=(const StatusIcon&) = delete;

    Kind kind() const;

    struct Impl;

private:
    explicit StatusIcon(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmat::platform
