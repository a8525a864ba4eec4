// What an update install cut short leaves behind: the install run in a child process that is
// killed right after a given move, as a kill or a crash at that moment would leave the tree for
// the next start.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "platform/update/package_install.h"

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

// The staging folder an install left in `prefix`; empty when there is none.
inline std::filesystem::path staging_folder(const std::filesystem::path& prefix) {
    for (const auto& e : std::filesystem::directory_iterator(prefix)) {
        if (e.path().filename().string().starts_with(".birch_run-update")) return e.path();
    }
    return {};
}

}  // namespace testsupport
