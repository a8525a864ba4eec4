// What an update install cut short leaves behind: the install run in a child process that is
// killed right after a given move, as a kill or a crash at that moment would leave the tree for
// the next start. And an install still under way in another process: one stopped after a move,
// to be let go on once the test has looked.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <map>
#include <string>

#include "platform/update/package_install.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

inline void install_killed_after(std::size_t kill_after, const std::string& package,
                                 const std::filesystem::path& prefix) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        quillmat::platform::InstallObserver observer;
        observer.file_moved = [&](std::size_t moved, std::size_t) {
            if (moved == kill_after) raise(SIGKILL);
        };
        (void)quillmat::platform::install_package(package, quillmat::platform::InstallTarget{prefix}, observer);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "killed after move " << kill_after;
}

// An install run in a child process that stops itself right after move `pause_after`, and goes
// on when told. A child still there at the end is killed.
class PausedInstall {
public:
    PausedInstall(std::size_t pause_after, const std::string& package, const std::filesystem::path& prefix) {
        child_ = fork();
        if (child_ == 0) {
            quillmat::platform::InstallObserver observer;
            observer.file_moved = [&](std::size_t moved, std::size_t) {
                if (moved == pause_after) raise(SIGSTOP);
            };
            auto st = quillmat::platform::install_package(package, quillmat::platform::InstallTarget{prefix}, observer);
            if (!st) std::fprintf(stderr, "the paused install failed: %s\n", st.error().chain().c_str());
            _exit(st ? 0 : 1);
        }
        int status = 0;
        paused_ = child_ > 0 && waitpid(child_, &status, WUNTRACED) == child_ && WIFSTOPPED(status);
    }
    ~PausedInstall() {
        if (child_ <= 0) return;
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
    }
    PausedInstall(const PausedInstall&) = delete;
    PausedInstall& operator=(const PausedInstall&) = delete;

    // Whether the install stopped where asked (rather than failing or ending first).
    bool paused() const { return paused_; }

    // Lets the install go on to its end; whether it succeeded.
    bool finish() {
        if (child_ <= 0) return false;
        kill(child_, SIGCONT);
        int status = 0;
        const bool waited = waitpid(child_, &status, 0) == child_;
        child_ = -1;
        return waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t child_ = -1;
    bool paused_ = false;
};

// Every entry below `root` with its kind, and for a file its size and a hash of its bytes (a
// program may be large): for telling whether anything changed.
inline std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const auto rel = std::filesystem::relative(e.path(), root).string();
        if (e.is_symlink()) out[rel] = "link " + std::filesystem::read_symlink(e.path()).string();
        else if (e.is_directory()) out[rel] = "folder";
        else {
            const std::string bytes = read_file(e.path());
            out[rel] = "file of " + std::to_string(bytes.size()) + " bytes, hash " +
                       std::to_string(std::hash<std::string>{}(bytes));
        }
    }
    return out;
}

// The staging folder an install left in `prefix`; empty when there is none.
inline std::filesystem::path staging_folder(const std::filesystem::path& prefix) {
    for (const auto& e : std::filesystem::directory_iterator(prefix)) {
        if (e.path().filename().string().starts_with(".birch_run-update")) return e.path();
    }
    return {};
}

}  // namespace testsupport
