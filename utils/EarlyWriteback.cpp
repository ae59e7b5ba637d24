/*
 * Asks the kernel to start writing each long enough stretch of a growing file.
 */
#include "utils/EarlyWriteback.h"

#include <fcntl.h>

void EarlyWriteback::Written(int fd, uint64_t end)
{
    // The first test keeps the unsigned difference from wrapping while end is still within the
    // head page.
    if (end <= from_ || end - from_ < stretch_)
        return;
    ::sync_file_range(fd, static_cast<off_t>(from_), static_cast<off_t>(end - from_), SYNC_FILE_RANGE_WRITE);
    from_ = end;
}
