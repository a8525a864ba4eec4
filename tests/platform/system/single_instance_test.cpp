/*
 * Exercises SingleInstance::acquire on real Unix sockets in temporary folders and checks which
 * launch becomes the primary. A primary has to call listen and keep the GLib main context turning,
 * because a later launch waits inside acquire until its connection is taken. For that reason the
 * competing launches run in a thread or in forked children beside the serving loop. Other cases
 * cover a stale socket file, cleanup when the primary ends, and the folder checks behind the
 * socket path.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>

#include "platform/system/single_instance.h"
#include "tests/support/temp_dir.h"

using quillmat::platform::SingleInstance;
using quillmat::platform::single_instance_socket;

namespace {

// Iterates the default main context until `cond` holds or about five seconds pass.
bool pump_until(const std::function<bool()>& cond) {
    for (int i = 0; i < 500 && !cond(); ++i) {
        // FALSE makes each iteration non-blocking, so this drains what is ready and the time limit
        // stays with the outer loop: 500 rounds of 10 ms.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(10000);
    }
    // Asked once more because the last round sleeps after its check, and the condition may have
    // come true meanwhile.
    return cond();
}

}  // namespace

TEST(SingleInstance, SecondLaunchHandsOverToTheFirst) {
    testsupport::TempDir tmp;
    const auto socket = tmp / "app.sock";
    auto first = SingleInstance::acquire(socket);
    ASSERT_TRUE(first) << first.error().chain();
    ASSERT_TRUE(first->is_primary());
    int handed_over = 0;
    first->listen([&] { ++handed_over; });

    // The later launch blocks until the first has taken its connection, so it runs beside the loop.
    std::optional<bool> second_primary;
    std::jthread second([&] {
        auto s = SingleInstance::acquire(socket);
        second_primary = s && s->is_primary();
    });
    EXPECT_TRUE(pump_until([&] { return handed_over == 1; }));
    second.join();
    // The join above orders the thread's write before this read. An empty optional does not equal
    // false, so the thread must have stored a result.
    EXPECT_EQ(second_primary, false);
}

TEST(SingleInstance, SocketLeftByADeadInstanceIsTakenOver) {
    testsupport::TempDir tmp;
    const auto socket = tmp / "app.sock";
    {
        // A bound socket whose process is gone: nobody accepts on it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Closing a bound Unix socket does not unlink its path, so the file stays behind with no
        // listener.
        close(fd);
    }
    auto instance = SingleInstance::acquire(socket);
    ASSERT_TRUE(instance) << instance.error().chain();
    EXPECT_TRUE(instance->is_primary());
}

TEST(SingleInstance, EndOfThePrimaryFreesTheSocket) {
    testsupport::TempDir tmp;
    const auto socket = tmp / "app.sock";
    { auto first = SingleInstance::acquire(socket); ASSERT_TRUE(first && first->is_primary()); }
    // The first instance was destroyed at the end of the block above. This is checked before the
    // next acquire, which would also succeed over a leftover file.
    EXPECT_FALSE(std::filesystem::exists(socket));
    auto again = SingleInstance::acquire(socket);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->is_primary());
}

TEST(SingleInstance, RefusesAFolderOthersCanEnter) {
    testsupport::TempDir tmp;
    std::filesystem::create_directory(tmp / "shared");
    // An explicit chmod is needed because the umask would strip bits from the mode given at
    // creation.
    chmod((tmp / "shared").c_str(), 0777);
    auto instance = SingleInstance::acquire(tmp / "shared/app.sock");
    ASSERT_FALSE(instance);
    EXPECT_NE(instance.error().message().find("not a private folder"), std::string::npos);
}

TEST(SingleInstance, SocketLivesInTheRuntimeFolderElseAPrivateTmpFolder) {
    testsupport::TempDir tmp;
    {
        testsupport::ScopedEnv rt("XDG_RUNTIME_DIR", tmp.path().c_str());
        EXPECT_EQ(single_instance_socket("org.example.app"), tmp / "org.example.app.sock");
    }
    // The user id keeps users apart in the shared /tmp: id 1000 gives
    // /tmp/org.example.app-1000/org.example.app.sock.
    const auto fallback =
        std::filesystem::path("/tmp") / ("org.example.app-" + std::to_string(getuid())) / "org.example.app.sock";
    {
        testsupport::ScopedEnv rt("XDG_RUNTIME_DIR", nullptr);
        EXPECT_EQ(single_instance_socket("org.example.app"), fallback);
    }
    // A runtime folder others can enter is no place for the socket: the private fallback is used.
    std::filesystem::create_directory(tmp / "open");
    chmod((tmp / "open").c_str(), 0777);
    // Three unsuitable values: a folder with mode 0777, the shared /tmp itself, and a path that
    // does not exist.
    for (const auto& dir : {(tmp / "open").string(), std::string("/tmp"), (tmp / "missing").string()}) {
        testsupport::ScopedEnv rt("XDG_RUNTIME_DIR", dir.c_str());
        EXPECT_EQ(single_instance_socket("org.example.app"), fallback) << dir;
    }
}

namespace {

// One launch in a child process: reports 'P' (running instance) or 'S' (handed over) on `out`;
// the running instance then serves later launches until it is killed.
[[noreturn]] void launch(const std::filesystem::path& socket, int out) {
    auto instance = SingleInstance::acquire(socket);
    // 'E' stands for a failed acquire; it makes the parent's comparison with "PS" fail.
    const char role = !instance ? 'E' : instance->is_primary() ? 'P' : 'S';
    (void)!write(out, &role, 1);
    // _exit skips the exit handlers and stdio buffers inherited from the test runner through fork.
    if (role != 'P') _exit(0);
    instance->listen([] {});
    // TRUE blocks until a source is ready. The loop never returns, which keeps the instance alive
    // to take the other child's connection.
    for (;;) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace

TEST(SingleInstance, TwoLaunchesOverAStaleSocketGiveExactlyOneInstance) {
    // The outcome depends on how the two children interleave, so the race is repeated, each round
    // with a fresh folder and stale socket.
    for (int round = 0; round < 300; ++round) {
        testsupport::TempDir tmp;
        const auto socket = tmp / "app.sock";
        {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strcpy(addr.sun_path, socket.c_str());
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            close(fd);
        }
        int roles[2];
        ASSERT_EQ(pipe2(roles, O_CLOEXEC), 0);
        pid_t children[2];
        for (auto& child : children) {
            child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) launch(socket, roles[1]);
        }
        // With the parent's write end closed, the read below meets end of file once both children
        // have exited, instead of waiting for the timeout.
        close(roles[1]);
        std::string seen;
        pollfd p{roles[0], POLLIN, 0};
        while (seen.size() < 2 && poll(&p, 1, 60000) > 0) {
            char c;
            if (read(roles[0], &c, 1) != 1) break;
            seen += c;
        }
        close(roles[0]);
        for (const pid_t child : children) {
            // The primary loops forever and must be killed. The other child may have exited
            // already, but its id stays valid until waitpid reaps it.
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        // The reports arrive in either order, so they are sorted: "SP" becomes "PS", while two
        // primaries would give "PP".
        std::sort(seen.begin(), seen.end());
        ASSERT_EQ(seen, "PS") << "round " << round;
    }
}
