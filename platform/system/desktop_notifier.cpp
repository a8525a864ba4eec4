/*
 * Posts a title and a body as a libnotify notification. The texts are prepared before the lock is
 * taken and a problem is logged after it is released, so the lock covers little more than the
 * libnotify calls.
 */
#include "platform/system/desktop_notifier.h"

#include <libnotify/notify.h>

#include <memory>

#include <fmt/format.h>

#include "core/base/free.h"
#include "core/base/glib_error.h"
#include "core/base/logging.h"
#include "core/base/utf8.h"

namespace quillmat::platform {

namespace {

constexpr const char* APP_NAME = "Birch Run";

bool init_once() {
    // Initialised once even when threads meet here. A failure is kept too: later calls return
    // false without another attempt.
    static const bool ok = notify_init(APP_NAME);
    return ok;
}

}  // namespace

std::string escape_body(std::string_view text) {
    const std::string valid = utf8::lossy(text);
    gchar* escaped = g_markup_escape_text(valid.c_str(), static_cast<gssize>(valid.size()));
    std::string out(escaped);
    g_free(escaped);
    return out;
}

DesktopNotifier::DesktopNotifier() { init_once(); }

void DesktopNotifier::notify(const std::string& title, const std::string& body) {
    const std::string summary = utf8::lossy(title);
    const std::string message = escape_body(body);

    std::string problem;
    {
        std::lock_guard lock(post_mutex_);
        if (!init_once()) {
            problem = "libnotify could not be initialised";
        } else {
            std::unique_ptr<NotifyNotification, Free<g_object_unref>> n(
                notify_notification_new(summary.c_str(), message.c_str(), nullptr));
            GError* error = nullptr;
            if (!notify_notification_show(n.get(), &error)) problem = glib_error_text(error);
            else if (error) g_error_free(error);
        }
    }
    // exchange() returns the old value, so one of several failing threads logs. `problem` is
    // tested first, so a success does not use up the warning.
    if (!problem.empty() && !warned_.exchange(true)) {
        logging::log(logging::Level::warn, fmt::format("Desktop notifications are unavailable: {}", problem));
    }
}

}  // namespace quillmat::platform
