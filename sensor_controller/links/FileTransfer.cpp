#include "sensor_controller/links/FileTransfer.h"

#include "platform/Clock.h"
#include "processing/RawFormat.h"
#include "sensor_controller/archive/RawArchive.h"
#include "utils/MessageSink.h"

#include <sys/socket.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

constexpr std::array<uint8_t, 3> kRequest = {'R', 'D', ':'};
constexpr std::array<uint8_t, 5> kReset = {'R', 'E', 'S', 'E', 'T'};

template <typename T>
void Append(std::vector<uint8_t>& out, const T& value)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

void AppendText(std::vector<uint8_t>& out, const char* token)
{
    out.insert(out.end(), token, token + std::strlen(token));
}

// Room in the kernel for more than one line record (the largest is about 240 kB): the send of
// one record returns while the GUI still drains the one before, so the link never waits for
// this thread to come back for the next request.
constexpr int kSendBufferBytes = 4 << 20;

void WidenSendBuffer(platform::Socket& peer)
{
    if (!peer.Valid())
        return;
    int current = 0;
    socklen_t length = sizeof current;
    // The kernel reports twice the size asked for; a buffer already this large stays.
    if (getsockopt(peer.Fd(), SOL_SOCKET, SO_SNDBUF, &current, &length) == 0 && current >= kSendBufferBytes)
        return;
    const int bytes = kSendBufferBytes;
    setsockopt(peer.Fd(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);  // a refusal leaves the default
}

}  // namespace

bool FileTransfer::Cancelled(uint32_t stream) const
{
    // A new recording set up behind our back counts as a cancel of this one.
    return archive_.IsCancelled() || archive_.StreamNumber() != stream;
}

FileTransfer::Outcome FileTransfer::Cancel(platform::Socket& peer)
{
    Log(logger_, kLevelError, "Ethernet Data File XFer Cancelled");
    peer.SendAll(kReset);  // the GUI reads it in place of the element it asked for
    return Outcome::Cancelled;
}

FileTransfer::Request FileTransfer::WaitForRequest(platform::Socket& peer, const std::function<bool()>& linkUsable)
{
    // "RD:" may arrive split over several segments: gather exactly three bytes.
    std::array<uint8_t, 3> got{};
    std::size_t have = 0;
    while (have < got.size()) {
        uint16_t error = 0;
        const long n = peer.ReceiveSome(std::span<uint8_t>(got).subspan(have), &error);
        if (n > 0) {
            have += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && error == platform::kSocketTimedOut) {
            if (!linkUsable())
                return Request::Failed;
            platform::Sleep(kRetryMs);
            continue;
        }
        return Request::Failed;
    }
    return got == kRequest ? Request::Next : Request::Failed;
}

FileTransfer::Outcome FileTransfer::Run(platform::Socket& peer, const std::function<bool()>& linkUsable)
{
    // Sizes, number and header of one recording, taken together: a recording set up meanwhile
    // can never lend this one its sizes.
    RawArchive::StreamInfo info;
    if (!archive_.TakeStream(info))
        return Outcome::NotReady;
    WidenSendBuffer(peer);
    const uint32_t stream = info.stream;
    const uint64_t bytesTotal = info.transferLength;
    const uint32_t scanSize = info.elementSize;

    // The four unasked pieces go out in one send: the same bytes, one system call.
    std::vector<uint8_t> opening;
    opening.reserve(17 + 11 + 7 + sizeof(RawFileHeader));
    AppendText(opening, "TS:");
    Append(opening, info.time);
    AppendText(opening, "FL:");
    Append(opening, bytesTotal);
    AppendText(opening, "SC:");
    Append(opening, scanSize);
    opening.insert(opening.end(), info.header.begin(), info.header.end());
    if (!peer.SendAll(opening))
        return Outcome::LinkFailed;

    uint64_t sent = sizeof(RawFileHeader);
    const uint64_t limit = bytesTotal >= sizeof(RawTrailer) ? bytesTotal - sizeof(RawTrailer) : 0;
    while (sent < limit && scanSize > 0) {
        if (WaitForRequest(peer, linkUsable) != Request::Next)
            return Outcome::LinkFailed;
        std::span<const uint8_t> record;
        for (;;) {
            if (Cancelled(stream))
                return Cancel(peer);
            if (!linkUsable())
                return Outcome::LinkFailed;
            // One look now and one after up to 100 ms; a record made ready meanwhile wakes it.
            record = archive_.AcquireReadSlot(stream, 2);
            if (!record.empty())
                break;
        }
        // Sent straight from the slot; SendAll sends every byte or fails, so an element never
        // goes out short and the GUI's record boundaries hold. The archive hands the slot to no
        // recording until it is released here.
        const bool ok = peer.SendAll(record);
        archive_.ReleaseReadSlot(stream);
        if (!ok)
            return Outcome::LinkFailed;
        sent += record.size();
    }

    // The trailer is this recording's own: wait for its scan to finish or be cancelled (the scan
    // still averages the attitude after its last line), however long that takes.
    switch (archive_.WaitStreamEnd(stream, linkUsable)) {
        case RawArchive::StreamEnd::Finished:
            break;
        case RawArchive::StreamEnd::GaveUp:
            return Outcome::LinkFailed;
        case RawArchive::StreamEnd::Cancelled:
        case RawArchive::StreamEnd::Replaced:
            return Cancel(peer);
    }
    const PitchRollBlock pitchRoll = archive_.GetPitchRoll();
    const RawTrailer trailer = archive_.GetTrailer();
    std::vector<uint8_t> closing;
    Append(closing, pitchRoll);
    Append(closing, trailer);
    if (!peer.SendAll(closing))
        return Outcome::LinkFailed;
    if (logger_)
        logger_->LogMessage("Ethernet Data File Comm Send Complete");
    return Outcome::Complete;
}
