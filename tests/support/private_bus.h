// A private D-Bus session bus with no services, run by dbus-daemon for the life of the object,
// and connections to it.
#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace testsupport {

class PrivateBus {
public:
    PrivateBus() {
        const auto socket = dir_ / "bus";
        const auto config = dir_ / "bus.conf";
        write_file(config, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
        std::string config_arg = "--config-file=" + config.string();
        std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), config_arg.data(),
                                   const_cast<char*>("--nofork"), nullptr};
        if (posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        address_ = "unix:path=" + socket.string();
        // The socket file appears before the daemon accepts on it: ready means a client got in.
        ready_ = pid_ > 0 && wait_until([&] {
                     if (!std::filesystem::exists(socket)) return false;
                     GDBusConnection* probe = connect();
                     if (!probe) return false;
                     g_object_unref(probe);
                     return true;
                 });
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }

    // A new connection (the caller unrefs it), or null.
    GDBusConnection* connect() const {
        return g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string address_;
    bool ready_ = false;
};

}  // namespace testsupport
