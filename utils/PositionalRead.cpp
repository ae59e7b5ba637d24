/*
 * Fills a caller's buffer from a given file position by repeating pread for the part still
 * missing.
 */
#include "utils/PositionalRead.h"

#include <unistd.h>

#include <cerrno>

namespace fileio {

std::optional<std::size_t> ReadUpTo(int fd, uint64_t offset, char* out, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        // Zero means end of file here, as the loop never asks for zero bytes.
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

}  // namespace fileio
