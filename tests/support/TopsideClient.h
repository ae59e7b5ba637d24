#pragma once
// The topside end of the sensor's three links for tests, benchmarks and scripted demos: a thin
// layer over the product code Tarnwick runs (utils/TCPClient for the links, protocol/
// PacketFraming for the packets, protocol/RecordingPull for the file link).
//   status link (2000): send configuration, time and command packets; read status, text,
//                       scan-log, time and emergency packets;
//   data link (2001):   manual-mode data;
//   file link (2002):   pull a streamed recording ("TS:", "FL:", "SC:", header unasked; "RD:"
//                       per line record; then the final pitch/roll block and the trailer) and
//                       rebuild the .raw file from it, in memory or on disk as it arrives.
// Every wait is bounded by a time-out.
#include "platform/Socket.h"
#include "protocol/ECCmdPacket.h"
#include "protocol/Packet.h"
#include "protocol/PacketFraming.h"
#include "protocol/RecordingPull.h"
#include "utils/TCPClient.h"
#include "utils/TimeTag.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class TopsideClient {
public:
    using Duration = std::chrono::milliseconds;

    struct ReceivedPacket {
        PacketHdr header;
        std::vector<uint8_t> bytes;  // header and payload, as on the wire
    };

    // One pulled recording.
    struct Recording {
        TimeTag time;                  // "TS:"
        uint64_t transferLength = 0;   // "FL:": header + records + trailer
        uint32_t elementSize = 0;      // "SC:": one line record
        uint64_t records = 0;          // line records received
        std::vector<uint8_t> raw;      // the rebuilt .raw file
    };
    using PullResult = RecordingPullResult;

    TopsideClient() = default;
    ~TopsideClient() { Close(); }
    TopsideClient(const TopsideClient&) = delete;
    TopsideClient& operator=(const TopsideClient&) = delete;

    // Connect one link, retrying until the sensor listens or the time-out passes. `address` may
    // be a host name.
    bool ConnectStatus(const std::string& address, uint16_t port, Duration timeout);
    bool ConnectData(const std::string& address, uint16_t port, Duration timeout);
    bool ConnectFile(const std::string& address, uint16_t port, Duration timeout);
    // All three in the GUI's order, on base, base + 1, base + 2.
    bool Connect(const std::string& address, uint16_t basePort, Duration timeout);
    void Close();
    void CloseStatus();

    // The keep-alive our topsides send: command 19 at once, then once a second from a thread of
    // its own until StopKeepAlive or Close. The sensor takes laser-on and scan start only from a
    // topside that has armed it, and times out one whose keep-alive then stops. False when the
    // status link is not up. A client that never calls it acts as an older topside.
    // Counted, each keep-alive carries how many packets ReadPacket has read of the status link,
    // as Tarnwick's do; uncounted it carries 0, as an older topside's. Arming again restarts it.
    enum class KeepAliveKind { Uncounted, Counted };
    bool ArmKeepAlive(KeepAliveKind kind = KeepAliveKind::Uncounted);
    // The keep-alive stops (a topside that hangs); the link stays as it is.
    void StopKeepAlive();
    static constexpr Duration kKeepAlivePeriod{1000};

    // True once everything sent on the status link has left this host (the peer has taken it);
    // false after the time-out or without a link. For a deliberate end: the last command goes
    // out before the links close.
    bool WaitSent(Duration timeout);

    // Each packet leaves whole, also while the keep-alive thread sends.
    bool Send(const Packet& packet);
    bool SendBytes(std::span<const uint8_t> bytes);  // status link, as they are

    // The next packet of the status link (payload as many bytes as its type carries); nothing
    // on time-out, a closed link or an unknown type (whose payload is skipped; the next read
    // looks for the following header).
    std::optional<ReceivedPacket> ReadPacket(Duration timeout);
    // Reads status-link packets until a text containing `fragment` arrives; every text read is
    // appended to `texts` when given. Scan-log packets read meanwhile are kept (LastScanLog).
    bool WaitForText(std::string_view fragment, Duration timeout, std::vector<std::string>* texts = nullptr);
    const std::optional<ReceivedPacket>& LastScanLog() const { return lastScanLog_; }

    // Pulls one streamed recording from the file link, one "RD:" per line record, each sent
    // when the record before it has arrived (as the GUI does).
    PullResult PullRecording(Recording& out, Duration timeout);
    // The same with up to `window` requests in flight (never more than the recording's line
    // records): the next records are already asked for while one arrives, so the link is not
    // idle for a request round trip per record. The wire protocol is unchanged, the sensor reads
    // each request in turn. A window of 0 counts as 1.
    static constexpr uint32_t kPipelineWindow = RecordingPull::kDefaultWindow;
    PullResult PullRecording(Recording& out, Duration timeout, uint32_t window);
    // The same into any target, e.g. a RawFileTarget that writes each record to disk as it
    // arrives.
    PullResult PullRecording(RecordingTarget& target, Duration timeout, uint32_t window);
    // Why the last pull failed.
    const std::string& PullFailure() const { return pull_.FailureText(); }
    // Requests sent on the file link that the sensor has not answered yet: what a pipelined
    // pull still had in flight when the recording was cancelled ("RESET" answers one request
    // only). The sensor answers them with the first records of the next recording, so the next
    // pull counts them as already sent. Zero after a new file link is connected.
    uint64_t RequestsAhead() const { return pull_.RequestsAhead(); }
    // Line records the pull in progress (or the last one) has received so far. Safe to read from
    // another thread while PullRecording runs, so a test can act once a recording is that far.
    uint64_t RecordsPulled() const { return pull_.Received(); }
    static bool SaveRaw(const std::filesystem::path& path, const Recording& recording);

    platform::Socket* StatusSocket() { return Raw(status_); }
    platform::Socket* FileSocket() { return Raw(file_); }

private:
    static std::unique_ptr<TCPClient> ConnectOne(const std::string& address, uint16_t port, Duration timeout,
                                                 const char* name);
    static platform::Socket* Raw(const std::unique_ptr<TCPClient>& client);

    void KeepAliveLoop();
    ECCmdPacket KeepAlive() const;

    std::mutex sendLock_;  // one packet at a time on the status link
    std::mutex keepAliveLock_;
    std::condition_variable keepAliveWake_;
    bool keepAliveStop_ = false;  // guarded by keepAliveLock_
    std::atomic<bool> keepAliveCounted_{false};
    std::atomic<uint32_t> statusPacketsRead_{0};
    std::thread keepAlive_;
    std::unique_ptr<TCPClient> status_;
    std::unique_ptr<TCPClient> data_;
    std::unique_ptr<TCPClient> file_;
    PacketReader reader_;
    std::optional<ReceivedPacket> lastScanLog_;
    RecordingPull pull_;
};
