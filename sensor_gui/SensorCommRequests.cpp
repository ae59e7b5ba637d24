// SensorComm's requests: the GUI's requests put in the command queue, and the command writer
// ("Write Packets Status Thread") that sends them in order once the links are up.
#include "sensor_gui/SensorComm.h"

#include "platform/Clock.h"
#include "protocol/CommandIds.h"
#include "protocol/DigitizerCFGPacket.h"
#include "protocol/ECCmdPacket.h"
#include "protocol/EnvPacket.h"
#include "protocol/FullCFGPacket.h"
#include "protocol/ScannerCFGPacket.h"
#include "protocol/StatusPacket.h"
#include "protocol/TimePacket.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

namespace {

// The action the requests put on this thread belong to (SensorComm::ActionScope).
thread_local uint64_t t_action = 0;
// Counts nested BeginAction calls on this thread, so that only the outermost pair draws an action
// number and clears it again.
thread_local int t_actionDepth = 0;
// Shared by all threads so that two actions never get the same number. It is incremented before
// use, so the first action is 1 and 0 stays free to mean "no action".
std::atomic<uint64_t> g_lastAction{0};

}  // namespace

// The packet objects of the command writer, made once and used only by its thread; fields a
// request does not set keep what the last request wrote (a pan-tilt home after a move still
// carries the move's angles).
class SensorComm::Writer {
public:
    Writer()
    {
        // Command() looks packets up with at(), which throws for an id missing from this list. An
        // EcCommand that SendRequest starts to look up must therefore be added here too.
        for (uint8_t id : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 11, 13, 14, 15, 19, 20, 21, 22, 23})
            commands_.emplace(id, ECCmdPacket(id));
    }
    ECCmdPacket& Command(EcCommand id) { return commands_.at(ToByte(id)); }

    DigitizerCFGPacket digitizer;
    ScannerCFGPacket scanner;
    FullCFGPacket full;
    EnvPacket env;
    TimePacket time;

private:
    std::map<uint8_t, ECCmdPacket> commands_;
};

// ---------------------------------------------------------------------------------------------
// Command writer and requests

bool SensorComm::Send(const Packet& packet)
{
    return status_->SendPacket(packet.Bytes());
}

// Each pass takes at most one request and ties it to the connection counted when the pass began. A
// request then ends in one of three ways: sent, recorded as failed, or handed to HoldBack because
// the link went away under it.
void SensorComm::WriteCommandsLoop()
{
    Writer writer;
    while (WaitConnected()) {
        // Requests wait in the queue while the link is down and go out in order once it is up.
        // One made just after a loss can still reach a writer that has waited here since before
        // it: it must not go out on the dead link, nor be lost, but wait for the reconnect.
        const uint64_t connection = restarts_.load();
        if (!StillConnected(connection))
            continue;  // lost again already
        // The wait is bounded, so an idle writer regularly returns to WaitConnected and notices a
        // stop or a lost link. An empty result only means that nothing came in this time.
        std::optional<CmdRequest> request = queue_.Take(std::chrono::milliseconds(kPassMs));
        if (!request)
            continue;
        // Asked a second time because the link may have dropped, or dropped and come back, while
        // Take was waiting.
        if (!StillConnected(connection)) {
            HoldBack(*request, connection);
            continue;
        }
        // Taken just before the emergency stop latched the queue: it stays here.
        if (queue_.EmergencyStopLatched() && !PassesEmergencyStop(*request)) {
            // MarkUnsent locks sentLock_ itself, so it has to run before the lock below is taken;
            // the mutex is not recursive. Recording the failure before doneSeq_ moves also means a
            // waiter never sees this number as done without seeing that it failed.
            MarkUnsent({*request});
            std::lock_guard<std::mutex> hold(sentLock_);
            doneSeq_ = std::max(doneSeq_, request->sequence);
            continue;
        }
        const SendOutcome outcome = SendRequest(*request, writer);
        if (outcome == SendOutcome::LinkDown) {
            // The request is dealt with before the loss is signalled, so it is not still in the
            // writer's hands when the link is taken down. If restarts_ has moved on meanwhile, the
            // loss is already known, and signalling again would hit the new connection.
            HoldBack(*request, connection);
            // The link broke before a reader found it: the writer reports the loss.
            if (StillConnected(connection))
                SignalLinkLost();
            continue;
        }
        std::lock_guard<std::mutex> hold(sentLock_);
        // An invalid request moves doneSeq_ forward too, and its number goes into failedSeqs_.
        // Someone waiting for it gets NotSent instead of running into the time-out.
        doneSeq_ = request->sequence;
        if (outcome != SendOutcome::Sent) {
            failedSeqs_.push_back(doneSeq_);
            // The list is bounded, so the oldest failure is given up. The flag remembers that, and
            // WaitSentThrough then stops reading a missing entry as success.
            if (failedSeqs_.size() > kFailuresKept) {
                failedSeqs_.pop_front();
                failuresForgotten_ = true;
            }
        }
    }
}

// The restart count catches a link that was lost and reopened in between. With connection 3 and
// restarts_ now 4, connected_ may be true again, yet the answer is false because the caller's
// request belongs to the earlier link.
bool SensorComm::StillConnected(uint64_t connection) const
{
    return connected_.load() && !linkLost_.load() && restarts_.load() == connection && !stop_.load();
}

// Decides what becomes of a request the writer took but could not send. Normally it goes back to
// the queue. A switch-on is dropped instead if DropSwitchOnsAfterLoss has already gone through the
// queue for this reconnect, since that sweep could not see a request held by the writer.
void SensorComm::HoldBack(const CmdRequest& request, uint64_t connection)
{
    {
        // Shared with DropSwitchOnsAfterLoss, so the sweep runs either wholly before or wholly
        // after this decision. Without it a switch-on could be put back just behind the sweep and
        // go out after the reconnect.
        std::lock_guard<std::mutex> hold(dropLock_);
        const uint64_t restarts = restarts_.load();
        // Example: the request was taken on connection 3. With restarts_ at 4 and droppedAt_ at 4
        // the sweep is over, and a switch-on must be dropped here. With droppedAt_ still below 4
        // the sweep has not run for this restart, so the request can go back.
        const bool afterDrop = restarts != connection && droppedAt_ == restarts;
        if (!afterDrop || !SwitchesOn(request)) {
            if (!queue_.PutBack(request))
                MarkUnsent({request});  // closed (the program is ending) or the emergency stop latched
            return;
        }
    }
    // What goes with the dropped switch-on and still waits goes with it.
    std::vector<CmdRequest> dropped{request};
    // Action 0 is shared by requests that belong to no action, so it must not be used to look for
    // companions.
    if (request.action != 0) {
        std::vector<CmdRequest> companions = queue_.DropAction(request.action);
        dropped.insert(dropped.end(), companions.begin(), companions.end());
    }
    // Called after dropLock_ is released, because it calls the listener.
    ReportDropped(dropped);
}

// Chooses the writer's packet for the request's kind, changes the fields that kind needs and sends
// it. Invalid means no packet was chosen and a retry would not help; LinkDown means the send
// failed, and the caller then holds the request back.
SensorComm::SendOutcome SensorComm::SendRequest(const CmdRequest& r, Writer& w)
{
    auto command = [&](EcCommand id) -> ECCmdPacket& { return w.Command(id); };
    // Reads the packet's command, changes it and writes it back, so fields the change leaves alone
    // keep their values. It returns std::ref because a plain return of the packet from this lambda
    // would be a copy, and the address taken at the call would dangle.
    auto edit = [&](ECCmdPacket& packet, auto change) {
        ECCmd c = packet.GetCommand();
        change(c);
        packet.SetCommand(c);
        return std::ref(packet);
    };
    const Packet* packet = nullptr;
    switch (r.kind) {
    case CmdKind::ManualAzimuth:
        packet = &edit(command(EcCommand::ManualAzimuth), [&](ECCmd& c) { c.FloatArg = r.angle; }).get();
        break;
    case CmdKind::ManualElevation:
        packet = &edit(command(EcCommand::ManualElevation), [&](ECCmd& c) { c.FloatArg = r.angle; }).get();
        break;
    case CmdKind::ManualMode: packet = &command(r.on ? EcCommand::ManualModeOn : EcCommand::ManualModeOff); break;
    case CmdKind::ContinuousAcq: packet = &command(r.on ? EcCommand::ContinuousOn : EcCommand::ContinuousOff); break;
    case CmdKind::AutoScan: packet = &command(r.on ? EcCommand::StartScan : EcCommand::StopScan); break;
    case CmdKind::Laser: packet = &command(r.on ? EcCommand::LaserOn : EcCommand::LaserOff); break;
    case CmdKind::DigitizerCfg: packet = &w.digitizer; break;
    case CmdKind::ScannerCfg: packet = &w.scanner; break;
    case CmdKind::FullCfg:
        w.full.SetCFG(r.fullCfg);
        packet = &w.full;
        break;
    case CmdKind::ManualAction: packet = &command(EcCommand::ManualAction); break;
    case CmdKind::TimeSync:
        // The clock is read as the packet leaves, not when the request was made, so time spent
        // waiting in the queue does not make it stale.
        w.time.SetTime(SystemTimeRecord::FromLocalTime(platform::LocalNow()));
        packet = &w.time;
        break;
    case CmdKind::Env:
        w.env.SetEnv(r.env);
        packet = &w.env;
        break;
    case CmdKind::Shutdown: packet = &command(EcCommand::Shutdown); break;
    case CmdKind::SensorFlag:
        packet = &edit(command(EcCommand::ManualAveraging), [&](ECCmd& c) { c.ByteArg = r.on ? 1 : 0; }).get();
        break;
    case CmdKind::MicroPBytes:
        packet = &edit(command(EcCommand::MicroPBytes), [&](ECCmd& c) { std::memcpy(c.RawBlock, r.bytes.data(), 8); }).get();
        break;
    case CmdKind::PanTilt:
        // All pan-tilt commands share the packet stored under PanTiltPower, so CommandId is
        // written every time. Otherwise a stop that follows a move would go out as another move.
        packet = &edit(command(EcCommand::PanTiltPower), [&](ECCmd& c) {
                      c.CommandId = r.panTiltCommand;
                      if (r.panTiltCommand == ToByte(EcCommand::PanTiltPower))
                          c.OnOff = r.value;
                      if (r.panTiltCommand == ToByte(EcCommand::PanTiltMove)) {
                          c.Pan = r.pan;
                          c.Tilt = r.tilt;
                          c.MoveFlag = r.moveFlag;
                      }
                  }).get();
        break;
    case CmdKind::Command19:
        packet = &edit(command(EcCommand::Command19), [&](ECCmd& c) {
                      c.CommandId = ToByte(EcCommand::Command19);
                      c.Reserved15 = r.value;
                      // Taken as it leaves: it shows how far the status link has been read now.
                      ECCmdPacket::SetStatusReadMark(c, statusPacketsRead_.load(std::memory_order_relaxed));
                  }).get();
        break;
    case CmdKind::AuxPower:
        packet = &edit(command(EcCommand::AuxPower), [&](ECCmd& c) {
                      c.CommandId = ToByte(EcCommand::AuxPower);
                      c.SecondByteArg = r.value;
                  }).get();
        break;
    case CmdKind::Command21: packet = &command(EcCommand::VibrationTest); break;
    case CmdKind::Command22:
        packet = &edit(command(EcCommand::TriggerTest), [&](ECCmd& c) { c.MoveFlag = r.value; }).get();
        break;
    case CmdKind::Command23:
        packet = &edit(command(EcCommand::StabilityTest), [&](ECCmd& c) { c.MoveFlag = r.value; }).get();
        break;
    case CmdKind::Invalid: break;
    }
    // Reached with no packet for CmdKind::Invalid or for a kind the switch has no case for.
    if (!packet) {
        Log(kKindError, "Ethernet Comm error, Invalid Command: %d", static_cast<int>(r.kind));
        return SendOutcome::Invalid;
    }
    return Send(*packet) ? SendOutcome::Sent : SendOutcome::LinkDown;
}

// Requests put between BeginAction and EndAction on one thread share an action number, which lets
// the queue drop them together. Begin, Begin, End, End draws one number and clears it at the
// second End. The calls must be paired on the same thread, as the state is thread-local.
void SensorComm::BeginAction()
{
    if (t_actionDepth++ == 0)
        t_action = ++g_lastAction;
}

void SensorComm::EndAction()
{
    // The depth test makes an EndAction without a BeginAction do nothing instead of driving the
    // count below zero.
    if (t_actionDepth > 0 && --t_actionDepth == 0)
        t_action = 0;
}

// The queue hands back the requests it removed, and they are marked unsent so that waiters learn
// of it. A request the writer had already taken is not among them; WriteCommandsLoop checks the
// latch again for that one.
void SensorComm::LatchEmergencyStop()
{
    const std::vector<CmdRequest> taken = queue_.LatchEmergencyStop();
    MarkUnsent(taken);
    std::string names;
    for (const CmdRequest& r : taken)
        names += (names.empty() ? "" : ", ") + RequestName(r);
    Log(kKindError, "EMERGENCY STOP: only the stops are sent from now on%s%s", names.empty() ? "" : "; not sent: ",
        names.c_str());
}

// Numbers a request and queues it. True means the queue accepted it, not that it was sent. After a
// refusal the cause is worked out in turn for the log: the emergency stop, an action already
// dropped, and otherwise a full queue.
bool SensorComm::Put(const CmdRequest& request)
{
    std::vector<CmdRequest> replaced;
    CmdRequest numbered = request;
    // An action number the request already carries is kept; otherwise it joins the action open on
    // this thread, or stays 0 if there is none.
    if (numbered.action == 0)
        numbered.action = t_action;
    {
        // The sequence number follows the queue's order, so "sent through n" means every
        // request put up to the n-th; a request taken out unsent counts as not sent.
        std::lock_guard<std::mutex> hold(putLock_);
        // putSeq_ itself advances only once the queue has accepted the request, so a refusal
        // leaves no gap. With putSeq_ at 7, a refused request uses up nothing and the next
        // accepted one is number 8.
        numbered.sequence = putSeq_ + 1;
        if (queue_.Put(numbered, &replaced)) {
            ++putSeq_;
            if (!replaced.empty()) {
                MarkUnsent(replaced);
                Log(kKindError, "Ethernet Comm: command queue full, %s waiting request replaced by %s",
                    RequestName(replaced.front()).c_str(), RequestName(request).c_str());
            }
            return true;
        }
    }
    if (queue_.EmergencyStopLatched() && !PassesEmergencyStop(request)) {
        Log(kKindError, "Emergency stop: %s not sent", RequestName(request).c_str());
        return false;
    }
    // Tests the numbered copy, because the action may have come from the thread and not from the
    // caller's request.
    if (queue_.DroppedAction(numbered.action) && !MakesSafe(request)) {
        Log(kKindError, "WARNING: %s not sent: the request it goes with was not sent after the link loss",
            RequestName(request).c_str());
        return false;
    }
    Log(kKindError, "Ethernet Comm error, command queue full (%zu waiting), %s dropped", CommandQueue::kCapacity,
        RequestName(request).c_str());
    return false;
}

// Records requests that will not be sent, without moving doneSeq_. It takes sentLock_, so callers
// must not hold it. Some callers hold putLock_ or dropLock_, so neither of those may be taken
// while sentLock_ is held.
void SensorComm::MarkUnsent(const std::vector<CmdRequest>& requests)
{
    std::lock_guard<std::mutex> hold(sentLock_);
    for (const CmdRequest& r : requests) {
        failedSeqs_.push_back(r.sequence);
        if (failedSeqs_.size() > kFailuresKept) {
            failedSeqs_.pop_front();
            failuresForgotten_ = true;
        }
    }
}

// Removes waiting switch-ons so that they do not take effect by surprise after a reconnect.
// HoldBack recognises this sweep by comparing droppedAt_ with restarts_, so the restart must
// already be counted when this is called.
void SensorComm::DropSwitchOnsAfterLoss()
{
    std::vector<CmdRequest> dropped;
    {
        std::lock_guard<std::mutex> hold(dropLock_);
        dropped = queue_.DropSwitchOns();
        droppedAt_ = restarts_.load();
    }
    if (!dropped.empty())
        ReportDropped(dropped);
}

void SensorComm::ReportDropped(const std::vector<CmdRequest>& dropped)
{
    // Marked before the listener is told, so a listener that checks the outcome already finds
    // these as not sent.
    MarkUnsent(dropped);
    if (listener_)
        listener_->OnRequestsDropped(dropped);
    // One line: the names in order, a run of the same request counted ("laser on x19").
    std::string names;
    // The index moves on by the length of the run, which is at least 1. Only neighbours are
    // merged: A, A, B, A gives "A x2, B, A", which keeps the order visible.
    for (std::size_t i = 0; i < dropped.size();) {
        const std::string name = RequestName(dropped[i]);
        std::size_t run = 1;
        while (i + run < dropped.size() && RequestName(dropped[i + run]) == name)
            ++run;
        names += (names.empty() ? "" : ", ") + name + (run > 1 ? " x" + std::to_string(run) : "");
        i += run;
    }
    Log(kKindError, "WARNING: requests made while the link was down not sent: %s", names.c_str());
}

// Queues a scan stop, waits until it is sent, then watches the status until the scan has ended.
// boundMs applies to each of the two waits separately, so a bound of 5000 can hold the caller for
// about 10 seconds.
SensorComm::ScanStopAtEnd SensorComm::StopScanBeforeClosing(bool scanRequested, uint32_t boundMs)
{
    // An old status proves nothing about the scan. Without a current one, only scanRequested
    // decides whether a stop is sent.
    const bool known = store_.StatusCurrent(std::chrono::milliseconds(kStatusReceiveTimeoutMs));
    if (!scanRequested && !(known && store_.GetStatus().ScanState != 0))
        return ScanStopAtEnd::NoScan;
    SetTransferCancel();
    if (!RequestAutoScan(0))
        return ScanStopAtEnd::NotSent;
    const uint64_t sequence = RequestsPut();
    if (WaitSentThrough(sequence, sequence, boundMs) != SendConfirm::Sent) {
        Log(kKindError, "The scan stop could not be sent before the links closed");
        return ScanStopAtEnd::NotSent;
    }
    // The controller's status shows the scan ended once it has run its stop: the links close
    // after that, or after the bound.
    // The caller's thread waits here rather than hangs, so the keep-alive goes on: a wind-down
    // longer than the controller's silence limit (a loaded sensor) must not read as a lost
    // topside before the stop has been seen through.
    const platform::SteadyTime deadline = platform::Now() + std::chrono::milliseconds(boundMs);
    // Taken after the send is confirmed. A status that arrived earlier may show an idle state from
    // before the stop and must not count as proof.
    const platform::SteadyTime sentAt = platform::Now();
    platform::SteadyTime nextBeat = sentAt + std::chrono::milliseconds(kKeepAliveMs);
    for (;;) {
        const bool fresh = store_.StatusCurrent(std::chrono::milliseconds(kStatusReceiveTimeoutMs));
        if (fresh && store_.StatusAt() > sentAt && store_.GetStatus().ScanState == 0) {
            Log(kKindInfo, "Scan stopped before the links closed");
            return ScanStopAtEnd::Stopped;
        }
        const platform::SteadyTime now = platform::Now();
        // Tested after the status, so a scan end that shows just at the deadline still counts as
        // Stopped.
        if (!connected_ || now >= deadline)
            break;
        // The next beat is set whether or not the keep-alive was queued; RequestKeepAlive declines
        // when other requests are waiting.
        if (now >= nextBeat) {
            RequestKeepAlive();
            nextBeat = now + std::chrono::milliseconds(kKeepAliveMs);
        }
        platform::Sleep(20);
    }
    Log(kKindError, "The scan stop was sent; the sensor did not show the scan ended before the links closed");
    return ScanStopAtEnd::SentNotEnded;
}

// Gives the number of the last accepted request. Read before and after a group of requests, it
// brackets them: 12 before and 15 after means the group is 13 to 15, the range to give
// WaitSentThrough.
uint64_t SensorComm::RequestsPut() const
{
    std::lock_guard<std::mutex> hold(putLock_);
    return putSeq_;
}

// Polls until the requests numbered first to last are settled. Sent means the packets were handed
// to the link, not that the controller acted on them. The state is looked at before the deadline,
// so a time-out of 0 still gives one check.
SensorComm::SendConfirm SensorComm::WaitSentThrough(uint64_t first, uint64_t last, uint32_t timeoutMs)
{
    const platform::SteadyTime deadline = platform::Now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(sentLock_);
            // Failures are looked for first, so one failed request ends the wait at once even
            // while later ones are still queued.
            for (uint64_t failed : failedSeqs_)
                if (failed >= first && failed <= last)
                    return SendConfirm::NotSent;
            if (doneSeq_ >= last) {
                // Failures older than the ones kept may have been among ours: not confirmed.
                const bool unknown = failuresForgotten_ && (failedSeqs_.empty() || failedSeqs_.front() > first);
                // Example: first is 5, failures have been given up and the oldest one kept is 9.
                // One of 5 to 8 may have failed unseen, so the answer is NotSent.
                return unknown ? SendConfirm::NotSent : SendConfirm::Sent;
            }
        }
        if (platform::Now() >= deadline)
            return SendConfirm::TimedOut;
        // Sleeps with sentLock_ released, so the writer can record its progress.
        platform::Sleep(10);
    }
}

namespace {

CmdRequest Request(CmdKind kind)
{
    CmdRequest r;
    r.kind = kind;
    return r;
}

// Reduces the byte to on or off: 0 is off, while 1 and 255 are both on. Use Value where the number
// itself has to reach the packet.
CmdRequest Flag(CmdKind kind, uint8_t value)
{
    CmdRequest r = Request(kind);
    r.on = value > 0;
    return r;
}

CmdRequest Value(CmdKind kind, uint8_t value)
{
    CmdRequest r = Request(kind);
    r.value = value;
    return r;
}

// The id travels in panTiltCommand, because all pan-tilt commands share one CmdKind; SendRequest
// copies it into the packet.
CmdRequest PanTilt(EcCommand id)
{
    CmdRequest r = Request(CmdKind::PanTilt);
    r.panTiltCommand = ToByte(id);
    return r;
}

}  // namespace

bool SensorComm::RequestManualAzimuth(float degrees)
{
    CmdRequest r = Request(CmdKind::ManualAzimuth);
    r.angle = degrees;
    return Put(r);
}

bool SensorComm::RequestManualElevation(float degrees)
{
    CmdRequest r = Request(CmdKind::ManualElevation);
    r.angle = degrees;
    return Put(r);
}

bool SensorComm::RequestManualMode(uint8_t on) { return Put(Flag(CmdKind::ManualMode, on)); }
bool SensorComm::RequestContinuousAcq(uint8_t on) { return Put(Flag(CmdKind::ContinuousAcq, on)); }
bool SensorComm::RequestAutoScan(uint8_t start) { return Put(Flag(CmdKind::AutoScan, start)); }
bool SensorComm::RequestLaser(uint8_t on) { return Put(Flag(CmdKind::Laser, on)); }

bool SensorComm::RequestFullCFG(const FullCFG& cfg)
{
    CmdRequest r = Request(CmdKind::FullCfg);
    r.fullCfg = cfg;
    return Put(r);
}

bool SensorComm::RequestManualAction() { return Put(Request(CmdKind::ManualAction)); }
bool SensorComm::RequestTimeSync() { return Put(Request(CmdKind::TimeSync)); }

bool SensorComm::RequestEnv(const EnvCFG& env)
{
    CmdRequest r = Request(CmdKind::Env);
    r.env = env;
    return Put(r);
}

bool SensorComm::RequestShutdown() { return Put(Request(CmdKind::Shutdown)); }
bool SensorComm::RequestSensorFlag(uint8_t flag) { return Put(Flag(CmdKind::SensorFlag, flag)); }

bool SensorComm::RequestMicroPBytes(const std::array<uint8_t, 8>& bytes)
{
    CmdRequest r = Request(CmdKind::MicroPBytes);
    r.bytes = bytes;
    return Put(r);
}

bool SensorComm::RequestPanTiltPower(uint8_t value)
{
    CmdRequest r = PanTilt(EcCommand::PanTiltPower);
    r.value = value;
    return Put(r);
}

// A nonzero home takes precedence: pan, tilt and moveFlag are then ignored and only the home
// command is queued.
bool SensorComm::RequestPanTiltMove(uint8_t home, float pan, float tilt, uint8_t moveFlag)
{
    if (home != 0)
        return Put(PanTilt(EcCommand::PanTiltHome));
    CmdRequest r = PanTilt(EcCommand::PanTiltMove);
    r.pan = pan;
    r.tilt = tilt;
    r.moveFlag = moveFlag;
    return Put(r);
}

bool SensorComm::RequestPanTiltEStop() { return Put(PanTilt(EcCommand::PanTiltEStop)); }
bool SensorComm::RequestPanTiltStop() { return Put(PanTilt(EcCommand::PanTiltStop)); }
bool SensorComm::RequestPanTiltZero() { return Put(PanTilt(EcCommand::PanTiltZero)); }
bool SensorComm::RequestCommand19(uint8_t value) { return Put(Value(CmdKind::Command19, value)); }

// Queues a Command19 with value 0, but only on a live link with nothing waiting. Waiting requests
// will be traffic themselves, and beats made while the link is down would only pile up. A false
// result is therefore normal and not an error.
bool SensorComm::RequestKeepAlive()
{
    if (!connected_ || queue_.Size() != 0)
        return false;
    return Put(Value(CmdKind::Command19, 0));
}
bool SensorComm::RequestAuxPower(uint8_t value) { return Put(Value(CmdKind::AuxPower, value)); }
bool SensorComm::RequestCommand21() { return Put(Request(CmdKind::Command21)); }
bool SensorComm::RequestCommand22(uint8_t value) { return Put(Value(CmdKind::Command22, value)); }
bool SensorComm::RequestCommand23(uint8_t value) { return Put(Value(CmdKind::Command23, value)); }
