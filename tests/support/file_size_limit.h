// A disk that runs out part way through a write: the process's file size limit, while the object
// lives. A write that crosses it is cut short at the limit and the next one fails (EFBIG), as
// writes on a full disk are cut short and then fail; the signal the kernel sends with it is
// ignored. The limit holds for every thread of the process.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>

namespace testsupport {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        if (getrlimit(RLIMIT_FSIZE, &old_) != 0) std::abort();
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::abort();
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_signal_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    void (*old_signal_)(int) = nullptr;
};

}  // namespace testsupport
