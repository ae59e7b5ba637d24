// CommServer's Read Commands Thread: reading, resynchronising, holding or reading ahead while a command runs.

#include "sensor_controller/links/CommServer.h"

#include "protocol/CommandIds.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/core/StatusReporter.h"
#include "sensor_controller/links/CommServerInternal.h"
#include "sensor_controller/links/CommandTargets.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

using namespace comm_server_internal;

namespace {

// How far the reader slides over garbage looking for the next header before it gives the link
// up: more than any packet the GUI sends.
constexpr uint32_t kMaxResyncBytes = 64 * 1024;
// The largest payload the topside sends (the full configuration).
constexpr std::size_t kMaxPayloadBytes = 380;

}  // namespace
// ---------------------------------------------------------------------------------------------
// Read Commands Thread

CommServer::ReadResult CommServer::ReadStatusBytes(std::span<uint8_t> buffer, int64_t& packetStartMs)
{
    // The connection the packet began on, held until the packet is through: a link closed by
    // the Connection Thread meanwhile reads as shut down, never as a descriptor given out again.
    if (!readLink_ || !readLink_->Valid())
        return ReadResult::Stopped;
    std::size_t got = 0;
    while (got < buffer.size()) {
        if (readerCutOff_)
            return ReadResult::Stopped;
        if (InboxBytes() > 0 || FillInbox()) {
            const std::size_t take = std::min(InboxBytes(), buffer.size() - got);
            std::memcpy(buffer.data() + got, inbox_.data() + inboxAt_, take);
            inboxAt_ += take;
            inboxWaiting_ = InboxBytes();
            got += take;
            readOffset_ += take;
            if (packetStartMs == 0)
                packetStartMs = WallMs();
            continue;
        }
        // Nothing has come: wait for the rest on the socket itself, with its poll-long time-out.
        uint16_t error = 0;
        std::size_t received = 0;
        const bool ok = readLink_->ReceiveExact(buffer.subspan(got), &error, &received);
        got += received;
        readOffset_ += received;
        if (got > 0 && packetStartMs == 0)
            packetStartMs = WallMs();
        if (ok)
            break;
        if (error != platform::kSocketTimedOut) {
            // Closed by this side (the stop, or a restart already under way), or by the topside
            // after the shutdown command: the packet cut short is no read error, and a loss, if
            // any, is reported already.
            if (readThread_.StopRequested() || restartLinks_ || linkLossReported_ || !connected_ ||
                (shutdownCommanded_ && packetStartMs != 0))
                return ReadResult::Stopped;
            lastReadError_ = error;
            return ReadResult::Closed;
        }
        if (readThread_.StopRequested() || restartLinks_ || !connected_)
            return ReadResult::Stopped;
        if (packetStartMs != 0 && WallMs() - packetStartMs > static_cast<int64_t>(settings_.packetRemainderLimitMs))
            return ReadResult::Overdue;
        // Between packets: the packets held during a wind-down that has ended run now, not at the
        // topside's next packet.
        if (packetStartMs == 0 && got == 0 && !hold_.Empty() && !HoldingPackets())
            return ReadResult::Idle;
    }
    return ReadResult::Ok;
}

void CommServer::PacketOverdue(std::size_t expectedBytes)
{
    char reason[256];
    std::snprintf(reason, sizeof reason,
                  "WARNING: the topside at %s began a packet (%zu bytes) and sent no more of it for %.1f s: link lost",
                  statusPeerHost_.c_str(), expectedBytes, static_cast<double>(settings_.packetRemainderLimitMs) / 1000.0);
    SignalLinkLost(reason);
}

CommServer::ReadResult CommServer::Resynchronise(std::array<uint8_t, PacketHdr::kSize>& header, int64_t& packetStartMs)
{
    // Slide over the stream one byte at a time until a valid header lines up. The old reader
    // discarded a fixed 1024 bytes, swallowing whatever commands they held (a laser-off among
    // them) and stalling until that many had come. Garbage that stops coming half-way is waited
    // for as the rest of a packet is.
    for (uint32_t skipped = 0; skipped < kMaxResyncBytes; ++skipped) {
        std::memmove(header.data(), header.data() + 1, header.size() - 1);
        std::array<uint8_t, 1> next{};
        packetStartMs = WallMs();
        if (const ReadResult result = ReadStatusBytes(next, packetStartMs); result != ReadResult::Ok)
            return result;
        header.back() = next[0];
        PacketHdr parsed;
        if (PacketHdr::Check(header, parsed) == PacketResult::Ok)
            return ReadResult::Ok;
    }
    return ReadResult::Closed;
}

void CommServer::ReadCommandsLoop()
{
    Thread& self = readThread_;
    std::array<uint8_t, PacketHdr::kSize> header{};
    bool haveHeader = false;  // a header found by resynchronising, not yet handled
    int64_t packetStartMs = 0;
    // A read that ended the link: the lost link is reported (a packet stopped half-way says so).
    auto lost = [&](ReadResult result, std::size_t expected) {
        haveHeader = false;
        packetStartMs = 0;
        // What the connection sent is obeyed before the restart acts, as every command read.
        if (!self.StopRequested()) {
            ReleaseHeldPackets();
            RunReadAhead();
        }
        ahead_.clear();
        EndHold();
        ReleaseReadLink();
        if (self.StopRequested())
            return;
        if (result == ReadResult::Overdue)
            PacketOverdue(expected);
        else if (result == ReadResult::Closed)
            SignalLinkLost();
        // The Connection Thread clears the connected flag within one poll.
        self.SleepFor(kPollMs);
    };
    while (!self.StopRequested()) {
        if (!readLink_) {
            if (!WaitForReadLink(self))
                break;
            if (!TakeReadLink()) {
                self.SleepFor(kGuardPollMs);
                continue;
            }
            // The connection is held while the sensor gets ready: the topside is told the sensor
            // is initialised a moment before it counts as ready, and a link lost in between (the
            // topside sent its shutdown command and closed) is restarted only once what it sent
            // is taken in, as later (bounded by the restart's wait).
            if (!WaitSensorReady(self))
                break;
        }
        // While a stopped scan winds down the new connection is served its status and read:
        // its stop commands act at once, its other packets wait in order for the end of the
        // wind-down (or for the link to go, when they are obeyed before the restart).
        // A topside that floods the link meanwhile is still read: its stops act at once.
        if (!hold_.Empty() && !HoldingPackets())
            ReleaseHeldPackets();
        // Caught up with the topside: what was read ahead acts before the reader waits, until
        // the next packet has come whole (the rest of a write the topside's loaded machine sent
        // late): that one is read first, so a stop in it waits behind one command at most.
        if (!ahead_.empty() && !MoreWaiting())
            RunReadAhead(AheadRun::UntilMoreWaits);
        if (!haveHeader) {
            packetStartMs = 0;
            if (const ReadResult result = ReadStatusBytes(header, packetStartMs); result != ReadResult::Ok) {
                if (result != ReadResult::Idle)
                    lost(result, header.size());
                continue;
            }
        }
        lastPacketAtMs_ = WallMs();  // the topside is alive, whatever it sent
        haveHeader = false;
        PacketHdr parsed;
        if (PacketHdr::Check(header, parsed) != PacketResult::Ok) {
            std::printf("Ethernet Comm read error - invalid hdr\n");
            std::fflush(stdout);
            LogLevel(kLevelError, "Ethernet Comm read error - invalid packet header.");
            if (const ReadResult result = Resynchronise(header, packetStartMs); result == ReadResult::Ok)
                haveHeader = true;
            else
                lost(result, header.size());
            continue;
        }
        // Every handler is quick (the slow pan-tilt work runs on its own thread), so the next
        // packet, a laser-off among them, is read at once.
        HandlePacket(parsed, header, packetStartMs);
        lastPacketAtMs_ = WallMs();
        packetStartMs = 0;
    }
    ReleaseReadLink();
}

bool CommServer::WaitForReadLink(Thread& self)
{
    while (!self.StopRequested()) {
        if (connected_)
            return true;
        {
            std::lock_guard lock(readerLock_);
            if (drainingReader_ && readerGeneration_ != linkGeneration_.load())
                return true;
        }
        if (!self.SleepFor(kPollMs))
            return false;
    }
    return false;
}

bool CommServer::WaitSensorReady(Thread& self)
{
    while (data_ && !data_->IsReady()) {
        if (!self.SleepFor(kPollMs))
            return false;
    }
    return !self.StopRequested();
}

bool CommServer::TakeReadLink()
{
    std::lock_guard lock(readerLock_);
    // Up, or being restarted and not yet taken in: the restart closes it only after the reader.
    const bool drainOwed = drainingReader_ && readerGeneration_ != linkGeneration_.load();
    if ((!connected_ || restartLinks_) && !drainOwed)
        return false;
    auto link = statusServer_->PeerSocket();
    if (!link)
        return false;
    readerGeneration_ = linkGeneration_.load();
    readLink_ = std::move(link);
    EmptyInbox();
    // The start of a packet the topside began while it waited behind another, read already.
    if (!begunAtAccept_.empty()) {
        if (inbox_.size() < kInboxBytes)
            inbox_.resize(kInboxBytes);
        std::copy(begunAtAccept_.begin(), begunAtAccept_.end(), inbox_.begin());
        inboxEnd_ = begunAtAccept_.size();
        inboxWaiting_ = inboxEnd_;
        begunAtAccept_.clear();
    }
    readOffset_ = 0;
    staleBytes_ = staleBytesAtAccept_.load();
    readerHoldsLink_ = true;
    readerCutOff_ = false;
    return true;
}

void CommServer::ReleaseReadLink()
{
    // What the reader took from the socket belongs to this connection only.
    EmptyInbox();
    {
        std::lock_guard lock(readerLock_);
        readLink_.reset();
        readerHoldsLink_ = false;
    }
    readerReleased_.notify_all();
}

void CommServer::HandlePacket(const PacketHdr& header, std::span<const uint8_t, PacketHdr::kSize> headerBytes,
                              int64_t packetStartMs)
{
    const uint16_t type = header.GetType();
    const PacketNames* names = ReadErrorNames(type);
    if (!names) {
        LogLevel(kLevelError, "Ethernet Comm Error, Unknown packet header ID:%d", type);
        // Nothing is skipped on the header's word: whatever follows is met as the next header,
        // and the reader slides over bytes that are none to the next valid one.
        return;
    }
    const uint32_t expected = *PayloadBytesOnWire(type);
    // Said with its reason: the length that does not fit, or the system's text of the socket error.
    auto readError = [&](const std::string& reason) {
        std::printf("%s %s\n", names->console, reason.c_str());
        std::fflush(stdout);
        LogLevel(kLevelError, names->log, reason.c_str());
    };
    // The payload buffers have fixed sizes: a length other than the type's is refused, and
    // nothing is consumed on its word. Skipping the announced bytes would swallow the packets
    // that follow (a laser-off among them); instead what follows is met as the next header and
    // the reader resynchronises on the next valid one.
    if (header.GetPayloadLength() != expected) {
        readError("payload of " + std::to_string(header.GetPayloadLength()) + " bytes where this type has " +
                  std::to_string(expected));
        return;
    }
    std::array<uint8_t, PacketHdr::kSize + 380> wire{};
    std::memcpy(wire.data(), headerBytes.data(), PacketHdr::kSize);
    const ReadResult read = ReadStatusBytes(std::span<uint8_t>(wire).subspan(PacketHdr::kSize, expected), packetStartMs);
    if (read == ReadResult::Overdue) {
        readError("the rest of the payload did not arrive");
        PacketOverdue(PacketHdr::kSize + expected);
        return;
    }
    if (read != ReadResult::Ok) {
        // The next header read meets the closed link and reports it.
        if (read == ReadResult::Closed)
            readError(platform::SocketErrorText(lastReadError_));
        return;
    }
    const std::span<const uint8_t> bytes(wire.data(), PacketHdr::kSize + expected);
    // The keep-alive's read mark is taken as it is read, whatever holds the command back: it
    // tells how far the topside has read its status link now.
    if (type == PACKET_EC_CMD) {
        ECCmdPacket keepAlive;
        if (keepAlive.Parse(bytes) == PacketResult::Ok &&
            keepAlive.GetCommand().CommandId == ToByte(EcCommand::Command19))
            NoteStatusReadMark(keepAlive.GetStatusReadMark());
    }
    // The shutdown has acted: the teardown has begun, and a command read now could act after
    // its laser off or on a component already gone.
    if (shutdownCommanded_)
        return;
    if (readOffset_ - bytes.size() < staleBytes_ && DropStale(type, bytes))
        return;
    // What was held during a wind-down that has ended goes first, in its order.
    if (!hold_.Empty() && !HoldingPackets())
        ReleaseHeldPackets();
    ECCmdPacket command;
    const bool stop = type == PACKET_EC_CMD && command.Parse(bytes) == PacketResult::Ok &&
                      IsStopCommand(command.GetCommand().CommandId);
    WindDownHold::Overtaken overtaken;
    if (HoldingPackets()) {
        const WindDownHold::Outcome outcome = hold_.Take(bytes);
        if (!outcome.notice.empty())
            TellTopside(outcome.verdict == WindDownHold::Verdict::Dropped ? kLevelWarning : kLevelInfo, outcome.notice);
        if (outcome.countermanded)
            Log("Ethernet: %zu waiting command(s) dropped: command %d undoes them", outcome.countermanded,
                static_cast<int>(command.GetCommand().CommandId));
        if (outcome.verdict != WindDownHold::Verdict::Stop)
            return;
        overtaken = outcome.overtaken;
    }
    // A stop overtakes the packets read ahead of it: it acts now, and drops those it undoes
    // (a laser on or scan start before a laser off, a move before a pan-tilt stop), which would
    // otherwise act after it. The shutdown drops everything waiting: run first, it would keep
    // the shutdown waiting (a manual-mode switch alone takes milliseconds), run after, it would
    // act during the teardown; and the teardown's scan stop, laser off and pan-tilt release end
    // whatever it would have started.
    const uint8_t id = stop ? command.GetCommand().CommandId : 0;
    const bool overtakes = stop;
    if (overtakes && id == ToByte(EcCommand::Shutdown)) {
        if (const std::size_t dropped = ahead_.size() + hold_.Size()) {
            ahead_.clear();
            EndHold();
            Log("Ethernet: %zu waiting command(s) dropped: the shutdown came behind them", dropped);
        }
    } else if (overtakes) {
        const WindDownHold::Overtaken ahead = WindDownHold::Overtake(id, ahead_);
        if (ahead.dropped)
            Log("Ethernet: %zu waiting command(s) dropped: command %d undoes them", ahead.dropped, static_cast<int>(id));
        overtaken.laserOff = overtaken.laserOff || ahead.laserOff;
        overtaken.eStopSets = overtaken.eStopSets || ahead.eStopSets;
    } else if (!ahead_.empty() || MoreWaiting()) {
        // Behind packets still waiting it waits its turn. Running them all here would keep a
        // stop sent meanwhile behind every one of them; the reader's loop runs them one at a
        // time and reads between, and a full queue gives up only its first to make room.
        if (ahead_.size() >= kReadAheadPackets)
            RunReadAhead(AheadRun::One);
        ahead_.emplace_back(bytes.begin(), bytes.end());
        return;
    }
    // What a stop says is its answer to this topside, and keeps its room in a full ring.
    std::optional<StatusReporter::TopsideAnswer> answer;
    if (stop)
        answer.emplace(true);
    eStopMustSet_ = overtaken.eStopSets;
    ActOnPacket(type, bytes);
    eStopMustSet_ = false;
    if (overtaken.laserOff) {
        // The scan start the stop dropped would have switched the laser off at its end.
        Log("Ethernet: the scan start dropped by the scan stop would have ended with the laser off: laser off");
        laserRequested_ = false;
        targets_->RequestLaserState(0);
    }
}

bool CommServer::MoreWaiting()
{
    // Only a whole packet waiting counts: a packet cut short behind this one (the topside closing
    // after its shutdown command, a frozen peer) must not keep this one from acting.
    if (!readLink_ || !readLink_->Valid())
        return false;
    if (InboxBytes() < PacketHdr::kSize + kMaxPayloadBytes)
        FillInbox();
    if (InboxBytes() < PacketHdr::kSize)
        return false;
    PacketHdr header;
    const std::span<const uint8_t> next(inbox_.data() + inboxAt_, PacketHdr::kSize);
    if (PacketHdr::Check(next, header) != PacketResult::Ok)
        return false;
    const std::optional<uint32_t> payload = PayloadBytesOnWire(header.GetType());
    return payload && header.GetPayloadLength() == *payload && InboxBytes() >= PacketHdr::kSize + *payload;
}

bool CommServer::FillInbox()
{
    if (!readLink_ || !readLink_->Valid())
        return false;
    if (inbox_.size() < kInboxBytes)
        inbox_.resize(kInboxBytes);
    // Room at the end for more than a packet: what is still unread moves to the front.
    if (inboxAt_ == inboxEnd_) {
        inboxAt_ = inboxEnd_ = 0;
    } else if (inbox_.size() - inboxEnd_ < PacketHdr::kSize + kMaxPayloadBytes) {
        std::memmove(inbox_.data(), inbox_.data() + inboxAt_, InboxBytes());
        inboxEnd_ -= inboxAt_;
        inboxAt_ = 0;
    }
    ssize_t n;
    do {
        n = ::recv(readLink_->Fd(), inbox_.data() + inboxEnd_, inbox_.size() - inboxEnd_, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // Nothing yet, the end of the stream or an error: the socket read that follows meets it.
    if (n <= 0)
        return false;
    inboxEnd_ += static_cast<std::size_t>(n);
    inboxWaiting_ = InboxBytes();
    return true;
}

void CommServer::EmptyInbox()
{
    inboxAt_ = inboxEnd_ = 0;
    inboxWaiting_ = 0;
}

void CommServer::RunReadAhead(AheadRun how)
{
    for (bool first = true; !ahead_.empty(); first = false) {
        if (!first && (how == AheadRun::One || (how == AheadRun::UntilMoreWaits && MoreWaiting())))
            break;
        const std::vector<uint8_t> bytes = std::move(ahead_.front());
        ahead_.pop_front();
        // The restart stopped waiting for the reader: nothing of the old connection acts now.
        if (readerCutOff_) {
            ahead_.clear();
            break;
        }
        PacketHdr header;
        if (PacketHdr::Check(std::span<const uint8_t>(bytes.data(), PacketHdr::kSize), header) == PacketResult::Ok)
            ActOnPacket(header.GetType(), bytes);
    }
}

bool CommServer::DropStale(uint16_t type, std::span<const uint8_t> bytes)
{
    ECCmdPacket queued;
    const bool command = type == PACKET_EC_CMD && queued.Parse(bytes) == PacketResult::Ok;
    // The keep-alive moves nothing: it only arms the dead-man's check that ends a topside that
    // then stops.
    if (command && queued.GetCommand().CommandId == ToByte(EcCommand::Command19))
        return false;
    char text[200];
    if (command)
        std::snprintf(text, sizeof text,
                      "Ethernet: command %d dropped: sent while another topside held the sensor", static_cast<int>(queued.GetCommand().CommandId));
    else
        std::snprintf(text, sizeof text, "Ethernet: packet of type %u dropped: sent while another topside held the sensor",
                      static_cast<unsigned>(type));
    // Said to the topside and on the console, whose copy is the controller's log.
    std::printf("%s\n", text);
    std::fflush(stdout);
    TellTopside(kLevelWarning, text);
    return true;
}

void CommServer::TellTopside(uint8_t level, const std::string& text)
{
    StatusReporter::TopsideAnswer answer(level == kLevelWarning);
    LogLevel(level, "%s", text.c_str());
}

void CommServer::EndHold()
{
    if (const std::size_t dropped = hold_.Clear())
        Log("Ethernet: %zu command(s) sent while the stopped scan ended were dropped", dropped);
}

void CommServer::ReleaseHeldPackets()
{
    // The restart stopped waiting for the reader: nothing of the old connection acts now.
    if (readerCutOff_) {
        EndHold();
        return;
    }
    while (!hold_.Empty())
        ahead_.push_back(hold_.PopFront());
    EndHold();
}
