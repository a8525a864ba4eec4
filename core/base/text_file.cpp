/*
 * Reads a file in blocks until its end and hands the text on only if all of it is valid UTF-8.
 */
#include "core/base/text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/base/utf8.h"

namespace quillmat {

Result<std::string> read_text_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error(std::system_category().message(errno));
    std::string text;
    char buf[64 * 1024];
    while (true) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close() may change errno, so the reason for the failed read is kept first.
            const int err = errno;
            ::close(fd);
            return Error(std::system_category().message(err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked on the whole text, since a block may end inside a sequence.
    if (!utf8::is_valid(text)) return Error("stream did not contain valid UTF-8");
    return text;
}

}  // namespace quillmat
