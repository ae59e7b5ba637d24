#include "twohead_controller/Comms.h"

#include "twohead_controller/HeadStatus.h"
#include "twohead_controller/LaserHead.h"
#include "twohead_controller/MessageRing.h"
#include "platform/Clock.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <cstdio>

Comms::Comms(MessageRing& log, HeadStatus& status, LinkPorts ports, LinkSettings settings)
    : log_(log), status_(status), ports_(ports), settings_(std::move(settings))
{
}

Comms::~Comms()
{
    Stop();
}

bool Comms::Start(const HeadParameters& params)
{
    control_ = std::make_unique<ControlLink>(log_, status_, ports_.control, ports_.text, settings_);
    data_ = std::make_unique<LaserDataLink>(&log_, ports_.data, settings_);
    data_->SetHead(params.headNumber);
    // A data link the GUI closed stops the scan at once, as its control and text links do.
    data_->Data().SetLostHandler([this] { control_->StopScanForLostLink("Data"); });
    control_->SetLaserHead(laserHead_.load());
    SetConnectionBytes(0);
    const bool control = control_->Start(params);
    const bool data = data_->Start();
    if (control && data) {
        run_ = true;
        thread_.Start(&Comms::Entry, this);
    }
    connectNeeded_ = true;
    if (!control || !data) {
        log_.Log(2, "ERROR: Initializing the Comm Subsystem.");
        return false;
    }
    return true;
}

void Comms::Stop()
{
    run_ = false;
    thread_.Terminate();
    if (control_)
        control_->Stop();
    if (data_)
        data_->Stop();
}

void Comms::SetLaserHead(LaserHead* head)
{
    laserHead_ = head;
    if (control_)
        control_->SetLaserHead(head);
}

void Comms::SetConnectionBytes(uint8_t value)
{
    status_.Update([value](HeadStatus::Block& block) {
        block[nxstatus::kControlConnection] = value;
        block[nxstatus::kDataConnection] = value;
    });
}

void Comms::Entry(void* self)
{
    static_cast<Comms*>(self)->Loop();
}

void Comms::Loop()
{
    while (run_.load() && !thread_.StopRequested()) {
        if (connectNeeded_.load()) {
            log_.Log("Initializing Communications with GUI ...");
            if (!DoConnect())
                return;
            std::printf("Comms: Communications Established.\n");
            std::fflush(stdout);
            log_.Log("Communications Established.");
            connectNeeded_ = false;
        } else {
            StopScanIfGuiSilent();
            controlConnected_ = control_->IsConnected();
            dataConnected_ = data_->IsConnected();
            if (!controlConnected_.load() || !dataConnected_.load()) {
                std::printf("Lost Communications with GUI %d,%d\n", controlConnected_.load() ? 1 : 0,
                            dataConnected_.load() ? 1 : 0);
                std::fflush(stdout);
                log_.Log(2, "Lost Communications with GUI");
                DoDisConnect();
                connectNeeded_ = true;
                continue;  // accept the GUI again at once
            }
        }
        // Looked at often: a GUI that has stopped answering is found within a twentieth of a
        // second of its limit, a link that went within a twentieth of a second of going.
        thread_.SleepFor(kLookMs);
    }
}

bool Comms::GuiSilent()
{
    if (!control_ || !data_)
        return false;
    const std::chrono::milliseconds limit(kSilentGuiMs);
    return control_->Text().Unanswered() >= limit || data_->Data().Unanswered() >= limit ||
           GuiQuiet() >= std::chrono::milliseconds(kQuietGuiMs);
}

std::chrono::milliseconds Comms::GuiQuiet()
{
    if (!control_ || !data_)
        return std::chrono::milliseconds::max();
    return std::min({control_->Control().Quiet(), control_->Text().Quiet(), data_->Data().Quiet()});
}

void Comms::StopScanIfGuiSilent()
{
    // An answer owed is a sign of life only once it comes: a GUI that has answered everything
    // owes nothing, and a scan sends nothing in its first seconds, so the GUI's silence as such
    // is looked at as well.
    const std::chrono::milliseconds limit(kSilentGuiMs);
    if (const auto text = control_->Text().Unanswered(); text >= limit)
        control_->StopScanForSilentGui("Text link", text);
    else if (const auto data = data_->Data().Unanswered(); data >= limit)
        control_->StopScanForSilentGui("Data link", data);
    else if (const auto quiet = GuiQuiet(); quiet >= std::chrono::milliseconds(kQuietGuiMs))
        control_->StopScanForSilentGui("All links", quiet);
}

bool Comms::DoConnect()
{
    control_->Control().RequestAccept();
    control_->Text().RequestAccept();
    // The GUI opens control and text first, then data: the data link is asked for once those
    // two are in, or after a quarter second.
    for (int waited = 0; waited < 250 && !control_->IsConnected(); waited += static_cast<int>(kLookMs))
        if (!thread_.SleepFor(kLookMs))
            return false;
    data_->Data().RequestAccept();
    auto lastPrinted = platform::Now() - std::chrono::milliseconds(kPeriodMs);
    // Peers that come and go (a probe, a flood of connections) are each told on the console; the
    // GUI is told of the first loss of each link and then of the count, not of every one: its
    // texts go one at a time, and a text per dropped peer would keep its own welcome from it for
    // seconds.
    uint32_t controlLost = 0;
    uint32_t textLost = 0;
    uint32_t dataLost = 0;
    for (;;) {
        AcceptAgainIfLost(control_->Control(), "Control", controlLost);
        AcceptAgainIfLost(control_->Text(), "Text", textLost);
        AcceptAgainIfLost(data_->Data(), "Data", dataLost);
        const bool controlAndText = control_->IsConnected();
        const bool data = data_->IsConnected();
        if (controlAndText && data)
            break;
        if (platform::Now() - lastPrinted >= std::chrono::milliseconds(kPeriodMs)) {
            std::printf(" Comms::DoConnect: %d,%d\n", controlAndText ? 1 : 0, data ? 1 : 0);
            std::fflush(stdout);
            lastPrinted = platform::Now();
        }
        if (!thread_.SleepFor(kLookMs))
            return false;
    }
    controlConnected_ = true;
    dataConnected_ = true;
    SetConnectionBytes(1);
    for (const auto& [name, lost] : {std::pair{"Control", controlLost}, std::pair{"Text", textLost},
                                     std::pair{"Data", dataLost}})
        if (lost > 1)
            log_.Log(2, "%s link lost %u times in all while waiting for the GUI; accepted again each time.", name,
                     static_cast<unsigned>(lost));
    return true;
}

void Comms::AcceptAgainIfLost(LinkEnd& link, const char* name, uint32_t& losses)
{
    // The accept request is read first: the link's thread sets connected before it clears the
    // request, so a link seen neither connected nor accepting has really been lost.
    if (link.AcceptRequested() || link.Connected() || link.Disconnecting())
        return;
    std::printf(" Comms::DoConnect: %s link lost while the others were awaited, accepting it again\n", name);
    std::fflush(stdout);
    if (++losses == 1)
        log_.Log(2, "%s link lost while waiting for the GUI; accepting it again.", name);
    link.RequestReaccept();
}

void Comms::DoDisConnect()
{
    std::printf("***************** Comms::DoDisConnect **********\n");
    std::fflush(stdout);
    // A lost GUI stops the scan. The links are closed and accepted again whether or not the
    // head got as far as its laser head: a GUI that drops before the start-up completes must
    // still be able to come back.
    if (LaserHead* head = laserHead_.load(); head && head->IsScanning())
        head->RequestStop();
    controlConnected_ = false;
    dataConnected_ = false;
    control_->Control().RequestDisconnect();
    control_->Text().RequestDisconnect();
    while (control_->Control().Disconnecting() || control_->Text().Disconnecting())
        if (!thread_.SleepFor(kLookMs))
            return;
    data_->Data().RequestDisconnect();
    while (data_->Data().Disconnecting())
        if (!thread_.SleepFor(kLookMs))
            return;
    for (int i = 0; i < 250 && (control_->Control().Connected() || control_->Text().Connected() ||
                                data_->IsConnected());
         ++i)
        thread_.SleepFor(kLookMs);
    SetConnectionBytes(0);
    std::printf("***************** Comms::DoDisConnect complete **********\n");
    std::fflush(stdout);
}
