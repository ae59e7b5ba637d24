#pragma once
// Positional reads of a file descriptor that neither move nor use its offset, so that threads
// sharing a descriptor (and a reader beside a writer) never disturb each other.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace fileio {

// Reads `size` bytes at `offset` into `out`, fewer only where the file ends sooner: a read
// interrupted by a signal is taken up again, a short one goes on where it stopped. The count
// read, or nothing on a read error (errno tells which).
std::optional<std::size_t> ReadUpTo(int fd, uint64_t offset, char* out, std::size_t size);

}  // namespace fileio
