#include "twohead_controller/CtdReceiver.h"

#include "platform/Clock.h"
#include "platform/Socket.h"
#include "processing/WaveformProcessor.h"
#include "devices/UdpLink.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string VehicleAddressFromEnvironment(std::string* error)
{
    const char* text = std::getenv("KVD_NX_VEHICLE_ADDRESS");
    if (!text || !*text)
        return "127.0.0.1";
    if (!devices::IsDottedIPv4(text)) {
        if (error)
            *error = std::string("KVD_NX_VEHICLE_ADDRESS=") + text + " is not a dotted IPv4 address; 127.0.0.1 is used";
        return "127.0.0.1";
    }
    return text;
}

CtdReceiver::CtdReceiver(MessageSink* logger, HeadStatus& status, int32_t tcpPort, Settings settings)
    : logger_(logger), status_(status), tcpPort_(tcpPort), settings_(std::move(settings))
{
}

CtdReceiver::~CtdReceiver()
{
    thread_.RequestStop();
    link_.ShutDown();
    thread_.Join();
}

double CtdReceiver::RefractiveIndex(double temperature, double salinity, double pressure)
{
    return WaveformProcessor::ComputeSeawaterIndex(kWavelength, temperature, salinity, pressure);
}

void CtdReceiver::SetCtdGood(uint8_t good)
{
    status_.Write<uint8_t>(nxstatus::kCtdGood, good);
}


bool CtdReceiver::Init()
{
    Log(logger_, kLevelInfo, "Initializing CTD Subsystem.");
    SetCtdGood(0);
    if (tcpPort_ < 0 || tcpPort_ > 65535 || !thread_.Start(&CtdReceiver::ThreadEntryPoint, this)) {
        Log(logger_, kLevelInfo, "CTD Initialization FAILED");
        return false;
    }
    Log(logger_, kLevelInfo, "CTD Initialization Successful");
    return true;
}

bool CtdReceiver::OpenPort()
{
    // A port another program holds is tried again every 250 ms, reported once.
    bool reported = false;
    while (!thread_.StopRequested()) {
        uint16_t error = 0;
        std::shared_ptr<platform::Socket> listening =
            platform::Socket::Listen(settings_.bindAddress, static_cast<uint16_t>(tcpPort_), 1, &error);
        if (listening) {
            if (!link_.Listen(listening, thread_))
                return false;
            listeningPort_ = listening->LocalPort();
            return true;
        }
        if (!reported)
            Log(logger_, kLevelError, "CTD port %d on %s: cannot listen, %s; trying again", tcpPort_,
                settings_.bindAddress.c_str(), platform::SocketErrorText(error).c_str());
        reported = true;
        thread_.SleepFor(250);
    }
    return false;
}

void CtdReceiver::ThreadEntryPoint(void* self)
{
    static_cast<CtdReceiver*>(self)->Run();
}

void CtdReceiver::Run()
{
    Log(logger_, kLevelInfo, "Attempting CTD Ethernet connection with ROV...");
    if (!OpenPort())
        return;
    if (!WaitForVehicle())
        return;
    Log(logger_, kLevelInfo, "CTD Ethernet connection established.");
    thread_.SleepFor(1000);
    silence_.Start();

    while (!thread_.StopRequested()) {
        if (!connected_) {
            Log(logger_, kLevelInfo, "Restarting CTD Ethernet connection ...");
            if (!WaitForVehicle())
                break;
            Log(logger_, kLevelInfo, "CTD Ethernet connection established.");
            silence_.Start();
        }
        const ReadResult result = ReadPacket();
        if (result == ReadResult::Stopped)
            break;
        if (result == ReadResult::Packet) {
            heardFromPeer_ = true;
            continue;
        }
        // Two receive time-outs make the 10 s, however the time-outs round.
        if (result == ReadResult::TimedOut)
            ++quietReads_;
        if (connected_ && !heardFromPeer_ &&
            (quietReads_ * kReceiveTimeoutMs >= kFirstPacketSeconds * 1000.0 ||
             sinceAccepted_.GetElapsedSeconds() >= kFirstPacketSeconds)) {
            Log(logger_, kLevelError, "CTD: no packet from %s within %d s of connecting, connection dropped",
                peerAddress_.c_str(), static_cast<int>(kFirstPacketSeconds));
            CloseConnection();
        }
        if (silence_.GetElapsedSeconds() > kSilenceWarningSeconds) {
            Log(logger_, kLevelError, "Warning, CTD not recieved within 2 minutes.");
            ++silenceWarnings_;
            silence_.Start();
        }
    }
}

bool CtdReceiver::WaitForVehicle()
{
    const devices::CtdVehicleLink::AcceptRules rules{settings_.vehicleAddress, kLevelError, 250, [] {
        // The receive time-out runs on head time, as every other wait of the head.
        const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(platform::RealWaitFor(kReceiveTimeoutMs));
        return static_cast<uint32_t>(std::max<int64_t>(1, real.count()));
    }};
    const std::shared_ptr<platform::Socket> peer = link_.WaitForVehicle(thread_, rules, logger_);
    if (!peer)
        return false;
    intake_.Reset();
    peerAddress_ = platform::PeerAddressOf(*peer);
    if (peerAddress_.empty())
        peerAddress_ = "an unknown address";
    heardFromPeer_ = false;
    quietReads_ = 0;
    sinceAccepted_.Start();
    connected_ = true;
    return true;
}

void CtdReceiver::CloseConnection()
{
    link_.Close();
    connected_ = false;
    intake_.Reset();
}

CtdReceiver::ReadResult CtdReceiver::ReadPacket()
{
    // One call reads everything a receive brought; the peer is looked up (under the lock) only
    // when a receive is due, not for every packet of a burst.
    uint16_t error = 0;
    const CtdStreamIntake::Result result =
        intake_.ReadBurst([this](std::span<uint8_t> buffer, uint16_t& code) { return link_.Receive(buffer, code); }, error);
    if (thread_.StopRequested())
        return ReadResult::Stopped;
    switch (result) {
    case CtdStreamIntake::Result::Packet:
        silence_.Start();
        return ReadResult::Packet;
    case CtdStreamIntake::Result::Refused:
        return ReadResult::Refused;
    case CtdStreamIntake::Result::TimedOut:
        return ReadResult::TimedOut;
    case CtdStreamIntake::Result::Failed:
        break;
    }
    Log(logger_, kLevelInfo, "Comm CTD Error, disconnecting");
    CloseConnection();
    return ReadResult::Failed;
}


void CtdStreamIntake::Reset()
{
    Flush();
    reader_.Reset();
    inSyncError_ = false;
}

void CtdStreamIntake::Count(std::atomic<uint64_t>& counter)
{
    // Only this thread writes the counters: a plain store is enough for the readers, and spares
    // the locked add per packet that dominated the reading of a burst.
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void CtdStreamIntake::Flush()
{
    std::optional<Values> values;
    std::optional<uint8_t> good;
    if (pendingDrop_)
        good = 0;
    pendingDrop_ = false;
    if (pending_) {
        const Pending p = *pending_;
        pending_.reset();
        // The index is worked out for the values that are shown, not for every packet of a
        // burst. Within the checked ranges it always lies in 1.30..1.40; the check stays as a
        // guard against a wrong formula ever reaching the ranges.
        const double n = CtdReceiver::RefractiveIndex(p.t, p.s, p.p);
        if (devices::CtdValuesPlausible(p.t, p.s, p.p, n)) {
            values = Values{static_cast<float>(p.t), static_cast<float>(p.s), static_cast<float>(p.p),
                            static_cast<float>(n)};
        } else {
            Count(valueErrors_);
            good = 0;
            Log(logger_, kLevelError, "Comm CTD: packet refused, index %.6f out of range", n);
        }
    }
    if (values || good) {
        status_.Update([&values, good](HeadStatus::Block& block) {
            if (values) {
                HeadStatus::SetField(block, nxstatus::kCtdTemperature, values->temperature);
                HeadStatus::SetField(block, nxstatus::kCtdSalinity, values->salinity);
                HeadStatus::SetField(block, nxstatus::kCtdPressure, values->pressure);
                HeadStatus::SetField(block, nxstatus::kRefractiveIndex, values->index);
                HeadStatus::SetField<uint8_t>(block, nxstatus::kCtdGood, 1);
            }
            if (good)
                HeadStatus::SetField<uint8_t>(block, nxstatus::kCtdGood, *good);
        });
    }
    if (acceptedUnshown_ > 0) {
        packetsAccepted_.store(packetsAccepted_.load(std::memory_order_relaxed) + acceptedUnshown_,
                               std::memory_order_release);
        acceptedUnshown_ = 0;
    }
}

void CtdStreamIntake::Drop()
{
    // The values before the trouble are shown first, then CTD good drops; when further whole
    // packets already wait, the first of them takes CTD good back up, so the block is written
    // once for all of them.
    pendingDrop_ = true;
    if (reader_.Buffered() < CtdPacket::kSize)
        Flush();
}

bool CtdStreamIntake::SyncReportDue()
{
    if (!syncReported_)
        return true;
    // The clock is read once per receive, not once per loss: a buffer is read through in
    // microseconds, far inside the 10 s between reports.
    if (!syncDueKnown_) {
        syncDue_ = syncReportTimer_.GetElapsedSeconds() >= kSyncReportSeconds;
        syncDueKnown_ = true;
    }
    return syncDue_;
}

CtdStreamIntake::Result CtdStreamIntake::ReadNext(const devices::CtdStreamReader::Receive& receive, uint16_t& error)
{
    if (reader_.Buffered() < CtdPacket::kSize)
        syncDueKnown_ = false;  // this call receives: time has passed
    const uint8_t* frame = nullptr;
    const auto outcome = reader_.Next(receive, frame, error);
    return Take(outcome, frame, error);
}

CtdStreamIntake::Result CtdStreamIntake::ReadBurst(const devices::CtdStreamReader::Receive& receive, uint16_t& error)
{
    const Result first = ReadNext(receive, error);
    if (first == Result::TimedOut || first == Result::Failed)
        return first;
    bool any = first == Result::Packet;
    // The rest of the read-ahead: a good packet after a good packet only becomes the pending
    // values, counted once at the end; anything else goes the one-packet way (after the packets
    // before it are handed over, so the order of values, drops and reports stays the stream's).
    uint64_t accepted = 0;
    Pending last{};
    auto handOver = [&] {
        if (accepted == 0)
            return;
        pending_ = last;
        pendingDrop_ = false;
        acceptedUnshown_ += accepted;
        accepted = 0;
        any = true;
    };
    while (reader_.Buffered() >= CtdPacket::kSize) {
        const uint8_t* frame = nullptr;
        const auto outcome = reader_.TakeHeld(frame);
        if (outcome == devices::CtdStreamReader::Outcome::Packet && !inSyncError_) {
            Pending values{};
            std::memcpy(&values.t, frame + 3, sizeof values.t);
            std::memcpy(&values.s, frame + 11, sizeof values.s);
            std::memcpy(&values.p, frame + 19, sizeof values.p);
            if (devices::CtdValuesPlausible(values.t, values.s, values.p, 1.35)) {
                inValueError_ = false;
                last = values;
                ++accepted;
                continue;
            }
        }
        handOver();
        any = Take(outcome, frame, error) == Result::Packet || any;
    }
    handOver();
    if (pending_ || pendingDrop_)
        Flush();
    return any ? Result::Packet : Result::Refused;
}

CtdStreamIntake::Result CtdStreamIntake::Take(devices::CtdStreamReader::Outcome outcome, const uint8_t* frame,
                                              uint16_t error)
{
    switch (outcome) {
    case devices::CtdStreamReader::Outcome::ReadFailed:
        pendingDrop_ = true;
        Flush();
        return error == platform::kSocketTimedOut ? Result::TimedOut : Result::Failed;
    case devices::CtdStreamReader::Outcome::BadSync:
        Count(syncErrors_);
        Drop();
        // Once per loss of step, not once per skip while the search goes on; and a stream that
        // keeps losing step is reported once per 10 s, so it cannot flood the console and the
        // message ring (which would drop everyone else's messages).
        if (!inSyncError_) {
            inSyncError_ = true;
            if (SyncReportDue()) {
                std::printf("EC CTD Comm: read error - invalid hdr\n");
                std::fflush(stdout);
                Log(logger_, kLevelInfo, "Comm CTD: read error - invalid header received");
                if (syncUnreported_ > 0)
                    Log(logger_, kLevelInfo, "Comm CTD: %llu further losses of step since the last report",
                        static_cast<unsigned long long>(syncUnreported_));
                syncUnreported_ = 0;
                syncReported_ = true;
                reportThisLoss_ = true;
                syncReportTimer_.Start();
                syncDue_ = false;
                syncDueKnown_ = true;
            } else {
                ++syncUnreported_;
                reportThisLoss_ = false;
            }
        }
        return Result::Refused;
    case devices::CtdStreamReader::Outcome::Packet:
        break;
    }
    if (inSyncError_) {
        inSyncError_ = false;
        if (reportThisLoss_)
            Log(logger_, kLevelInfo, "Comm CTD: resynchronised");
    }

    double t = 0.0, s = 0.0, p = 0.0;  // at offsets 3, 11 and 19 of the packet
    std::memcpy(&t, frame + 3, sizeof t);
    std::memcpy(&s, frame + 11, sizeof s);
    std::memcpy(&p, frame + 19, sizeof p);
    // The index range is checked when the index is worked out (Flush).
    if (!devices::CtdValuesPlausible(t, s, p, 1.35)) {
        Count(valueErrors_);
        Drop();
        if (!inValueError_)
            Log(logger_, kLevelError, "Comm CTD: packet refused, values out of range: T %.3f C, S %.3f psu, P %.3f dbar",
                t, s, p);
        inValueError_ = true;
        return Result::Refused;
    }
    inValueError_ = false;
    pending_ = Pending{t, s, p};
    pendingDrop_ = false;
    ++acceptedUnshown_;
    if (reader_.Buffered() < CtdPacket::kSize)
        Flush();
    return Result::Packet;
}
