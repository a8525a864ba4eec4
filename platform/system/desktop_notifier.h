// Desktop notifications through the freedesktop notification service (libnotify).
//
// When no service is reachable (no D-Bus session, no notification daemon) nothing is shown and
// one warning is logged; notify() never fails.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "core/process/notifier.h"

namespace quillmat::platform {

class DesktopNotifier final : public notifier::Notifier {
public:
    DesktopNotifier();
    void notify(const std::string& title, const std::string& body) override;

private:
    // libnotify keeps one process-wide connection to the service that it sets up without a lock.
    std::mutex post_mutex_;
    std::atomic<bool> warned_{false};
};

// Notification servers may read the body as markup; this makes any text (a file name with
// '&' or '<') show as written. Invalid UTF-8 is replaced first, as the service needs valid text.
std::string escape_body(std::string_view text);

}  // namespace quillmat::platform
