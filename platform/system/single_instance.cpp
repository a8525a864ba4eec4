#include "platform/system/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/base/logging.h"
#include "core/base/unique_fd.h"

namespace quillmat::platform {
namespace fs = std::filesystem;

namespace {

// A folder only this user can use: refuse one that someone else created or others can enter.
Status private_folder(const fs::path& dir) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return os_error("cannot create " + dir.string());
    }
    struct stat st{};
    if (lstat(dir.c_str(), &st) != 0) return os_error("cannot inspect " + dir.string());
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
        return Error(dir.string() + " is not a private folder of this user");
    }
    return {};
}

Result<sockaddr_un> address_of(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
    if (s.size() >= sizeof addr.sun_path) return Error("socket path too long: " + s);
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return addr;
}

int new_socket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

constexpr char HANDED_OVER = '1';
// The running instance answers once its loop takes the connection, which may wait for a busy
// main thread; an instance that is ending never answers.
constexpr int HAND_OVER_WAIT_MS = 5000;
constexpr auto SETTLE_LIMIT = std::chrono::seconds(20);

// True when the running instance acknowledged the hand-over.
bool handed_over(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, HAND_OVER_WAIT_MS) <= 0) return false;
    char c = 0;
    return read(fd, &c, 1) == 1 && c == HANDED_OVER;
}

bool private_to_user(const char* dir) {
    struct stat st{};
    return lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

fs::path single_instance_socket(std::string_view app_id) {
    const std::string name = std::string(app_id) + ".sock";
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
        if (private_to_user(rt)) return fs::path(rt) / name;
        logging::log(logging::Level::warn, std::string("XDG_RUNTIME_DIR ") + rt +
                                 " is not a private folder of this user; using a private folder in /tmp");
    }
    return fs::path("/tmp") / (std::string(app_id) + "-" + std::to_string(getuid())) / name;
}

struct SingleInstance::Impl {
    fs::path path;
    UniqueFd lock;  // held by the running instance for its whole life
    UniqueFd fd;
    bool primary = false;
    guint source = 0;
    std::function<void()> on_second;

    ~Impl() { release(); }

    void release() {
        if (source) g_source_remove(source);
        source = 0;
        fd.reset();
        // Only the lock holder may remove the socket; it does so before letting the lock go.
        if (primary && lock) unlink(path.c_str());
        lock.reset();
    }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;
SingleInstance::~SingleInstance() = default;

bool SingleInstance::is_primary() const { return impl_ && impl_->primary; }

Result<SingleInstance> SingleInstance::acquire(const fs::path& socket_path) {
    // Whoever can reach the socket can drive this instance: only the user's own folder will do.
    if (auto st = private_folder(socket_path.parent_path()); !st) return std::move(st).error();
    auto addr = address_of(socket_path);
    if (!addr) return std::move(addr).error();
    auto impl = std::make_unique<Impl>();
    impl->path = socket_path;
    const fs::path lock_path = socket_path.string() + ".lock";

    const auto deadline = std::chrono::steady_clock::now() + SETTLE_LIMIT;
    while (std::chrono::steady_clock::now() < deadline) {
        UniqueFd client(new_socket());
        if (!client) return os_error("cannot create a socket");
        if (connect(client.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
            if (handed_over(client.get())) return SingleInstance(std::move(impl));
            // It is ending (or stuck): settle again, taking over once its lock is free.
        }
        client.reset();

        // The lock decides who runs: only its holder removes and binds the socket, so a launch
        // that lost can never unlink the winner's fresh socket.
        UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!lock) return os_error("cannot open " + lock_path.string());
        if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            unlink(socket_path.c_str());
            UniqueFd listener(new_socket());
            if (!listener) return os_error("cannot create a socket");
            const mode_t old = umask(077);
            const int bound = bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
            umask(old);
            if (bound != 0 || ::listen(listener.get(), 16) != 0) {
                return os_error("cannot listen at " + socket_path.string());
            }
            impl->lock = std::move(lock);
            impl->fd = std::move(listener);
            impl->primary = true;
            return SingleInstance(std::move(impl));
        }
        if (errno != EWOULDBLOCK) return os_error("cannot lock " + lock_path.string());
        // Another launch holds the lock and is about to listen, or is ending: ask again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Error("cannot settle which instance runs at " + socket_path.string());
}

void SingleInstance::release() {
    if (impl_) impl_->release();
}

void SingleInstance::listen(std::function<void()> on_second) {
    if (!is_primary() || impl_->source) return;
    impl_->on_second = std::move(on_second);
    impl_->source = g_unix_fd_add(
        impl_->fd.get(), G_IO_IN,
        [](gint fd, GIOCondition, gpointer data) -> gboolean {
            auto* impl = static_cast<Impl*>(data);
            UniqueFd client(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (client) {
                (void)!write(client.get(), &HANDED_OVER, 1);
                client.reset();
                if (impl->on_second) impl->on_second();
            }
            return G_SOURCE_CONTINUE;
        },
        impl_.get());
}

}  // namespace quillmat::platform
