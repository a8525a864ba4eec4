/*
 * Lets one process per socket path act as the primary instance and later launches signal it.
 * Acquiring first tries to connect: success means another instance is running, and the caller gets
 * a non-primary object. Otherwise it binds and listens on the path itself, trying again when
 * another launch gets there first. The connection carries no data; its arrival alone triggers the
 * callback that `listen` installs on the GLib main loop.
 */
#include "platform/single_instance.h"

#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quillmat::platform {
namespace fs = std::filesystem;

namespace {

// Reads errno, so callers must put back a saved value if another call came in between.
Error sys_error(const std::string& what) { return Error(what, std::strerror(errno)); }

// A folder only this user can use: refuse one that someone else created or others can enter.
Status private_folder(const fs::path& dir) {
    // An existing folder is accepted here and judged below. Using lstat means a symlink is refused
    // even if it leads to a suitable folder. Any group or other permission bit also refuses it:
    // 0755 & 077 leaves 055, while 0700 leaves 0.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return sys_error("cannot create " + dir.string());
    }
    struct stat st{};
    if (lstat(dir.c_str(), &st) != 0) return sys_error("cannot inspect " + dir.string());
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
        return Error(dir.string() + " is not a private folder of this user");
    }
    return {};
}

Result<sockaddr_un> address_of(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
    // The path must leave room for its terminating NUL: with the 108-byte `sun_path` of Linux, 107
    // characters is the longest accepted.
    if (s.size() >= sizeof addr.sun_path) return Error("socket path too long: " + s);
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return addr;
}

int new_socket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Waits (briefly) until the running instance has taken the connection and closed it.
void wait_for_hand_over(int fd) {
    pollfd p{fd, POLLIN, 0};
    // The running instance sends nothing, so its close is what makes the socket readable. After
    // two seconds the launch gives up waiting and still counts as handed over.
    if (poll(&p, 1, 2000) > 0) {
        char c;
        (void)!read(fd, &c, 1);
    }
}

}  // namespace

// For the id "demo" and user 1000 the fallback is /tmp/demo-1000/demo.sock. The user id keeps
// different users' folders apart, and `acquire` creates the folder.
fs::path single_instance_socket(std::string_view app_id) {
    const std::string name = std::string(app_id) + ".sock";
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt && fs::is_directory(rt)) {
        return fs::path(rt) / name;
    }
    return fs::path("/tmp") / (std::string(app_id) + "-" + std::to_string(getuid())) / name;
}

struct SingleInstance::Impl {
    fs::path path;
    int fd = -1;
    bool primary = false;
    guint source = 0;
    std::function<void()> on_second;

    ~Impl() {
        // The source goes before the descriptor closes, so the main loop does not poll a closed
        // one. Only the primary removes the socket file; a second launch would otherwise cut off
        // the running instance.
        if (source) g_source_remove(source);
        if (fd >= 0) close(fd);
        if (primary) unlink(path.c_str());
    }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;
SingleInstance::~SingleInstance() = default;

// A moved-from object has no `impl_` and counts as not primary.
bool SingleInstance::is_primary() const { return impl_ && impl_->primary; }

Result<SingleInstance> SingleInstance::acquire(const fs::path& socket_path) {
    // Whoever can reach the socket can drive this instance: only the user's own folder will do.
    if (auto st = private_folder(socket_path.parent_path()); !st) return std::move(st).error();
    auto addr = address_of(socket_path);
    if (!addr) return std::move(addr).error();
    auto impl = std::make_unique<Impl>();
    impl->path = socket_path;

    // If two launches both find no socket, one binds and the other gets EADDRINUSE; on its next
    // round the loser connects to the winner. The limit keeps repeated races from looping forever.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = new_socket();
        if (fd < 0) return sys_error("cannot create a socket");
        if (connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
            wait_for_hand_over(fd);
            close(fd);
            return SingleInstance(std::move(impl));
        }
        // Saved because close may overwrite errno, and the value decides what happens next.
        const int connect_errno = errno;
        close(fd);
        // Nobody listens: a socket left by an instance that died is taken over.
        if (connect_errno == ECONNREFUSED) unlink(socket_path.c_str());
        else if (connect_errno != ENOENT) {
            errno = connect_errno;
            return sys_error("cannot reach the running instance at " + socket_path.string());
        }

        const int lfd = new_socket();
        if (lfd < 0) return sys_error("cannot create a socket");
        // The socket file is created without group or other permissions. The umask belongs to the
        // whole process, so it is restored right after bind.
        const mode_t old = umask(077);
        const int bound = bind(lfd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
        const int bind_errno = errno;
        umask(old);
        if (bound == 0 && ::listen(lfd, 8) == 0) {
            impl->fd = lfd;
            impl->primary = true;
            return SingleInstance(std::move(impl));
        }
        close(lfd);
        errno = bind_errno;
        if (bind_errno != EADDRINUSE) return sys_error("cannot listen at " + socket_path.string());
        // Another launch bound it first: try to hand over to that one.
    }
    return Error("cannot settle which instance runs at " + socket_path.string());
}

void SingleInstance::listen(std::function<void()> on_second) {
    // Does nothing on a non-primary object, and a second call keeps the first callback. Launches
    // that connect before this call wait in the socket's backlog.
    if (!is_primary() || impl_->source) return;
    impl_->on_second = std::move(on_second);
    impl_->source = g_unix_fd_add(
        impl_->fd, G_IO_IN,
        [](gint fd, GIOCondition, gpointer data) -> gboolean {
            // The source holds the address of the heap-allocated Impl, which stays the same when
            // the SingleInstance is moved.
            auto* impl = static_cast<Impl*>(data);
            const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                // Closing first releases the waiting launch, so it does not have to sit through
                // the callback. Further queued connections make the source fire again.
                close(client);
                if (impl->on_second) impl->on_second();
            }
            return G_SOURCE_CONTINUE;
        },
        impl_.get());
}

}  // namespace quillmat::platform
