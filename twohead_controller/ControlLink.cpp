#include "twohead_controller/ControlLink.h"

#include "devices/CtdStreamReader.h"
#include "platform/Clock.h"
#include "platform/Socket.h"
#include "twohead_controller/HeadStatus.h"
#include "twohead_controller/LaserHead.h"
#include "twohead_controller/MessageRing.h"
#include "utils/NumberText.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// The peer's address for a message ("127.0.0.1"), "an unknown address" when it cannot be read.
std::string PeerAddress(TCPServer& server)
{
    const auto peer = server.PeerSocket();
    std::string from = peer ? platform::PeerAddressOf(*peer) : std::string();
    return from.empty() ? "an unknown address" : from;
}

}  // namespace

ControlLink::ControlLink(MessageRing& log, HeadStatus& status, uint16_t controlPort, uint16_t textPort,
                         const LinkSettings& settings)
    : log_(log),
      status_(status),
      control_("CFG  Comm", controlPort, settings, kRetryMs),
      text_("Text Comm", textPort, settings, kRetryMs)
{
    control_.SetLostHandler([this] { StopScanForLostLink("Control"); });
    text_.SetLostHandler([this] { StopScanForLostLink("Text"); });
}

ControlLink::~ControlLink()
{
    Stop();
}

bool ControlLink::Start(const HeadParameters& params)
{
    calibration_ = CalibrationBlock(params);
    std::copy(calibration_.begin(), calibration_.end(), calibrationAnswer_.Data().begin());
    run_ = true;
    controlExited_ = false;
    textExited_ = false;
    const bool control = controlThread_.Start(&ControlLink::ControlEntry, this);
    const bool text = textThread_.Start(&ControlLink::TextEntry, this);
    if (!control)
        controlExited_ = true;
    if (!text)
        textExited_ = true;
    return control && text;
}

void ControlLink::Stop()
{
    run_ = false;
    controlThread_.RequestStop();
    textThread_.RequestStop();
    // A thread may be blocked in an accept or a read: closing the sockets wakes it, and is
    // repeated for a thread that opened a new listening socket just before.
    while (!controlExited_.load() || !textExited_.load()) {
        control_.Wake();
        text_.Wake();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    controlThread_.Join();
    textThread_.Join();
    control_.Wake();
    text_.Wake();
}

void ControlLink::StopScanForLostLink(const char* link)
{
    // The GUI that ran the scan is gone: nobody could stop it any more.
    LaserHead* head = laserHead_.load();
    if (!head || !head->IsScanning())
        return;
    head->RequestStop();
    std::printf("%s link to the GUI lost: scan stopped\n", link);
    std::fflush(stdout);
}

bool ControlLink::StopScanForSilentGui(const char* link, std::chrono::milliseconds silent)
{
    // A GUI that hangs with its links open would keep the laser on until the link's time-out;
    // nobody is watching it any more. The link itself stays: a GUI that wakes up finds its head
    // stopped, and one that does not is dropped by the time-out as before.
    LaserHead* head = laserHead_.load();
    if (!head || !head->IsScanning() || head->StopRequested())
        return false;
    head->RequestStop();
    const std::string seconds = numtext::Fixed(std::chrono::duration<double>(silent).count(), 1);
    std::printf("%s: no answer from the GUI for %s s: scan stopped\n", link, seconds.c_str());
    std::fflush(stdout);
    log_.Log(2, "%s: no answer from the GUI for %s s: scan stopped", link, seconds.c_str());
    return true;
}

void ControlLink::ControlEntry(void* self)
{
    auto* link = static_cast<ControlLink*>(self);
    link->ControlLoop();
    link->controlExited_ = true;
}

void ControlLink::TextEntry(void* self)
{
    auto* link = static_cast<ControlLink*>(self);
    link->TextLoop();
    link->textExited_ = true;
}

void ControlLink::ControlLoop()
{
    while (run_.load() && !controlThread_.StopRequested()) {
        control_.ServeRequests(controlThread_);
        // While the link is up the reads themselves wait (10 s time-out), so requests are served
        // back to back and a status round trip costs no loop period.
        if (control_.Connected()) {
            if (control_.Accepted() != servedConnection_) {
                servedConnection_ = control_.Accepted();
                heardFromPeer_ = false;
                firstRequestDue_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSilentPeerMs);
            }
            ServeOneRequest();
        }
        else
            controlThread_.SleepFor(kLoopMs);
    }
}

void ControlLink::ServeOneRequest()
{
    if (!heardFromPeer_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(firstRequestDue_ - std::chrono::steady_clock::now());
        if (!control_.WaitForPeer(static_cast<uint32_t>(std::max<int64_t>(0, left.count())))) {
            const std::string from = PeerAddress(control_.Server());
            std::printf("Control link: no request from %s within %u s of connecting, link dropped.\n", from.c_str(),
                        static_cast<unsigned>(kSilentPeerMs / 1000));
            std::fflush(stdout);
            log_.Log(2, "Control link: no request from %s within %u s of connecting, link dropped.", from.c_str(),
                     static_cast<unsigned>(kSilentPeerMs / 1000));
            control_.MarkLost();
            return;
        }
    }
    std::array<uint8_t, NXPacketHeader::kSize> bytes{};
    uint16_t error = 0;
    size_t received = 0;
    if (!control_.Server().ReadExact(bytes, error, &received)) {
        if (error == platform::kSocketTimedOut && received == 0)
            return;  // an idle GUI
        if (error == platform::kSocketTimedOut)
            log_.Log(2, "Control link: request header cut after %zu of 10 bytes, link dropped.", received);
        control_.MarkLost();
        return;
    }
    heardFromPeer_ = true;
    control_.Heard();
    const NXPacketHeader header = NXPacketHeader::Read(bytes);
    const std::optional<uint32_t> length = NXFixedDataLength(header.id);
    const bool request = header.id == NX_GUI_CFG || header.id == NX_STATUS_REQ || header.id == NX_CAL_REQ ||
                         header.id == NX_GAIN;
    if (!request) {
        log_.Log(2, "Invalid Packet Request: 0x%0x.", static_cast<unsigned>(header.id));
        control_.MarkLost();
        return;
    }
    if (header.dataLength != *length) {
        log_.Log(2, "Invalid Packet Request: 0x%0x with %u data bytes (%u expected).", static_cast<unsigned>(header.id),
                 static_cast<unsigned>(header.dataLength), static_cast<unsigned>(*length));
        control_.MarkLost();
        return;
    }
    switch (header.id) {
    case NX_GUI_CFG: ServeConfiguration(); break;
    case NX_STATUS_REQ: {
        HeadStatus::Block block;
        status_.CopyBlock(block);
        const uint32_t count = statusRequests_.fetch_add(1) + 1;
        HeadStatus::SetField(block, nxstatus::kStatusRequestCount, count);
        std::copy(block.begin(), block.end(), statusAnswer_.Data().begin());
        if (!control_.Server().SendPacket(statusAnswer_.Bytes()))
            control_.MarkLost();
        break;
    }
    case NX_CAL_REQ:
        if (!control_.Server().SendPacket(calibrationAnswer_.Bytes()))
            control_.MarkLost();
        break;
    case NX_GAIN: ServeGain(); break;
    }
}

void ControlLink::ServeConfiguration()
{
    uint16_t error = 0;
    // A configuration cut by the time-out is not taken: a START with stale bytes could start a
    // scan the GUI never asked for.
    if (!control_.Server().ReadExact(configPacket_.Data(), error)) {
        log_.Log(2, "Error reading CFG Packet Request.");
        control_.MarkLost();
        return;
    }
    const NXGuiConfig config = configPacket_.Config();
    LaserHead* head = laserHead_.load();
    // A stop (STOP or emergency stop) is taken before it is acknowledged: a GUI that has the
    // acknowledgement knows the laser off has been asked for, whatever runs on the head between.
    const bool stop = config.emergencyStop != 0 || config.start != 1;
    if (stop && head && head->IsScanning())
        head->RequestStop();
    if (!control_.Server().SendPacket(configAck_.Bytes())) {
        control_.MarkLost();
        return;
    }
    if (config.emergencyStop != 0) {
        log_.Log(2, "ESTOP");
        return;
    }
    if (!head)
        return;
    log_.Log(0, "Received request: %s", config.start == 1 ? "START" : "STOP");
    if (config.start == 1)
        head->Start(configPacket_.Data());
}

void ControlLink::ServeGain()
{
    uint16_t error = 0;
    size_t received = 0;
    if (!control_.Server().ReadExact(gainPacket_.Data(), error, &received)) {
        // A gain byte that does not come in time is ignored; a GUI that went away is a lost link.
        if (error != platform::kSocketTimedOut)
            control_.MarkLost();
        return;
    }
    if (!control_.Server().SendPacket(gainAck_.Bytes())) {
        control_.MarkLost();
        return;
    }
    if (LaserHead* head = laserHead_.load())
        head->SetGain(gainPacket_.Gain());
}

void ControlLink::TextLoop()
{
    while (run_.load() && !textThread_.StopRequested()) {
        text_.ServeRequests(textThread_);
        // Between texts the GUI owes nothing: what it sends is read as it comes and dropped.
        DropUnaskedText();
        const auto now = std::chrono::steady_clock::now();
        if (text_.Connected() || !control_.Connected())
            textAwaitedSince_.reset();
        else if (!textAwaitedSince_)
            textAwaitedSince_ = now;
        if (control_.Connected() && (unsent_ || log_.HasUnread())) {
            // A text link that is down while the control link is up is mostly one about to be
            // accepted (again): the control link may be taken first, from its backlog, and what
            // went wrong before is for the GUI to read. The messages go to the console only when
            // no text link has come for a while.
            if (text_.Connected())
                SendOneMessage();
            else if (now - *textAwaitedSince_ >= std::chrono::milliseconds(kTextAwaitedMs))
                PrintWaitingMessages();
        } else if (text_.Connected() && text_.PeerGone()) {
            text_.MarkLost();
        }
        textThread_.SleepFor(kLoopMs);
    }
}

void ControlLink::DropUnaskedText()
{
    if (!text_.Connected())
        return;
    if (const size_t bytes = text_.DropUnasked(); bytes > 0) {
        std::printf("Text link: %zu bytes the GUI sent unasked, dropped\n", bytes);
        std::fflush(stdout);
    }
}

bool ControlLink::TextLinkEnded(uint16_t error)
{
    return !run_.load() || textThread_.StopRequested() || text_.Disconnecting() || !text_.Connected() ||
           error == platform::kSocketPeerClosed || error == platform::kSocketConnReset || text_.PeerGone();
}

void ControlLink::PrintWaitingMessages()
{
    if (unsent_) {
        std::printf("%s\n", unsent_->text.c_str());
        unsent_.reset();
    }
    std::string text;
    uint8_t level = 0;
    while (!text_.Connected() && log_.Read(text, level))
        std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

void ControlLink::SendOneMessage()
{
    // A message leaves the ring for good only once a GUI has acknowledged it: one sent while the
    // links are being taken again (its GUI gone, or about to be dropped) goes to the next GUI.
    if (!unsent_) {
        UnsentText next;
        if (!log_.Read(next.text, next.level))
            return;
        unsent_ = std::move(next);
    }
    const std::string& text = unsent_->text;
    textPacket_.SetMessage(unsent_->level, text);
    std::printf("sending: %s\n", text.c_str());
    std::fflush(stdout);
    if (!textThread_.SleepFor(kTextPauseMs))
        return;
    // A GUI that has left already (a peer that came and went) is not written to: nothing it
    // could acknowledge, and the supervisor accepts the link again. The message goes to the next.
    if (text_.PeerGone()) {
        text_.MarkLost();
        return;
    }
    textPacket_.SetId(NX_TEXT);
    // Nothing sent before the text may be taken for its acknowledgement.
    DropUnaskedText();
    // Owed from the moment the text starts out: a GUI that reads nothing may not even take it.
    text_.OweAnswer();
    if (!text_.Server().SendPacket(textPacket_.Bytes())) {
        // A link the GUI closed, the supervisor took back or the shutdown closed is no fault of
        // the send: the message goes to the next GUI.
        if (!TextLinkEnded(0)) {
            std::printf("cout->Error Sending Text Packet.\n\n");
            std::fflush(stdout);
            textThread_.SleepFor(100);
            log_.Log(2, "Error Sending Text Packet.");
        }
        text_.MarkLost();
        return;
    }
    const uint64_t connection = text_.Accepted();
    if (connection != answeredTextConnection_ && !text_.WaitForPeer(kSilentPeerMs)) {
        const std::string from = PeerAddress(text_.Server());
        std::printf("Text link: no acknowledgement from %s within %u s of its first text, link dropped.\n",
                    from.c_str(), static_cast<unsigned>(kSilentPeerMs / 1000));
        std::fflush(stdout);
        log_.Log(2, "Text link: no acknowledgement from %s within %u s of its first text, link dropped.", from.c_str(),
                 static_cast<unsigned>(kSilentPeerMs / 1000));
        text_.MarkLost();
        return;
    }
    std::array<uint8_t, NXPacketHeader::kSize> bytes{};
    uint16_t error = 0;
    const bool read = text_.Server().ReadExact(bytes, error);
    text_.AnswerRead();
    if (read)
        text_.Heard();
    if (!read) {
        // The GUI closing its end (it went, or reconnects), the supervisor taking the link back
        // and the shutdown are the link's end, not a failed read: nothing to report as an error.
        if (TextLinkEnded(error)) {
            if (run_.load() && !textThread_.StopRequested()) {
                std::printf("Text link closed before the text was acknowledged; it goes to the next GUI.\n");
                std::fflush(stdout);
            }
        } else {
            std::printf("Error Reading Text Packet Acknowledgement.\n");
            std::fflush(stdout);
            log_.Log(2, "Error Reading Text Packet Acknowledgement, error %d", static_cast<int>(error));
        }
        text_.MarkLost();
        return;
    }
    answeredTextConnection_ = connection;
    const NXPacketHeader header = NXPacketHeader::Read(bytes);
    if (header.id == NX_TEXT_ACK && header.dataLength == 0) {
        unsent_.reset();
    } else {
        std::printf("Invalid Packet Acknowledgement Status Read: 0x%0x.\n", static_cast<unsigned>(header.id));
        std::fflush(stdout);
        log_.Log(2, "Invalid Packet Acknowledgement Status Read: 0x%0x.", static_cast<unsigned>(header.id));
        text_.MarkLost();
    }
}
