#pragma once
// The controller's end of its links to the topside GUI ("Communication object"):
//   port 2000  status and commands: the GUI's configuration, time and command packets in, the
//              status, text, scan-log and emergency packets out;
//   port 2001  manual-mode data out;
//   port 2002  raw recordings out (the Write Data Thread, see FileTransfer).
// The Connection Thread accepts the GUI in the order 2000, 2001, 2002 and re-accepts all three
// after a lost link (switching the laser off and stopping automatic scanning first); the Read
// Commands Thread is the only reader of port 2000 and runs every command but the pan-tilt ones,
// which the Pan Tilt Command Thread runs in their order. It reads at all times: while a scan
// stopped by a lost link winds down, the next connection's stop commands act at once and its
// other packets wait for the end of the wind-down (WindDownHold, which also tells the topside).
// A stop read behind packets not yet acted on acts first and leaves the sensor as the same
// commands one at a time would, or safer (WindDownHold::Overtake). The pan-tilt emergency stop is
// set, or released, and said as it is read; it stands through the power-on, probe, initialisation
// and homing asked before it, until a second emergency stop or a power-on asked after it that
// powers the unit (not when the stop overruled a power-on: one at a time that one had powered the
// unit, and the next finds it powered); moves and homes asked meanwhile, and power-ons where
// they would release it, are refused and said.
//
// Settings (environment):
//   KVD_EC_BASE_PORT            moves the ports to base, base + 1, base + 2
//   KVD_EC_BIND_ADDRESS         binds them to one local address instead of all
//   KVD_TOPSIDE_ALLOWED_ADDRESS comma-separated IPv4 addresses allowed to hold the status link
//                               (default: any). The data and file links are accepted only from
//                               the host that holds the status link, whatever this says.
// Every link's peer address is logged when it is accepted or refused.
//
// A topside that stops reading (a frozen GUI) is a lost link as a closed socket is: a send on
// the status or data link that cannot complete within kSendTimeoutMs fails. A status link held
// while the other two are awaited is given up when its peer closes, or when the data and file
// links have not followed within LinkSettings::heldStatusLimitMs, so probes and peers from
// another address cannot keep the topside out.
//
// A topside whose kernel keeps taking status packets while its program has stopped cannot be
// told from a busy one by sending. Our topsides therefore send command 19 (which changes nothing)
// at connect and once a second after. Once command 19 has arrived on a connection, a status
// link that then brings nothing for kTopsideSilenceLimitMs while the laser is on, a scan runs or
// the pan-tilt unit moves is a lost link (laser off, scan stopped). The Link Guard Thread runs
// this check on its own clock; the Read Commands Thread only reads and hands on, so a laser-off
// is never kept waiting behind a slow command: the pan-tilt commands (the model probe takes
// seconds) run in order on the Pan Tilt Command Thread. A packet whose header or payload has
// begun but not all arrived within kPacketRemainderLimitMs is a lost link too.
// A topside that has not armed the keep-alive on its connection could hold the laser on unseen:
// its laser-on and scan start are refused, with a text saying why, unless
//   KVD_TOPSIDE_WITHOUT_KEEPALIVE=1   takes them from an older topside that never sends command 19
//                                     (it is then never timed out by the dead-man's check).
// All link time-outs run on the wall clock, whatever KVD_TIME_SCALE does to the simulated head.
//
// One topside holds the sensor at a time. Another that connects meanwhile is taken off the
// status port's backlog as it comes and waits, unserved, in connection order. What it sends
// while it waits is read and dropped as it arrives, however much it is (left in the socket, what
// did not fit in its receive buffer would arrive after the holder went, and act); only its
// keep-alive is noted. When it is taken, what was dropped is said, and what it sends from then
// on acts. Its silence counts from the last bytes it sent while it waited, so one that froze
// while it waited is dropped as soon as it has been silent for the limit, whenever the holder
// goes. A topside that connects once the holder's status link has closed (the same topside
// reconnecting, say) is served from its first byte. Data and file links pair with status links
// by their places in the backlogs.
#include "platform/Socket.h"
#include "protocol/ECCmdPacket.h"
#include "protocol/PacketHdr.h"
#include "sensor_controller/core/StatusLink.h"
#include "sensor_controller/links/WindDownHold.h"
#include "utils/Semaphore.h"
#include "utils/TCPServer.h"
#include "utils/Thread.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class SensorData;
class MessageSink;
class PanTilt;
class ScanLogPacket;
class ManModeAcqPacket;
class CommandTargets;

// The topside link of the parts below the links (the scans, the raw archive, the Status
// Thread) is this object, seen through TopsideLink.
class CommServer final : public TopsideLink {
public:
    // Five keep-alives missed in a row: a window busy for a moment is not mistaken for a hung one.
    static constexpr uint32_t kTopsideSilenceLimitMs = 5'000;
    // Every command that arrived before a link was lost is taken in before the restart acts;
    // the reader does that at once unless a handler holds it.
    static constexpr uint32_t kReaderDrainLimitMs = 1'000;
    static constexpr uint32_t kTextDrainMs = 500;
    // A topside whose keep-alive counts the packets it has read of its status link, and whose
    // count then stays still this long after a packet was sent to it, has stopped reading: its
    // kernel buffering the status for minutes would otherwise hold the sensor for it.
    static constexpr uint32_t kUnreadStatusLimitMs = 10'000;
    struct LinkSettings {
        std::string bindAddress = "0.0.0.0";
        uint16_t statusPort = 2000;
        uint16_t dataPort = 2001;
        uint16_t filePort = 2002;
        std::vector<std::string> allowedTopside;  // empty: any address
        // How long an accepted status link waits for the data and file links (wall clock).
        uint32_t heldStatusLimitMs = 10'000;
        // How long a topside that sends the keep-alive may stay silent while the laser is on, a
        // scan runs or the pan-tilt unit moves (wall clock).
        uint32_t topsideSilenceLimitMs = kTopsideSilenceLimitMs;
        // Laser-on and scan start also from a topside that never armed the keep-alive.
        bool topsideWithoutKeepAlive = false;
        // How long the rest of a packet begun may take to arrive (wall clock).
        uint32_t packetRemainderLimitMs = kPacketRemainderLimitMs;
        // How long a link restart waits for the reader to take in what the lost connection
        // holds (wall clock).
        uint32_t readerDrainLimitMs = kReaderDrainLimitMs;
        // How long the texts stay off the link once a scan stopped by a link restart has ended:
        // two passes of the Status Thread, which prints them on the console meanwhile.
        uint32_t textDrainMs = kTextDrainMs;
        // How long a topside that armed the keep-alive may then send nothing while nothing runs
        // (wall clock).
        uint32_t idleSilenceLimitMs = kIdleSilenceLimitMs;
    };
    // Said at start-up when KVD_TOPSIDE_WITHOUT_KEEPALIVE=1 is in force (one text packet long).
    static constexpr const char* kWithoutKeepAliveWarning =
        "WARNING: KVD_TOPSIDE_WITHOUT_KEEPALIVE=1: a topside without keep-alive can hold the laser on with no time limit";
    // Every packet our topsides send leaves in one piece within milliseconds.
    static constexpr uint32_t kPacketRemainderLimitMs = 3'000;
    // A status or data send that the peer has not taken within this time fails (link lost).
    static constexpr uint32_t kSendTimeoutMs = 400;
    // A topside whose program has stopped takes the status into its kernel's receive buffer for
    // minutes (the sender sees no sign of it) while it holds the sensor: one that armed the
    // keep-alive and has then sent nothing for this long is dropped even while nothing runs.
    static constexpr uint32_t kIdleSilenceLimitMs = 10'000;
    // More than a full backlog's worth of topsides waiting is a flood: the rest are turned away
    // as they connect.
    static constexpr std::size_t kWaitingLimit = 8;
    // How long a stopped scan may take to wind down after a link restart. The GUI is accepted
    // again and sent its status meanwhile, but the texts stay off the link, so the old scan's
    // texts never meet the next connection. The new connection's packets are read at once: its
    // stop commands (laser off, scan stop, pan-tilt stop and emergency stop, shutdown) act at
    // once, everything else waits in order for the end of the wind-down, so the old scan's
    // laser-off never overtakes a laser-on of the next connection.
    static constexpr uint32_t kScanWindDownMs = 20'000;
    // Packets held back during a wind-down; a connection that sends more is still read (its
    // stop commands act), the rest is dropped and the topside told so.
    static constexpr std::size_t kMaxHeldPackets = WindDownHold::kCapacity;
    // The commands that only make the sensor safe or end it: never held back.
    static bool IsStopCommand(uint8_t commandId) { return WindDownHold::IsStopCommand(commandId); }

    // The defaults, changed by the environment settings above.
    static LinkSettings SettingsFromEnvironment();

    // Pan-tilt models as the probe names them (0-5); anything else is "no model".
    enum PanTiltModel : int {
        kSidus250 = 0, kSidus260, kSidus350, kSidus360, kSidus250MKII, kSidus350MKII, kNoModel
    };
    // The probe of the pan-tilt port: the model found, or kNoModel (also when the unit is already
    // powered and the probe refuses).
    using PanTiltProbe = std::function<int(SensorData* data)>;
    // Makes the driver of one model (the link server hands it the data object and keeps it).
    using PanTiltDriverFactory = std::function<std::unique_ptr<PanTilt>(int model)>;
    // Ends a probe that is running, so a stop does not wait for it.
    using PanTiltProbeCancel = std::function<void()>;

    explicit CommServer(Semaphore& shutdownSignal);
    CommServer(Semaphore& shutdownSignal, LinkSettings settings);
    ~CommServer() override;
    CommServer(const CommServer&) = delete;
    CommServer& operator=(const CommServer&) = delete;

    void SetHub(SensorData* data) { data_ = data; }
    // The logger of every message; by default the data object's status reporter.
    void SetStatusObject(MessageSink* status) { status_ = status; }
    void SetPanTiltProbe(PanTiltProbe probe, PanTiltDriverFactory factory, PanTiltProbeCancel cancel = {});
    // What commands and configuration packets act on; by default the components the data object
    // holds. Tests hand in a recording stand-in (not owned; null restores the default).
    void SetCommandTargets(CommandTargets* targets);
    // The sensor title, logged after each connection; at most 255 characters are kept.
    void SetConnectMessage(std::string_view text);
    // Reads GPS_SYNC_CLOCK, creates the servers and starts the three threads.
    bool Init();
    // All three links up.
    bool IsConnected() const override { return connected_.load(); }
    // Reports a lost link once (with its reason, logged, when given); the Connection Thread then
    // closes and re-accepts all three.
    void SignalLinkLost(const char* reason = nullptr);

    // True while the texts stay off the link: a stopped scan winds down after a link restart,
    // and what it says belongs to the old connection (the Status Thread prints it instead).
    bool TextsHeld() const override { return windingDown_.load(); }
    // Counts the connections made: a link that went and came back is another link.
    uint32_t LinkGeneration() const override { return linkGeneration_.load(); }

    // Senders on port 2000 (the Status Thread) and 2001 (the Manual Mode Thread); false while the
    // links are down or when the send failed (the link is then reported lost).
    bool SendStatus(const uint8_t* statusBlock109, bool sendTime) override;
    bool SendText(uint8_t level, std::string_view text) override;
    bool SendEmergency(const std::array<uint8_t, 9>& faultFlags) override;
    bool SendScanLog(const ScanLogPacket& packet) override;
    bool SendManualData(const ManModeAcqPacket& packet) override;

    // Raw-recording transfer.
    void SignalFileReady() override { fileReady_.Release(); }
    bool IsTransferActive() const { return transferActive_.load(); }
    // True once no transfer is active; false when one still is after 180 s.
    bool WaitForPreviousTransfer() override;

    // Probes the pan-tilt port and selects the driver; false when no model was found.
    bool SelectPanTiltModel();

    // Pan-tilt commands taken but not yet run by the Pan Tilt Command Thread (tests).
    std::size_t PanTiltCommandsWaiting();

    // Stops and joins the link server's threads; the links stay as they are, so the Status Thread's last
    // texts still go out. The teardown calls it before it deletes the components the commands
    // reach; calling it again does nothing.
    void StopConnectionThread();
    // Shuts the pan-tilt drivers down (their rotator line goes off through the scanner) and
    // drops them. The teardown calls it after StopConnectionThread, while the scanner and the
    // logger still exist; the destructor would otherwise meet a scanner already deleted.
    void ReleasePanTiltDrivers();

    // The ports listened on so far (0 for a link not yet listening), for logs and tests.
    LinkSettings BoundSettings() const;

private:
    static void ReadThreadEntry(void* self);
    static void WriteThreadEntry(void* self);
    static void ConnectionThreadEntry(void* self);
    void ReadCommandsLoop();
    void WriteDataLoop();
    void ConnectionLoop();
    void GuardLoop();
    static void GuardThreadEntry(void* self);
    // Link restart: the commands that arrived taken in, laser off, scan stopped, links closed.
    void RestartLinks();
    // Wakes the reader and waits, bounded, until it has taken in what the connection holds.
    void DrainReader();
    // The Read Commands Thread's hold on the status connection it reads.
    bool TakeReadLink();
    void ReleaseReadLink();
    // The reader's waits: for a connection to take (one up, or one being restarted that it has
    // not yet taken in), and for the sensor to be ready before it reads.
    bool WaitForReadLink(Thread& self);
    bool WaitSensorReady(Thread& self);
    // Ends the wind-down of a scan stopped by a link restart (the Link Guard Thread).
    void CheckWindDown();
    // "Ethernet connection established" and the sensor title, to the topside that connected.
    void AnnounceConnection();
    // Gives the held status link up when the peer closed or the other links are overdue.
    void CheckHeldStatusLink();
    // True (and the held status link marked to be given up) when its peer has closed it: a
    // data or file client that is waiting is then left for the status link that comes next.
    bool StatusPeerGone();
    // Declares the link lost when a topside that sends the keep-alive has gone silent while the
    // laser is on, a scan runs or the pan-tilt unit moves.
    void CheckTopsideSilence();
    // Declares the link lost when a topside whose keep-alive counts its reads has read nothing of
    // its status link for kUnreadStatusLimitMs after a packet was sent to it.
    void CheckStatusRead();
    // The Read Commands Thread: a keep-alive carrying this read mark arrived (0: not counted).
    void NoteStatusReadMark(uint32_t mark);
    // The status link's sender: a packet went to the holder.
    void NoteStatusSent();
    void ResetStatusRead();
    void WaitForRestartRequest(uint32_t milliseconds);
    // While a topside holds the sensor: waits as WaitForRestartRequest does, and takes each
    // topside that connects meanwhile off the status port's backlog into waiting_.
    void WaitWhileHolding(uint32_t milliseconds);
    void QueueWaitingTopside();
    void WakeConnectionThread();
    struct WaitingTopside;
    // At a holder's release: what each topside waiting behind it has sent so far never acts.
    void MarkStaleBytes();
    // Reads what a topside waiting behind the holder has sent and drops its whole packets,
    // noting its keep-alive and the last time bytes came from it; a packet begun is kept.
    void DrainWaitingTopside(WaitingTopside& waiting);
    // What was dropped of a waiting topside, said once it is taken (empty when nothing was).
    static std::vector<std::string> DroppedNotice(const WaitingTopside& waiting);
    // Data and file links still waiting belong, in order, to the status links still waiting.
    std::size_t StatusLinksWaiting() { return statusServer_->ClientsWaiting() + waiting_.size(); }

    // One accept on a link: a client taken, nobody came within a poll, or a failure/refusal.
    enum class AcceptResult { Taken, Idle, Failed };
    AcceptResult OpenStatusLink();
    AcceptResult OpenDataLink();
    AcceptResult OpenFileLink();
    void OrphanQueuedLinks();
    void CloseLinks();
    bool PeerAllowed(const std::string& address) const;

    // Idle: nothing of a packet has come, and packets held during a wind-down are now due.
    enum class ReadResult { Ok, Closed, Stopped, Overdue, Idle };
    // Reads exactly buffer.size() bytes of the status link. While nothing of a packet has come
    // (`packetStartMs` 0) it waits until the stop or a link restart; from the first byte on
    // (its wall-clock time is set in `packetStartMs`) the rest must follow within the limit.
    ReadResult ReadStatusBytes(std::span<uint8_t> buffer, int64_t& packetStartMs);
    // Reports a packet that stopped half-way as a lost link.
    void PacketOverdue(std::size_t expectedBytes);
    ReadResult Resynchronise(std::array<uint8_t, PacketHdr::kSize>& header, int64_t& packetStartMs);
    void HandlePacket(const PacketHdr& header, std::span<const uint8_t, PacketHdr::kSize> headerBytes,
                      int64_t packetStartMs);
    // Acts on a packet read whole (header and payload).
    void ActOnPacket(uint16_t type, std::span<const uint8_t> bytes);
    // While a stopped scan winds down after a restart and the new connection is up, its packets
    // other than the stop commands wait in hold_.
    bool HoldingPackets() const { return windingDown_ && connected_ && !restartLinks_; }
    // The wind-down is over (or the connection goes and what it sent is obeyed before the
    // restart acts): the held packets join the packets read ahead, in their order, and act as
    // those do, one at a time while nothing else waits to be read; a stop sent meanwhile is read
    // between two of them and overtakes the rest, and a shutdown drops them.
    void ReleaseHeldPackets();
    // Ends the hold of the connection read (its held packets are run or dropped by then).
    void EndHold();
    // Packets read while more of the connection's bytes were already waiting: acted on in their
    // order once the reader has caught up, so a stop behind a flood is read, and acts, at once.
    bool MoreWaiting();
    // Takes what has arrived on the status link into the inbox without waiting: a flood is read
    // a buffer at a time, not with a few system calls per packet (each a chance for a loaded
    // machine to set the reader aside). True when bytes came.
    bool FillInbox();
    std::size_t InboxBytes() const { return inboxEnd_ - inboxAt_; }
    void EmptyInbox();
    // Acts on the packets read ahead, in their order: all of them, only until a whole packet
    // waits to be read (the first acts whatever waits), or only the first.
    enum class AheadRun { All, UntilMoreWaits, One };
    void RunReadAhead(AheadRun how = AheadRun::All);
    // Said to the connected topside, even while the wind-down keeps the other texts off its link.
    void TellTopside(uint8_t level, const std::string& text);
    // A packet sent while another topside held the sensor: dropped and said (true), or the
    // keep-alive, which is taken.
    bool DropStale(uint16_t type, std::span<const uint8_t> bytes);
    void DispatchECCommand(const ECCmdPacket& packet);
    // Laser-on and scan start need a topside whose keep-alive is armed (or the setting that
    // takes an older one); otherwise they are refused and said so. `what` names the command.
    bool TopsideMayStartOutputs(const char* what);
    // After a configuration was refused, the laser-on, manual acquisition or scan start it was
    // meant for would run on the older blocks in force, at a gain the topside no longer shows:
    // until a configuration is accepted, ConfigurationAccepted says that `what` is refused, with
    // the refusal's limit, and gives false.
    void SetConfigurationRefusal(const std::string& limit);  // empty: one was accepted
    bool ConfigurationAccepted(const char* what);
    // The Pan Tilt Command Thread: runs the pan-tilt commands in the order they came.
    static void PanTiltThreadEntry(void* self);
    void PanTiltLoop();
    // A pan-tilt command taken in order, with the count of emergency stops read before it.
    struct PanTiltOrder {
        ECCmd cmd{};
        uint64_t eStops = 0;
    };
    void QueuePanTiltCommand(const ECCmd& cmd);
    void RunPanTiltCommand(const PanTiltOrder& order);
    // The operator's pan-tilt emergency stop, read now (Read Commands Thread): set or released
    // at once and said at once, whatever the Pan Tilt Command Thread is busy with; the unit's
    // driver is told next on that thread, before any other pan-tilt command waiting.
    void PanTiltEmergencyStop();
    // The texts of the unit's model for the stop set and released.
    const char* EStopText(bool set) const;
    // True when `unit` is the stand-in that answers while no probe has found a unit.
    bool NoUnitFound(PanTilt* unit) const;
    void ApplyTime(std::span<const uint8_t> packetBytes);

    bool SendOnStatusLink(std::span<const uint8_t> bytes);
    void Log(const char* format, ...);
    void LogLevel(uint8_t level, const char* format, ...);
    // Formats one line (at most 511 characters) and posts it: as a plain message when `level`
    // is negative, otherwise at that level.
    void LogV(int level, const char* format, va_list args);
    MessageSink* Logger() const;
    bool WaitConnected(Thread& thread);

    Semaphore& shutdownSignal_;  // released by the shutdown command
    SensorData* data_ = nullptr;
    MessageSink* status_ = nullptr;
    LinkSettings settings_;
    int gpsSyncClock_ = 0;
    std::unique_ptr<CommandTargets> componentTargets_;
    CommandTargets* targets_ = nullptr;

    std::unique_ptr<TCPServer> statusServer_;
    std::unique_ptr<TCPServer> dataServer_;
    mutable std::mutex fileLock_;  // guards the two file-link pointers, never held while blocking
    std::shared_ptr<platform::Socket> fileListener_;
    std::shared_ptr<platform::Socket> filePeer_;
    std::atomic<uint16_t> filePort_{0};
    std::atomic<bool> fileListenFailed_{false};  // the failure to listen was reported
    std::string statusPeerHost_;  // written by the Connection Thread only

    std::atomic<bool> connected_{false};
    std::atomic<bool> statusLinkUp_{false};
    std::atomic<bool> dataLinkUp_{false};
    std::atomic<bool> fileLinkUp_{false};
    std::atomic<bool> restartLinks_{false};
    std::atomic<bool> linkLossReported_{false};
    std::atomic<bool> transferActive_{false};
    std::atomic<bool> threadsStopped_{false};
    // Set by the guard when the held status link is given up; the Connection Thread then starts
    // the accept order again.
    std::atomic<bool> giveUpStatus_{false};
    std::atomic<uint32_t> linkGeneration_{0};  // counts the connections made
    std::mutex linkStateLock_;  // giving the held status link up against declaring the links up
    std::atomic<int64_t> statusAcceptedAtMs_{0};  // wall clock, when the status link was taken
    // Status links of topsides that connected while another held the sensor, taken off the
    // backlog in their order (Connection Thread only): whether one connected while the holder's
    // status link was still open, and how many bytes it had sent when the holder let go.
    // While it waits behind a holder, what it sends is dropped as it arrives: how many packets
    // (and which commands), other bytes that made no packet, whether its keep-alive came, and
    // when bytes last came from it (wall clock, 0 before any).
    struct WaitingTopside {
        std::shared_ptr<platform::Socket> socket;
        std::string address;
        bool behindHolder = false;
        uint64_t staleBytes = 0;
        bool ended = false;  // its end of the status link closed, or the link failed
        bool keepAlive = false;
        int64_t lastSignMs = 0;
        uint64_t droppedPackets = 0;
        uint64_t droppedOtherBytes = 0;
        std::array<bool, 256> droppedCommands{};
        std::vector<uint8_t> begun;  // read from its link: the start of a packet not yet whole
    };
    std::deque<WaitingTopside> waiting_;
    int wakeFd_ = -1;  // an eventfd: a restart request or the stop wakes WaitWhileHolding
    // Of the status link just taken, the first bytes sent while another topside held the sensor.
    std::atomic<uint64_t> staleBytesAtAccept_{0};
    // Of the status link just taken (Connection Thread only): its keep-alive came while it
    // waited, when bytes last came from it then (wall clock, 0: it did not wait), and what is
    // said of the packets it sent meanwhile once its links are up.
    bool keepAliveAtAccept_ = false;
    int64_t lastSignAtAccept_ = 0;
    std::vector<std::string> droppedNotice_;
    // Where the packets of waiting topsides are read to be dropped (Connection Thread only;
    // its stack is small).
    std::vector<uint8_t> waitingDrain_;
    // Data and file links queued by a topside whose status link closed before it was served
    // (Connection Thread only): the backlogs are taken in order, so they are the next ones.
    uint32_t orphanData_ = 0;
    uint32_t orphanFile_ = 0;
    // The status link's read side: bytes taken from this connection, and how many of its first
    // bytes were sent while another topside held the sensor (Read Commands Thread only).
    uint64_t readOffset_ = 0;
    uint64_t staleBytes_ = 0;
    // The dead-man's check of the connected topside: command 19 seen on this connection, when
    // its last packet began (wall clock), and a laser-on not yet followed by a laser-off.
    std::atomic<bool> keepAliveSeen_{false};
    std::atomic<int64_t> lastPacketAtMs_{0};
    std::atomic<bool> laserRequested_{false};
    // The reading check of the connected topside (under statusReadLock_): the last read mark its
    // keep-alive carried (0: none counted on this connection), when that keep-alive was read, and
    // when the first packet sent since the mark last moved went (0: none since) (wall clock).
    std::mutex statusReadLock_;
    uint32_t statusReadMark_ = 0;
    int64_t statusReadMarkAtMs_ = 0;
    int64_t unreadSinceMs_ = 0;
    // The limit the configuration sent last broke; empty while the one in force was accepted.
    // Kept across connections: the next topside may not send a configuration before its laser-on.
    std::mutex refusalLock_;
    std::string configRefusal_;
    // The shutdown command has come: the links closing after it is no lost link.
    std::atomic<bool> shutdownCommanded_{false};
    uint16_t lastReadError_ = 0;  // the Read Commands Thread's last failed read
    // The status connection the Read Commands Thread reads (set and reset by that thread under
    // readerLock_). A link restart waits until the reader has let go of it.
    std::shared_ptr<platform::Socket> readLink_;
    std::mutex readerLock_;
    std::condition_variable readerReleased_;
    bool readerHoldsLink_ = false;  // under readerLock_
    // The connection the reader took last (its linkGeneration_), and a restart waiting for the
    // reader to take in the connection it restarts (both under readerLock_).
    uint32_t readerGeneration_ = 0;
    bool drainingReader_ = false;
    // Of the status link just taken, the start of a packet it began while it waited, read from
    // its link already: the reader takes it first (under readerLock_).
    std::vector<uint8_t> begunAtAccept_;
    std::atomic<bool> readerCutOff_{false};  // the restart stopped waiting for the reader
    // Whole packets of the connection made during a wind-down, waiting for its end (Read
    // Commands Thread only).
    WindDownHold hold_;
    // Whole packets read ahead of their acting (Read Commands Thread only).
    std::deque<std::vector<uint8_t>> ahead_;
    // Bytes of the status link taken from the socket and not yet read as packets (Read Commands
    // Thread only), and how many wait there (for the silence check: they came from the topside).
    std::vector<uint8_t> inbox_;
    std::size_t inboxAt_ = 0;
    std::size_t inboxEnd_ = 0;
    std::atomic<std::size_t> inboxWaiting_{0};
    static constexpr std::size_t kInboxBytes = 64 * 1024;
    static constexpr std::size_t kReadAheadPackets = 16'384;
    // A scan stopped by a link restart is winding down (wall-clock start, and when it was seen
    // idle, 0 before); the greeting of a connection made meanwhile waits for its end.
    std::atomic<bool> windingDown_{false};
    std::atomic<int64_t> windDownStartMs_{0};
    std::atomic<int64_t> windDownIdleAtMs_{0};
    std::atomic<bool> announcePending_{false};
    std::mutex panTiltQueueLock_;
    std::condition_variable panTiltWake_;
    std::deque<PanTiltOrder> panTiltQueue_;  // guarded by panTiltQueueLock_
    // The operator's emergency stop stands (set and released by the Read Commands Thread, released
    // also by a power-on asked after it when the unit powers on), the count of emergency stops
    // read, and a power-on taken by the Pan Tilt Command Thread and not yet through. Written
    // under panTiltQueueLock_.
    std::atomic<bool> panTiltEStop_{false};
    uint64_t panTiltEStops_ = 0;
    bool powerOnRunning_ = false;
    uint64_t powerOnRunningEStops_ = 0;  // the count of emergency stops when it was asked
    // The emergency stop read must set, not toggle: it dropped a power-on that would have
    // cleared a stop standing (Read Commands Thread only).
    bool eStopMustSet_ = false;
    // The stop standing overruled a power-on (dropped it, or cut it short): one at a time that
    // power-on would have powered the unit before the stop, and a later power-on would then
    // find it powered and leave the stop standing. Only a second emergency stop releases it;
    // a power-on meanwhile is refused and said. Written under panTiltQueueLock_.
    std::atomic<bool> eStopOverruledPowerOn_{false};
    std::atomic<int> panTiltModel_{kNoModel};  // the model the probe found last
    std::mutex restartWakeLock_;
    std::condition_variable restartWake_;  // a restart request wakes the Connection Thread at once
    Semaphore fileReady_;  // taken once at construction: a streamed recording's header is ready

    std::array<uint8_t, 8> chSolenoidBytes_{};
    PanTiltProbe panTiltProbe_;
    PanTiltDriverFactory panTiltFactory_;
    PanTiltProbeCancel panTiltProbeCancel_;
    std::array<std::unique_ptr<PanTilt>, 6> panTiltModels_;  // by model number, kept once made

    std::mutex messageLock_;
    std::string connectMessage_;

    Thread readThread_{"Read Commands Thread", 0, 0x10000};
    Thread writeThread_{"Write Data Thread", 0, 0x10000};
    Thread connectionThread_{"Connection Thread", 0, 0x10000};
    Thread guardThread_{"Link Guard Thread", 0, 0x10000};
    Thread panTiltThread_{"Pan Tilt Command Thread", 0, 0x10000};
};

// The comm object as a Status Thread's link of its own, for a reporter given one with SetLink.
std::unique_ptr<StatusLink> MakeCommStatusLink(CommServer& comm);
