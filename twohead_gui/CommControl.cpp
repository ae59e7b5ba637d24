/*
 * Runs one head's control and text links, each on its own thread in passes of 50 ms. Callers raise
 * atomic flags or stage values under the lock; the owning thread picks them up on its next pass,
 * and it alone connects and reads its client. A control pass serves link requests first, then a
 * queued configuration, then the gain, then the status poll, each a send followed by a wait for
 * the matching answer. A text pass waits for one packet, acknowledges it and logs it. A failed
 * exchange generally ends in MarkDown, which leaves reconnecting to a later RequestConnect.
 */
#include "twohead_gui/CommControl.h"

#include "twohead_gui/CalibrationStore.h"
#include "twohead_gui/GuiMessageLevels.h"
#include "utils/MessageSink.h"
#include "utils/NumberText.h"

#include <chrono>
#include <cstring>
#include <string>

namespace {

// Copies the bytes out because fields lie at unaligned offsets, such as the float at 119, where a
// cast pointer would be undefined. The offset is not checked against the block size.
template <typename T>
T At(const CommControl::StatusBlock& block, size_t offset)
{
    T value;
    std::memcpy(&value, block.data() + offset, sizeof(T));
    return value;
}

std::string F(float value, int decimals) { return numtext::Fixed(value, decimals); }

bool Elapsed(platform::SteadyTime since, uint32_t ms)
{
    return platform::Now() - since > std::chrono::milliseconds(ms);
}

}  // namespace

CommControl::CommControl(MessageSink* log, uint16_t controlPort, uint16_t textPort, int head,
                         CalibrationStore* calibration)
    : log_(log), controlPort_(controlPort), textPort_(textPort), head_(head), calibration_(calibration)
{
}

CommControl::~CommControl()
{
    // The flags go up before the sockets close, so a read broken here counts as deliberate and not
    // as a link failure. Closing the clients wakes a thread blocked in a read, and the joins then
    // finish before the members the threads use are destroyed. A client is null if Open never ran.
    stopping_ = true;
    abortConnect_ = true;
    running_ = false;
    controlThread_.RequestStop();
    textThread_.RequestStop();
    for (Link* link : {&control_, &text_})
        if (link->client)
            link->client->Disconnect();
    controlThread_.Join();
    textThread_.Join();
}

bool CommControl::Open(const std::string& address)
{
    if (controlThread_.IsStarted())
        return false;
    // Both clients must exist before the threads start, since the loops use them without a null
    // check.
    control_.client = std::make_unique<TCPClient>(address, controlPort_, log_, "CFG Comm Control");
    text_.client = std::make_unique<TCPClient>(address, textPort_, log_, "Text Comm Control");
    // Set before the threads start, or a loop could find it false and end at once.
    running_ = true;
    return controlThread_.Start(&CommControl::ControlEntry, this) && textThread_.Start(&CommControl::TextEntry, this);
}

void CommControl::RequestConnect(bool wait)
{
    // Cleared before the requests are raised; a thread taking a request with the abort still set
    // would give up without trying.
    abortConnect_ = false;
    for (Link* link : {&control_, &text_}) {
        // Set before the request: in the other order the thread could finish the attempt and clear
        // this flag first, and Connecting() would then stay true.
        link->connecting = true;
        link->connectRequest = true;
    }
    platform::Sleep(kPassMs);
    while (wait && running_.load() && !(text_.connected.load() && control_.connected.load()))
        platform::Sleep(kPassMs);
}

void CommControl::RequestDisconnect(bool wait)
{
    if (Connecting())
        return;
    for (Link* link : {&control_, &text_}) {
        // Both flags precede the Disconnect below, so the read it breaks is taken as deliberate by
        // MarkDown and adds no failure.
        link->disconnectPending = true;
        link->disconnectRequest = true;
        // Wakes a thread waiting in a read (up to the 10 s receive time-out) on the dead link.
        if (link->client)
            link->client->Disconnect();
    }
    platform::Sleep(kPassMs);
    while (wait && running_.load() && (control_.disconnectPending.load() || text_.disconnectPending.load()))
        platform::Sleep(kPassMs);
}

void CommControl::CancelConnect()
{
    // A request not yet taken is taken and ends at once, so Connecting() clears either way.
    abortConnect_ = true;
}

void CommControl::QueueGuiConfig(const NXGuiConfig& config)
{
    {
        // Only the latest configuration is held: one queued before the last was sent replaces it.
        std::lock_guard lock(lock_);
        config.Write(staged_);
    }
    configPending_ = true;
}

void CommControl::QueueGain(uint8_t code)
{
    {
        std::lock_guard lock(lock_);
        gain_ = code;
    }
    gainPending_ = true;
}

CommControl::StatusBlock CommControl::GetStatus() const
{
    std::lock_guard lock(lock_);
    return status_;
}

void CommControl::MarkDown(Link& link)
{
    if (&link == &control_)
        answered_ = false;
    // The exchange returns the old state, so only a change from up to down counts and a second
    // failure on the same dead link adds nothing.
    if (link.connected.exchange(false) && !Deliberate(link))
        ++failures_;
}

void CommControl::ControlEntry(void* self)
{
    static_cast<CommControl*>(self)->ControlLoop();
}

void CommControl::TextEntry(void* self)
{
    static_cast<CommControl*>(self)->TextLoop();
}

bool CommControl::ServeRequests(Link& link, Thread& thread)
{
    // A disconnect is served before a connect, so when both are waiting the old link is closed and
    // then a new one made.
    if (link.disconnectRequest.load()) {
        if (&link == &control_)
            answered_ = false;
        link.connected = false;
        link.disconnectRequest = false;
        link.client->Disconnect();
        // Cleared last, so a caller waiting in RequestDisconnect returns only after the client was
        // told to disconnect.
        link.disconnectPending = false;
    }
    if (link.connectRequest.load()) {
        link.connectRequest = false;
        if (&link == &control_)
            answered_ = false;  // what came on the last link is no answer on the next
        TCPClient::ConnectLimits limits;
        limits.stop = &abortConnect_;
        limits.flush = false;  // the head's first text may already be on its way
        limits.retryMs = kRefusedRetryMs;
        bool up = false;
        // Tries until the link is up, the object stops or the attempt is aborted, with 250 ms
        // between tries. An abort leaves `up` false, so the link is reported down.
        while (running_.load() && !abortConnect_.load() && !(up = link.client->Connect(kReceiveTimeoutMs, limits)))
            thread.SleepFor(kConnectRetryMs);
        link.connected = up && running_.load();
        // Cleared after `connected` is set, so whoever sees the attempt ended also sees its
        // result.
        link.connecting = false;
    }
    return running_.load();
}

void CommControl::ControlLoop()
{
    while (running_.load() && !controlThread_.StopRequested()) {
        if (!ServeRequests(control_, controlThread_))
            break;
        if (!control_.connected.load()) {
            configPending_ = false;  // a configuration for a head that is not there is dropped
            controlThread_.SleepFor(kPassMs);
            continue;
        }
        // Each exchange may take the link down, so the later steps test `connected` again. A gain
        // code, unlike a configuration, stays pending while the link is down.
        if (configPending_.load())
            SendGuiConfig();
        if (gainPending_.load() && control_.connected.load())
            SendGain();
        if (control_.connected.load() && Elapsed(lastPoll_, kStatusPollMs)) {
            PollStatus();
            // Taken after the exchange, so the 500 ms run from the end of one poll to the start of
            // the next, and a slow answer does not cause a burst of polls.
            lastPoll_ = platform::Now();
            MaybeLogStatus();
        }
        controlThread_.SleepFor(kPassMs);
    }
}

// True only if both id and length match. The payload is still unread then, so the caller must read
// it before the next exchange, or the next header would be taken from its bytes.
bool CommControl::ReadAnswerHeader(uint16_t id, uint32_t dataLength)
{
    std::array<uint8_t, NXPacketHeader::kSize> bytes{};
    uint16_t error = 0;
    if (!control_.client->ReadPacketHdr(bytes, error))
        return false;
    const NXPacketHeader header = NXPacketHeader::Read(bytes);
    return header.id == id && header.dataLength == dataLength;
}

void CommControl::SendGuiConfig()
{
    // Cleared before the copy: a configuration queued in between sets the flag again and at worst
    // goes out twice, but is not lost.
    configPending_ = false;
    {
        std::lock_guard lock(lock_);
        std::memcpy(configPacket_.GetData(), staged_.data(), staged_.size());
    }
    const NXGuiConfig config = configPacket_.Config();
    // Only a start fetches the calibration, and it does so ahead of the configuration, so the
    // block is stored before the head is told to start. The payload is read even without a store,
    // which keeps the stream at a packet boundary.
    if (config.start == 1 && control_.client->SendPacket(calibrationRequest_.Bytes())) {
        NXSensorCalACKPacket answer;
        uint16_t error = 0;
        if (!ReadAnswerHeader(NX_CAL_ACK, NXSensorCalACKPacket::kDataSize))
            Log(log_, guilevel::kGui, "Error, received invalide sensor calibration packet.");
        else if (control_.client->ReadPacketData(answer.Data(), error) && calibration_)
            calibration_->StoreCalibration(answer.Data(), head_);
    }
    Log(log_, guilevel::kGui, "Requesing %s operation, Head %d", config.start == 1 ? "START" : "STOP", head_);
    // A configuration that fails here or gets no acknowledgement is not queued again; callers see
    // this from ConfigAcks() not rising.
    if (!control_.client->SendPacket(configPacket_.Bytes())) {
        Log(log_, guilevel::kGui, "Error sending GUI CFG packet from sensor.");
        MarkDown(control_);
        return;
    }
    if (!ReadAnswerHeader(NX_GUI_CFG_ACK, 0)) {
        MarkDown(control_);
        return;
    }
    ++configAcks_;
    if (config.emergencyStop != 0)
        ++emergencyStopAcks_;
}

void CommControl::SendGain()
{
    {
        std::lock_guard lock(lock_);
        gainPacket_.SetGain(gain_);
    }
    gainPending_ = false;
    if (!control_.client->SendPacket(gainPacket_.Bytes())) {
        // Kept pending: the code goes out on a later pass, after a reconnect if need be.
        if (!gainFailureLogged_)
            Log(log_, guilevel::kError, "Error sending laser power code to Head %d, retrying.", head_);
        gainFailureLogged_ = true;
        gainPending_ = true;
        return;
    }
    if (!ReadAnswerHeader(NX_GAIN_ACK, 0)) {
        // No acknowledgement: the head may never have taken the code. It stays pending and goes
        // out again once the link is made anew.
        if (!gainFailureLogged_)
            Log(log_, guilevel::kError, "Error sending laser power code to Head %d, retrying.", head_);
        gainFailureLogged_ = true;
        gainPending_ = true;
        MarkDown(control_);
        return;
    }
    // Re-arms the error line, which is logged once per run of failures and not on every retry.
    gainFailureLogged_ = false;
}

void CommControl::PollStatus()
{
    NXSensorStatusACKPacket answer;
    uint16_t error = 0;
    // The steps run in order and stop at the first failure, which leaves the previous status copy
    // untouched.
    if (!control_.client->SendPacket(statusRequest_.Bytes()) ||
        !ReadAnswerHeader(NX_STATUS_ACK, NXSensorStatusACKPacket::kDataSize) ||
        !control_.client->ReadPacketData(answer.Data(), error)) {
        MarkDown(control_);
        return;
    }
    {
        // The lock covers only the copy, so GetStatus never waits for the network.
        std::lock_guard lock(lock_);
        std::memcpy(status_.data(), answer.GetData(), status_.size());
    }
    // Set after the copy, so a caller that sees Answered() true reads a block from this link.
    answered_ = true;
}

void CommControl::MaybeLogStatus()
{
    if (!Elapsed(lastStatusLog_, kStatusLogMinMs))
        return;
    // Logs when the clock's seconds read 0 or 30. Polls come about twice a second, so one at 30.1
    // s logs and the next at 30.6 s is held back by the 9 s minimum. If no poll falls within that
    // second, the line waits for the next half minute.
    const int second = platform::LocalNow().second;
    if (second % 30 != 0)
        return;
    lastStatusLog_ = platform::Now();
    LogStatus();
}

void CommControl::LogStatus()
{
    // One copy serves both lines, so they describe the same poll.
    const StatusBlock s = GetStatus();
    // Head 1 alone gets this extra line, ahead of the line written for either head.
    if (head_ == 1) {
        const std::string line =
            "System " + std::string(s[nxstatus::kInitialised] == 1 ? "" : "NOT") + " Initialized, Gain " +
            std::to_string(s[nxstatus::kGainCode]) + ", Elec PB " + F(At<float>(s, 40), 1) + "C, Elec PB " +
            F(At<float>(s, 44), 1) + "%, Elec PB 5V " + F(At<float>(s, 48), 1) + "V, Elec PB 3V " +
            F(At<float>(s, 52), 1) + "V, CTD " + F(At<float>(s, 56), 1) + "C, CTD " + F(At<float>(s, 64), 1) +
            "dbar, CTD " + F(At<float>(s, 60), 1) + "psu, index " + F(At<float>(s, 68), 2) + ", Packet " +
            std::to_string(At<uint32_t>(s, nxstatus::kStatusRequestCount));
        // The line holds percent signs of its own, so it goes in as an argument and not as the
        // format.
        Log(log_, guilevel::kFileOnly, "%s", line.c_str());
    }
    // Single bytes are printed as numbers, because to_string widens them to int. The state flags
    // count as set only at exactly 1.
    const std::string line =
        "Head #" + std::to_string(head_) + ", Init state " + (s[nxstatus::kInitialised] == 1 ? "OK" : "OFF") +
        ", comm ctrl " + std::to_string(s[nxstatus::kControlConnection] == 1 ? 1 : 0) + ", comm data " +
        std::to_string(s[nxstatus::kDataConnection] == 1 ? 1 : 0) + ", Scan rate " + F(At<float>(s, 119), 1) +
        "Hz, OCB Init " + std::to_string(s[112]) + ", OCB " + std::to_string(s[174]) + "C, OCB " +
        std::to_string(s[175]) + "%, OPB " + std::to_string(s[181]) + "C, Laser " + F(At<float>(s, 139), 1) +
        "C, Dig " + F(At<float>(s, 147), 1) + "C, Scan Az fault " + std::to_string(s[171]) + ", gain " +
        std::to_string(s[nxstatus::kGainCode]) + ", laser state " + std::to_string(s[nxstatus::kLaserState]);
    Log(log_, guilevel::kFileOnly, "%s", line.c_str());
}

void CommControl::TextLoop()
{
    while (running_.load() && !textThread_.StopRequested()) {
        if (!ServeRequests(text_, textThread_))
            break;
        if (text_.connected.load())
            ReadText();
        textThread_.SleepFor(kPassMs);
    }
}

void CommControl::ReadText()
{
    std::array<uint8_t, NXPacketHeader::kSize> bytes{};
    uint16_t error = 0;
    size_t received = 0;
    // The byte count tells a quiet head from a torn header: a time-out after 0 bytes keeps the
    // link, one after a few bytes drops it, since the next read would start in mid-packet.
    const ReadStatus status = ReadExact(*text_.client, bytes, error, std::nullopt, &received);
    // Only a quiet head keeps the link: a reset or closed connection is a lost link, like a
    // failed read on any other link.
    if (status == ReadStatus::TimedOut && received == 0)
        return;
    const NXPacketHeader header = NXPacketHeader::Read(bytes);
    if (status != ReadStatus::Ok || header.id != NX_TEXT || header.dataLength != NXTextPacket::kDataSize) {
        MarkDown(text_);
        return;
    }
    NXTextPacket packet;
    if (!text_.client->ReadPacketData(packet.Data(), error)) {
        // A read broken by a requested disconnect or by the destructor is expected and logs
        // nothing.
        if (!Deliberate(text_))
            Log(log_, guilevel::kGui, " error reading text packet data");
        MarkDown(text_);
        return;
    }
    // The result is not looked at here; a link that has broken shows itself in the next read.
    text_.client->SendPacket(textAck_.Bytes());
    const std::string text(packet.Text());
    Log(log_, guilevel::HeadText(head_), "%s", text.c_str());
}
