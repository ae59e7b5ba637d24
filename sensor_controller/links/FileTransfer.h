#pragma once
// One streamed recording sent over the file link (port 2002), as the Write Data Thread does it:
// "TS:" + the header time tag, "FL:" + the transfer length (u64), "SC:" + the element size (u32)
// and the 542-byte header unasked; then one line record per "RD:" from the GUI, straight from
// the archive's slot; then the final 24-byte pitch/roll block and the 10-byte trailer unasked.
// A cancelled recording answers the pending "RD:" with "RESET".
//
// The wait for a record re-checks the cancel flag, the recording's stream number and the link,
// so a scan stopped while the GUI waits ends the transfer instead of hanging it. The closing
// blocks are sent only once the recording's own scan has finished with its trailer; a recording
// cancelled or replaced by then gets "RESET" instead.
#include "platform/Socket.h"

#include <cstdint>
#include <functional>

class RawArchive;
class MessageSink;

class FileTransfer {
public:
    // NotReady: the archive's current recording has no header yet (its own signal follows).
    enum class Outcome : uint8_t { Complete, Cancelled, LinkFailed, NotReady };

    static constexpr uint32_t kRetryMs = 100;  // after a receive time-out, between slot looks

    FileTransfer(RawArchive& archive, MessageSink* logger) : archive_(archive), logger_(logger) {}

    // Sends the archive's current recording on `peer`. `linkUsable` is asked between waits; false
    // (stop requested or links restarting) ends the transfer as a link failure.
    Outcome Run(platform::Socket& peer, const std::function<bool()>& linkUsable);

private:
    enum class Request : uint8_t { Next, Failed };
    Request WaitForRequest(platform::Socket& peer, const std::function<bool()>& linkUsable);
    bool Cancelled(uint32_t stream) const;
    Outcome Cancel(platform::Socket& peer);

    RawArchive& archive_;
    MessageSink* logger_;
};
