/*
 * Reads a file, or an open descriptor, to end-of-file in 64 KiB chunks rather than by reported
 * size, and returns the bytes or the errno of the failed open or read.
 */
#include "whole_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tuvrek/unique_fd.hpp"

namespace tuvrek {

Result<std::string, int> read_whole_file(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(errno);
    return read_to_end(fd.get());
}

Result<std::string, int> read_to_end(int fd) {
    std::string content;
    char buffer[65536];
    for (;;) {
        // A read interrupted by a signal (EINTR) is retried; any other error ends the read with
        // its errno.
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            content.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            return content;
        } else if (errno != EINTR) {
            return fail(errno);
        }
    }
}

}  // namespace tuvrek
