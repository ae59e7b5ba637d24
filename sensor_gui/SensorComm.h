#pragma once
// Tarnwick's link to the sensor's controller: the status/command link (base port, "STATUS"),
// the data link (base + 1, "DATA") and the file link (base + 2), the threads that keep them up
// and read them, the latest status (StatusStore) and the command queue. The GUI never touches a
// socket: it reads the StatusStore, is told of events through SensorCommListener and makes
// requests, which the command writer sends in order once the links are up.
//
// Threads: "Read Status Packets Thread", "Write Packets Status Thread", "Read Data Packets
// Thread", "Read Auto File Xfer Thread" and "Connection Thread". The connection thread connects
// the status, data and file links in that order (the controller accepts them so); when any of
// them fails, all three are closed and it starts again from the status link after the retry
// pause (1.5 s). The connection stands only once the controller's first packet has arrived on
// the status link: a hung controller's system still accepts connections. A reader that finds the
// link lost reports it; the connection thread then drops all three links, clears the shown
// status and connects again. Stop() (and the destructor) ends and joins them.
//
// The file link (to the configured address, with no reverse lookup of it) carries the
// recordings the controller streams: the file-transfer thread pulls each one with one "RD:" per
// line record (a few in flight), writes it to RAW_ARCHIVE_PATH/DEFAULT_XFER.raw through an
// XferFile and moves it to RAW_ARCHIVE_PATH/<job>/<sub>/; only then is "Ethernet File XFer
// complete" logged, the name stored in the StatusStore and the scan log told. A cancelled or
// failed transfer leaves no file; one that cannot be archived is kept in the quarantine folder.
// The controller's scan-log packets go to the scan log too.
#include "platform/Clock.h"
#include "protocol/EmergencyShutdownPacket.h"
#include "protocol/ManModeAcqPacket.h"
#include "protocol/PacketFraming.h"
#include "protocol/RecordingPull.h"
#include "protocol/ScanLogPacket.h"
#include "protocol/StatusBlock.h"
#include "sensor_gui/CommandQueue.h"
#include "sensor_gui/StatusStore.h"
#include "sensor_gui/XferFile.h"
#include "utils/MessageSink.h"
#include "utils/TCPClient.h"
#include "utils/Thread.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CFGParams_GUI;
class ScanLog;
class TextPacket;

// What the window is told (the link threads call these; a window marshals them to its thread).
class SensorCommListener {
public:
    virtual ~SensorCommListener() = default;
    virtual void OnLinkState(bool up) {}               // all three links up / restarting after a loss
    virtual void OnStatus() {}                         // a status was stored (also the cleared one)
    virtual void OnStatusCleared() {}                  // after a restart, once the cleared status is stored
    virtual void OnManualData() {}                     // a manual-mode acquisition was stored
    virtual void OnTransferProgress(int percent) {}    // file-transfer progress (0 at link up and restart)
    virtual void OnEmergency() {}                      // an emergency-shutdown packet arrived
    virtual void OnScanLog(const ScanLogPacket& log) {}  // the controller kept a recording on its disk
    // A failure on a link thread that the operator must see in a box, not only as a line of the
    // message window (a recording kept in quarantine, a scan-log line not written).
    virtual void OnAlert(const std::string& text) {}
    // How the last recording's transfer ended: archived ("Scan complete: <file>, <size>") or
    // why not; the text is for the operator.
    virtual void OnTransferResult(bool archived, const std::string& text) {}
    // At a reconnect after a loss: the requests that would have switched something on and were
    // not sent (in the order they were made). A window shows what it had asked for as not done.
    virtual void OnRequestsDropped(const std::vector<CmdRequest>& dropped) {}
    // A text the controller sent, as the message window logs it (a window that answers for
    // what it sent looks for the sensor's refusals in it).
    virtual void OnSensorText(const std::string& text) {}
};

class SensorComm {
public:
    static constexpr uint16_t kDefaultBasePort = 2000;
    static constexpr uint32_t kStatusReceiveTimeoutMs = 10000;  // a silent status link is lost after this
    // Open links without a packet from the controller for this long are no connection.
    static constexpr uint32_t kFirstPacketMs = kStatusReceiveTimeoutMs;
    static constexpr uint32_t kPassMs = 250;                    // connection thread and parked readers
    // The status reader waiting for the links to open looks this often: how soon a peer closed
    // them is measured by its first read.
    static constexpr uint32_t kOpenPollMs = 10;
    static constexpr uint32_t kLossPauseMs = 500;               // after reporting a loss
    static constexpr std::size_t kResyncBytes = 1024;
    static constexpr uint16_t kManualPayload = ManModeAcqPacket::kPayloadSize;
    static constexpr uint32_t kFileReceiveTimeoutMs = 3000;
    // Line records asked for ahead on the file link, so the link does not idle for a request
    // round trip per record; the controller reads the requests in turn.
    static constexpr uint32_t kFileRequestWindow = RecordingPull::kDefaultWindow;

    struct Options {
        uint16_t basePort = kDefaultBasePort;
        uint32_t retryMs = TCPClient::kRetryMs;  // between refused connection attempts
        // How long the pitch/roll block and the trailer may keep the transfer waiting once the
        // last line record arrived (22 receive time-outs of 3 s).
        uint32_t trailerWaitMs = 22 * kFileReceiveTimeoutMs;
    };

    // Reads the controller's address (KVDSENSOR_TCPIP_ADDRESS, alternate EC_IP) from the GUI
    // parameters. Nothing is started.
    SensorComm(MessageSink* logger, StatusStore& store, const CFGParams_GUI& params,
               SensorCommListener* listener = nullptr);
    SensorComm(MessageSink* logger, StatusStore& store, const CFGParams_GUI& params, SensorCommListener* listener,
               Options options);
    ~SensorComm();
    SensorComm(const SensorComm&) = delete;
    SensorComm& operator=(const SensorComm&) = delete;

    // Starts the link threads; no link is connected yet when it returns. False when a thread
    // could not be started.
    bool Start();
    // Stops and joins every thread and drops the links.
    void Stop();

    // A deliberate end (Ctrl+C, the window's exit) while a scan may run: the scan stop is
    // queued, and the call waits until it has gone out on the link and then until the status
    // shows the scan ended, each at most `boundMs`, so the controller sees an operator's stop
    // and not a lost link when the links close after it. `scanRequested`: a start was asked
    // for that the status may not show yet. Nothing is sent when no scan runs or was asked for.
    // The keep-alive goes on while it waits. kStopAtEndMs suits an operator closing a window;
    // a program with nobody waiting on it may give a loaded sensor's wind-down longer.
    enum class ScanStopAtEnd { NoScan, Stopped, SentNotEnded, NotSent };
    static constexpr uint32_t kStopAtEndMs = 5000;
    ScanStopAtEnd StopScanBeforeClosing(bool scanRequested, uint32_t boundMs = kStopAtEndMs);

    bool Connected() const { return connected_.load(); }
    uint64_t Restarts() const { return restarts_.load(); }
    // 0 until the first status packet; 1 when it was a version-1 packet, 0x3D02 otherwise.
    uint16_t StatusVersion() const { return statusVersion_.load(); }
    const std::string& SensorAddress() const { return address_; }
    EmergencyShutdownPacket GetEmergencyPacket() const;
    // The file link's client (its socket is connected while the links are up).
    TCPClient& FileLink() { return *file_; }

    // File reception. The scan log gets a line for every archived recording and every scan-log
    // packet (none while unset). The cancel flag is set by the scan stop and emergency stop and
    // by a "RESET" from the controller, cleared by the scan start: while it is set no received
    // recording is archived.
    void SetScanLog(ScanLog* log) { scanLog_ = log; }
    void SetTransferCancel() { cancel_ = true; }
    void ClearTransferCancel() { cancel_ = false; }
    bool TransferCancelled() const { return cancel_.load(); }
    // RAW_ARCHIVE_PATH as a folder of this PC.
    const std::filesystem::path& ArchiveFolder() const { return archiveFolder_; }
    // Recordings archived in their job folder, and kept in the quarantine folder, since start.
    uint64_t ArchivedCount() const { return archived_.load(); }
    uint64_t QuarantinedCount() const { return quarantined_.load(); }
    // From a recording's announcement until its transfer has ended, archived or not. The scan's
    // status ends before the last records reach this side; once this is false again, the
    // archived name (StatusStore text) and ArchivedCount are those of the recording.
    bool RecordingInTransfer() const { return receiving_.load(); }

    // Requests, sent in order on the status link once it is up. Each returns false when the
    // queue is full (the request is dropped and logged).
    bool RequestManualAzimuth(float degrees);
    bool RequestManualElevation(float degrees);
    bool RequestManualMode(uint8_t on);
    bool RequestContinuousAcq(uint8_t on);
    bool RequestAutoScan(uint8_t start);
    bool RequestLaser(uint8_t on);
    bool RequestFullCFG(const FullCFG& cfg);
    bool RequestManualAction();
    bool RequestTimeSync();
    bool RequestEnv(const EnvCFG& env);
    bool RequestShutdown();
    bool RequestSensorFlag(uint8_t flag);
    bool RequestMicroPBytes(const std::array<uint8_t, 8>& bytes);
    bool RequestPanTiltPower(uint8_t value);
    bool RequestPanTiltMove(uint8_t home, float pan, float tilt, uint8_t moveFlag);
    bool RequestPanTiltEStop();
    bool RequestPanTiltStop();
    bool RequestPanTiltZero();
    bool RequestCommand19(uint8_t value);
    // The keep-alive: command 19, which changes nothing on the controller but tells it this
    // topside is alive (a controller that has had it turns the laser off when it stops). Called
    // once a second by the program's own thread (the window's timer), so a hung program stops
    // it. Put only while the links are up and no request waits: anything waiting tells the
    // controller the same, and a link that is down never fills the queue with keep-alives.
    static constexpr uint32_t kKeepAliveMs = 1000;
    bool RequestKeepAlive();
    bool RequestAuxPower(uint8_t value);
    bool RequestCommand21();
    bool RequestCommand22(uint8_t value);
    bool RequestCommand23(uint8_t value);
    // Any request (tests, scripts).
    bool Put(const CmdRequest& request);

    // The emergency stop's latch, in the command path itself: from the moment it is set nothing
    // but the stops (laser off, pan-tilt emergency stop, scan stop) and the keep-alive is put or
    // sent, whichever window, engine, timer or thread asks, and what waits in the queue and is
    // none of them is taken out unsent. Set before the stops are queued; never released (the
    // program ends after an emergency stop).
    void LatchEmergencyStop();
    bool EmergencyStopLatched() const { return queue_.EmergencyStopLatched(); }

    // One operator action's requests (a configuration record and the switch-on it prepares, a
    // switch-on and the flag that follows it): those put on this thread while an ActionScope
    // lives share an action number. When the switch-on is dropped at a reconnect, the others
    // that wait go with it and those put after it are refused: nothing of the action goes out
    // on its own. Scopes nest (the outermost makes the action).
    static void BeginAction();
    static void EndAction();
    class ActionScope {
    public:
        ActionScope() { BeginAction(); }
        ~ActionScope() { EndAction(); }
        ActionScope(const ActionScope&) = delete;
        ActionScope& operator=(const ActionScope&) = delete;
    };

    // Requests accepted since construction; the n-th accepted request has sequence number n.
    uint64_t RequestsPut() const;
    // Waits (on the platform clock, at most timeoutMs) until the writer has handed requests
    // first to last (sequence numbers) to the link. NotSent as soon as one of them could not
    // be sent; TimedOut while they still wait (link down, writer stopped).
    enum class SendConfirm { Sent, NotSent, TimedOut };
    SendConfirm WaitSentThrough(uint64_t first, uint64_t last, uint32_t timeoutMs);

    // The status block with the fields a lost link must not keep showing cleared (scan state,
    // laser, pan-tilt, optics and auxiliary state, initialised, progress).
    static StatusBlock ClearedStatus(StatusBlock status);
    // The current status block from a version-1 payload (98 bytes = bytes 2-99 of the block).
    static StatusBlock ConvertStatusV01(std::span<const uint8_t, 98> payload);
    // Why a connection attempt failed, in words (refused, timed out, ...).
    static std::string ConnectErrorText(uint16_t error);
    // The last attempt's failure (0: none yet, or connected); kNoFirstPacket when the links were
    // accepted but the controller sent nothing, kClosedAtOnce when it closed them at once without
    // sending anything, kClosedBeforeFirstPacket when it closed them later or after sending some
    // bytes, but before its first packet.
    static constexpr uint16_t kNoFirstPacket = 1;
    static constexpr uint16_t kClosedAtOnce = 2;
    static constexpr uint16_t kClosedBeforeFirstPacket = 3;
    // Links closed "at once": before a single byte came in and within this time of opening (a
    // controller that takes no topside now hangs up so). Any other close before the first packet
    // is told with how long the links were held and how many bytes came in.
    static constexpr uint32_t kClosedAtOnceMs = 250;
    uint16_t LastConnectError() const;

private:
    class Writer;

    // Message kinds of the status log as the link uses them. The controller's texts carry their
    // own kind byte, which is passed on (at most the log's highest kind).
    static constexpr uint8_t kKindInfo = kLevelInfo;
    static constexpr uint8_t kKindWarning = kLevelWarning;
    static constexpr uint8_t kKindError = kLevelError;
    static constexpr uint8_t kHighestKind = 6;

    static void StatusEntry(void* self) { static_cast<SensorComm*>(self)->ReadStatusLoop(); }
    static void WriterEntry(void* self) { static_cast<SensorComm*>(self)->WriteCommandsLoop(); }
    static void DataEntry(void* self) { static_cast<SensorComm*>(self)->ReadDataLoop(); }
    static void ConnectionEntry(void* self) { static_cast<SensorComm*>(self)->ConnectionLoop(); }
    static void FileEntry(void* self) { static_cast<SensorComm*>(self)->FileTransferLoop(); }
    class FileLinkStream;

    void ConnectionLoop();
    void ReadStatusLoop();
    // The status reader's link, packet objects and state (SensorCommReaders.cpp).
    struct StatusReader;
    // A header that did not come in: the link lost, or the connection thread told, as it is.
    void HeaderNotRead(ReadStatus read, platform::SteadyTime started);
    // The packet whose header was read: its payload read and handed on by its type.
    void ReadStatusPayload(StatusReader& reader);
    // True when the payload came whole; else `failure` (when given) is logged and the link lost.
    bool PayloadWhole(StatusReader& reader, Packet& packet, uint32_t bytes, const char* failure);
    void TakeStatus(uint16_t version, const StatusBlock& block);
    void HandleSensorText(TextPacket& text);
    void HandleScanLog(const ScanLogPacket& scanLog);
    void HandleEmergency(const EmergencyShutdownPacket& emergency);
    void ReadDataLoop();
    void WriteCommandsLoop();
    void FileTransferLoop();
    void FinishTransfer(RecordingPullResult result, const FileLinkStream& stream, bool began);
    void Progress(int percent);
    void TransferResult(bool archived, const std::string& text);
    void Restart();
    void SignalLinkLost();
    // Sleeps in short steps; false once a stop was requested.
    bool Pause(uint32_t ms);
    // Parks a reader until the links are up (untilConfirmed: and the controller's first packet
    // has come in; else as soon as they are open); false on stop.
    bool WaitConnected(bool untilConfirmed = true);
    // One connection attempt: status, data and file link in turn, then the first status packet.
    bool ConnectOnce();
    static uint64_t WaitingBytes(TCPClient& link);
    // Closes all three links (the readers park).
    void DropLinks();
    // At every connection, on the connection thread before the writer may send anything queued:
    // the controller takes laser-on and scans only from a topside whose keep-alive is armed.
    bool SendKeepAliveFirst();
    // Makes an untrusted header good (RealignHeader) or reports the loss.
    bool ResyncOrLose(ByteStream& client, HeaderBytes& header);
    void HandleHiPrecTime(const uint8_t* payload, bool& clockSynced);
    void HandleTime(const uint8_t* payload);
    bool Send(const Packet& packet);
    enum class SendOutcome { Sent, Invalid, LinkDown };
    SendOutcome SendRequest(const CmdRequest& request, Writer& writer);
    // True while the connection the writer took a request on (counted by restarts_) stands.
    bool StillConnected(uint64_t connection) const;
    // A request the writer took but could not send because its connection went down goes back
    // to the front of the queue, to be sent or dropped at the reconnect like every request that
    // waited through the loss; a switch-on that comes back after that reconnect's drop is
    // dropped at once.
    void HoldBack(const CmdRequest& request, uint64_t connection);
    // Counts requests taken out of the queue unsent as handled and failed.
    void MarkUnsent(const std::vector<CmdRequest>& requests);
    // At a reconnect: what would switch something on and waited through the loss is not sent.
    void DropSwitchOnsAfterLoss();
    // Marks them unsent, tells the listener and logs them on one line.
    void ReportDropped(const std::vector<CmdRequest>& dropped);
    void Log(uint8_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    MessageSink* logger_;
    StatusStore& store_;
    SensorCommListener* listener_;
    Options options_;
    std::string address_;
    std::unique_ptr<TCPClient> status_;
    std::unique_ptr<TCPClient> data_;
    std::unique_ptr<TCPClient> file_;
    CommandQueue queue_;
    static constexpr std::size_t kFailuresKept = 64;
    mutable std::mutex putLock_;
    uint64_t putSeq_ = 0;
    std::mutex sentLock_;
    uint64_t doneSeq_ = 0;                 // requests the writer has handled, sent or not
    std::deque<uint64_t> failedSeqs_;      // the latest that could not be sent
    bool failuresForgotten_ = false;
    // Held by the reconnect's drop and by the writer handing a request back, so a request is
    // either in the queue when the drop looks or is dropped by the writer after it.
    std::mutex dropLock_;
    uint64_t droppedAt_ = 0;  // restarts_ when the last reconnect dropped the switch-ons

    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> statusUp_{false};
    std::atomic<bool> dataUp_{false};
    std::atomic<bool> fileUp_{false};
    std::atomic<bool> linksOpen_{false};    // all three connected, the first packet awaited
    std::atomic<bool> firstPacket_{false};
    std::atomic<uint64_t> peerBytes_{0};         // received on any link since the attempt's first connected
    // Packets the status reader has read: every keep-alive carries it, so the sensor can tell a
    // topside that reads its status link from one whose kernel only buffers it.
    std::atomic<uint32_t> statusPacketsRead_{0};
    std::atomic<uint16_t> lastConnectError_{0};
    std::atomic<bool> restartRequested_{false};
    std::atomic<bool> linkLost_{false};
    std::atomic<uint64_t> restarts_{0};
    std::atomic<uint16_t> statusVersion_{0};
    mutable std::mutex emergencyLock_;
    EmergencyShutdownPacket emergency_;

    Thread statusThread_{"Read Status Packets Thread"};
    Thread writerThread_{"Write Packets Status Thread"};
    Thread dataThread_{"Read Data Packets Thread"};
    std::filesystem::path archiveFolder_;
    std::unique_ptr<XferFile> xfer_;
    RecordingPull pull_;
    std::atomic<ScanLog*> scanLog_{nullptr};
    std::atomic<bool> cancel_{false};
    std::atomic<uint64_t> archived_{0};
    std::atomic<uint64_t> quarantined_{0};
    std::atomic<bool> receiving_{false};

    Thread fileThread_{"Read Auto File Xfer Thread"};
    Thread connectionThread_{"Connection Thread", 1};
};
