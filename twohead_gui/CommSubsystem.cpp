#include "twohead_gui/CommSubsystem.h"

#include "twohead_gui/GuiMessageLevels.h"
#include "utils/MessageSink.h"

CommSubsystem::CommSubsystem(MessageSink* log, HeadLineSink* sink, std::array<HeadPorts, 2> ports)
    : log_(log), archive_(log, &calibration_, &debug_), replay_(log, sink, &debug_)
{
    for (int head = 1; head <= 2; ++head) {
        const size_t i = Index(head);
        controls_[i] = std::make_unique<CommControl>(log, ports[i].control, ports[i].text, head, &calibration_);
        data_[i] = std::make_unique<DataComm>(log, head, ports[i].data, &archive_, sink, &debug_);
        args_[i] = {this, head};
        supervisors_[i] = std::make_unique<Thread>(head == 1 ? "Comms Thread 1" : "Comms Thread 2", 0, 0x40000);
    }
    archiveSwitchHandler_ = [this](bool on) { SetArchiving(on); };
    // A file that could not be opened or written turns the switch off (on the data thread).
    archive_.SetSwitchOffHandler([this] {
        archiveSwitch_ = false;
        TurnArchiveSwitch(false);
    });
    replay_.StartThread();
}

CommSubsystem::~CommSubsystem()
{
    running_ = false;
    for (auto& thread : supervisors_) {
        thread->RequestStop();
        thread->Join();
    }
    for (auto& data : data_)
        data.reset();
    for (auto& control : controls_)
        control.reset();
}

bool CommSubsystem::Start(bool head1Enabled, const std::string& head1Address, bool head2Enabled,
                          const std::string& head2Address)
{
    const bool enabled[2] = {head1Enabled, head2Enabled};
    const std::string* address[2] = {&head1Address, &head2Address};
    for (int i = 0; i < 2; ++i) {
        if (enabled[i] && !IsHeadAddress(*address[i])) {
            Log(log_, guilevel::kError, "ERROR - Head %d address is not an IPv4 address: %s", i + 1, address[i]->c_str());
            return false;
        }
    }
    if (debug_.load())
        Log(log_, guilevel::kGui, "Connected to the data and status sockets.");
    running_ = true;
    for (int head = 1; head <= 2; ++head) {
        const size_t i = Index(head);
        if (!enabled[i])
            continue;
        state_[i].enabled = true;
        OpenHead(head, *address[i]);
    }
    if (enabled[0] || enabled[1])
        ChooseArchiveMaster();
    return true;
}

bool CommSubsystem::OpenHead(int head, const std::string& address)
{
    const size_t i = Index(head);
    state_[i].needsConnect = true;
    if (supervisors_[i]->IsStarted())
        return true;
    controls_[i]->Open(address);
    data_[i]->Open(address);
    return supervisors_[i]->Start(&CommSubsystem::SupervisorEntry, &args_[i]);
}

void CommSubsystem::ChooseArchiveMaster()
{
    archive_.SetArchiveMaster(HeadEnabled(1) ? 1 : 2);
}

bool CommSubsystem::SetHeadEnabled(int head, bool enabled, const std::string& address)
{
    const size_t i = Index(head);
    if (!running_.load()) {
        state_[i].enabled = enabled;
        if (HeadEnabled(1) || HeadEnabled(2))
            ChooseArchiveMaster();
        return true;
    }
    if (enabled == state_[i].enabled.load())
        return true;
    if (enabled) {
        if (!supervisors_[i]->IsStarted() && !IsHeadAddress(address)) {
            Log(log_, guilevel::kError, "ERROR - Head %d address is not an IPv4 address: %s", head, address.c_str());
            return false;
        }
        state_[i].enabled = true;
        Log(log_, guilevel::kGui, "Head %d enabled.", head);
        OpenHead(head, address);
    } else {
        // The supervisor closes the links on its next pass; until then they count for nothing.
        state_[i].enabled = false;
        Log(log_, guilevel::kGui, "Head %d disabled.", head);
    }
    if (HeadEnabled(1) || HeadEnabled(2))
        ChooseArchiveMaster();
    return true;
}

void CommSubsystem::Park(int head)
{
    const size_t i = Index(head);
    HeadState& s = state_[i];
    CommControl& control = *controls_[i];
    DataComm& data = *data_[i];
    Thread& thread = *supervisors_[i];
    s.controlAndTextUp = false;
    s.dataUp = false;
    s.answered = false;
    // A head that may be scanning is told to stop before its links go.
    if (control.ControlConnected()) {
        const uint32_t acks = control.ConfigAcks();
        NXGuiConfig stop;
        stop.start = 0;
        control.QueueGuiConfig(stop);
        // Bounded: a head that does not answer loses its links (and so stops) all the same.
        for (int pass = 0; pass < 40 && control.ConfigAcks() == acks && control.ControlConnected() && running_.load();
             ++pass)
            thread.SleepFor(CommControl::kPassMs);
    }
    control.CancelConnect();
    data.RequestDisconnect(true);
    while (control.Connecting() && running_.load() && !thread.StopRequested())
        thread.SleepFor(CommControl::kPassMs);
    control.RequestDisconnect(true);
    s.lost = false;
    s.needsConnect = false;
}

std::array<CommControl::StatusBlock, 2> CommSubsystem::GetStatus() const
{
    std::array<CommControl::StatusBlock, 2> blocks{};
    for (int head = 1; head <= 2; ++head)
        if (HeadLinksUp(head) && HeadAnswered(head))
            blocks[Index(head)] = controls_[Index(head)]->GetStatus();
    return blocks;
}

unsigned CommSubsystem::QueueGuiConfig(const NXGuiConfig& head1, const NXGuiConfig& head2)
{
    unsigned heads = 0;
    for (int head = 1; head <= 2; ++head) {
        const NXGuiConfig& config = head == 1 ? head1 : head2;
        // A disabled head whose links are not closed yet may still be stopped, never started;
        // nor is a head that has not answered since its links were made (it may be frozen).
        if (!HeadLinksUp(head) || (config.start != 0 && (!HeadEnabled(head) || !HeadAnswered(head))))
            continue;
        controls_[Index(head)]->QueueGuiConfig(config);
        heads |= head == 1 ? 1u : 2u;
    }
    return heads;
}

void CommSubsystem::QueueGain(int head, uint8_t code)
{
    controls_[Index(head)]->QueueGain(code);
}

void CommSubsystem::SetArchiving(bool on)
{
    archiveSwitch_ = on;
    archive_.SetArchiving(on);
}

void CommSubsystem::StopArchive(bool stopped)
{
    if (archive_.StopArchive(stopped)) {
        archiveSwitch_ = true;
        TurnArchiveSwitch(true);
    }
}

void CommSubsystem::SetArchiveSwitchHandler(std::function<void(bool)> handler)
{
    archiveSwitchHandler_ = std::move(handler);
}

void CommSubsystem::TurnArchiveSwitch(bool on)
{
    archiveSwitchHandler_(on);
}

void CommSubsystem::SetMode(int mode, const std::string& fileName)
{
    if (mode == kModePlaying) {
        if (archive_.FileOpen()) {
            Log(log_, guilevel::kGui, "Closing file --> %s", archive_.CurrentFile().c_str());
            archive_.CloseArchive(true);
        }
        Log(log_, guilevel::kGui, "Opening replay file --> %s", fileName.c_str());
        switch (replay_.Open(fileName)) {
        case RaaReplay::OpenResult::Ok:
            Log(log_, guilevel::kGui, "Replaying file --> %s", fileName.c_str());
            break;
        case RaaReplay::OpenResult::Invalid:
            Log(log_, guilevel::kError, "ERROR - Invalid replay file! --> %s", fileName.c_str());
            mode = kModeLive;
            break;
        case RaaReplay::OpenResult::CannotOpen:
            Log(log_, guilevel::kError, "ERROR - Unable to open replay file! --> %s", fileName.c_str());
            mode = kModeLive;
            break;
        }
    }
    replay_.SetMode(mode);
    for (auto& data : data_)
        data->SetMode(mode);
}

void CommSubsystem::SupervisorEntry(void* arg)
{
    const auto* a = static_cast<SupervisorArg*>(arg);
    a->self->Supervise(a->head);
}

bool CommSubsystem::PollUntil(Thread& thread, const std::function<bool()>& done)
{
    while (running_.load() && !thread.StopRequested()) {
        if (done())
            return true;
        thread.SleepFor(kSupervisorPassMs);
    }
    return false;
}

void CommSubsystem::Supervise(int head)
{
    const size_t i = Index(head);
    Thread& thread = *supervisors_[i];
    HeadState& s = state_[i];
    CommControl& control = *controls_[i];
    DataComm& data = *data_[i];
    while (running_.load() && !thread.StopRequested()) {
        if (!s.enabled.load()) {
            if (!s.parked) {
                Park(head);
                s.parked = true;
            }
            thread.SleepFor(kSupervisorPassMs);
            continue;
        }
        s.parked = false;
        const bool wasLost = s.lost.load();
        if (wasLost) {
            Log(log_, guilevel::kError, head == 1 ? "Lost Communications with Sensor 1." : "Lost Communications with Head 2.");
            if (archiveSwitch_.load())
                TurnArchiveSwitch(false);
            control.RequestDisconnect(true);
            data.RequestDisconnect(true);
            s.lost = false;
            s.answered = false;
            s.needsConnect = true;
            // The links were just closed: until the connection procedure has made them again,
            // neither head counts them up. A head reported up while it reconnects would have an
            // emergency stop queued on a closed link and reported sent.
            s.controlAndTextUp = false;
            s.dataUp = false;
        }
        if ((wasLost || s.needsConnect.load()) && Live()) {
            if (debug_.load())
                Log(log_, guilevel::kGui, "Initializing Communication with Head %d...", head);
            ConnectProcedure(head);
        }
        if (!running_.load())
            break;
        if (!s.enabled.load())
            continue;  // disabled meanwhile: its links are closed on the next pass
        s.dataUp = data.IsConnected();
        s.controlAndTextUp = control.ControlConnected() && control.TextConnected();
        // A head still waiting for its connection (replay mode) is not lost again.
        if ((!s.dataUp.load() || !s.controlAndTextUp.load()) && !s.needsConnect.load()) {
            if (Live() && archiveSwitch_.load())
                TurnArchiveSwitch(false);
            MarkLost(s);
        }
        thread.SleepFor(kSupervisorPassMs);
    }
}

void CommSubsystem::MarkLost(HeadState& s)
{
    s.answered = false;
    if (!s.lost.exchange(true))
        ++s.losses;
}

void CommSubsystem::ConnectProcedure(int head)
{
    const size_t i = Index(head);
    Thread& thread = *supervisors_[i];
    CommControl& control = *controls_[i];
    DataComm& data = *data_[i];
    state_[i].needsConnect = false;
    Log(log_, guilevel::kWarning, "Attempting Communications with Head %d...", head);
    // A link that comes up and fails again between two polls would otherwise never be seen
    // up, and the procedure would wait for it for ever while its thread idles: any failure of
    // the head's links since the start of the procedure ends it as a lost head.
    const uint32_t failures = control.LinkFailures() + data.LinkFailures();
    // A head disabled meanwhile ends the procedure as well (it is then closed, not lost).
    const auto failed = [&] {
        return control.LinkFailures() + data.LinkFailures() != failures || !state_[i].enabled.load();
    };
    control.RequestConnect(false);
    if (!PollUntil(thread, [&] { return failed() || (control.ControlConnected() && control.TextConnected()); }))
        return;
    if (!failed()) {
        data.RequestConnect(false);
        // Links that connect say nothing of the head: a stopped (frozen) process's kernel
        // completes them all the same. The head is there once it answered a status poll on the
        // new control link; a head that does not answer fails that poll on the receive time-out.
        if (!PollUntil(thread, [&] {
                return failed() ||
                       (data.IsConnected() && control.ControlConnected() && control.TextConnected() && control.Answered());
            }))
            return;
    }
    if (!state_[i].enabled.load())
        return;
    if (failed()) {
        MarkLost(state_[i]);
        return;
    }
    // The links are told up before the head is said to be there: whoever acts on the line finds
    // them so.
    state_[i].dataUp = data.IsConnected();
    state_[i].controlAndTextUp = control.ControlConnected() && control.TextConnected();
    state_[i].answered = true;
    Log(log_, guilevel::kWarning, "Established Communications with Head %d.", head);
    if (!archiveSwitch_.load())
        TurnArchiveSwitch(true);
}
