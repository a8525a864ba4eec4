/*
 * Reads the running program's path and arguments from /proc/self and replaces the process image
 * through execv. exec_replacing_self builds the argument array first, then marks the descriptors,
 * then calls execv. If execv fails the marks remain, but the descriptors stay open and this
 * process carries on with the returned error.
 */
#include "platform/update/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace quillmat::platform {

namespace {

void mark_all_close_on_exec() {
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11 lack the flag: walk the open descriptors instead.
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    const int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        // The entries "." and ".." turn into 0 in atoi and drop out with the standard streams.
        if (fd > 2 && fd != own) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    closedir(dir);
}

}  // namespace

std::filesystem::path own_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    // Each argument ends in a NUL: "a\0\0b\0" gives "a", "" and "b", and the final NUL adds no
    // extra empty argument.
    for (std::size_t i = 0; i < all.size();) {
        const auto end = all.find('\0', i);
        args.push_back(all.substr(i, end - i));
        if (end == std::string::npos) break;
        i = end + 1;
    }
    return args;
}

Error exec_replacing_self(const std::filesystem::path& executable, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    std::string name = executable.string();
    if (args.empty()) argv.push_back(name.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    mark_all_close_on_exec();
    execv(executable.c_str(), argv.data());
    return Error("cannot start " + executable.string(), std::strerror(errno));
}

}  // namespace quillmat::platform
