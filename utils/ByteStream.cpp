/*
 * Fills a caller's buffer from a stream by repeating short receives, and sorts the way it ended
 * into one ReadStatus.
 */
#include "utils/ByteStream.h"

#include "platform/Socket.h"

ReadStatus ReadExact(ByteStream& stream, std::span<uint8_t> out, uint16_t& error,
                     std::optional<platform::SteadyTime> deadline, std::size_t* received)
{
    std::size_t have = 0;
    ReadStatus status = ReadStatus::Ok;
    error = 0;
    while (have < out.size()) {
        const long n = stream.ReceiveSome(out.subspan(have), error);
        if (n > 0) {
            have += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            error = platform::kSocketPeerClosed;
            status = ReadStatus::Closed;
            break;
        }
        if (error != platform::kSocketTimedOut) {
            status = ReadStatus::Failed;
            break;
        }
        // The deadline is tested only after a receive has timed out, so data that keeps arriving
        // past it is still read to the end.
        if (!deadline || platform::Now() >= *deadline) {
            status = ReadStatus::TimedOut;
            break;
        }
    }
    if (received)
        *received = have;
    return status;
}
