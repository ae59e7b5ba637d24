// CommServer's pan-tilt queue: the Pan Tilt Thread that runs the unit's commands and picks the unit's model.

#include "sensor_controller/links/CommServer.h"

#include "platform/Clock.h"
#include "protocol/CommandIds.h"
#include "sensor_controller/core/PanTilt.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/core/StatusReporter.h"
#include "sensor_controller/links/CommServerInternal.h"

#include <algorithm>

using namespace comm_server_internal;

namespace {
constexpr uint32_t kPanTiltSettleSliceMs = 20;  // how often a probe waiting for a power-down looks
constexpr uint32_t kPanTiltSettleLimitMs = 60'000;  // a power-down takes seconds; past this, none ends
}  // namespace

void CommServer::QueuePanTiltCommand(const ECCmd& cmd)
{
    {
        std::lock_guard lock(panTiltQueueLock_);
        const PanTiltOrder order{cmd, panTiltEStops_};
        if (IsStopCommand(cmd.CommandId)) {
            // A stop goes before the pan-tilt commands still waiting, and the moves it undoes go.
            std::erase_if(panTiltQueue_,
                          [&](const PanTiltOrder& waiting) { return WindDownHold::Countermands(cmd.CommandId, waiting.cmd); });
            const auto firstNonStop = std::find_if(panTiltQueue_.begin(), panTiltQueue_.end(), [](const PanTiltOrder& waiting) {
                return !IsStopCommand(waiting.cmd.CommandId);
            });
            panTiltQueue_.insert(firstNonStop, order);
        } else {
            panTiltQueue_.push_back(order);
        }
    }
    panTiltWake_.notify_all();
}

const char* CommServer::EStopText(bool set) const
{
    switch (panTiltModel_.load()) {
        case kSidus260: return set ? "     Pan Tilt SS260 E_STOP!" : "     Pan Tilt SS260 E_STOP reset";
        case kSidus360: return set ? "     Pan E_STOP!" : "     Pan E_STOP reset";
        case kSidus350:
        case kSidus350MKII: return set ? "     Pan E_STOP" : "     Pan E_STOP reset";
        default: return set ? "     Pan Tilt E_STOP" : "     Pan Tilt E_STOP reset";
    }
}

void CommServer::PanTiltEmergencyStop()
{
    bool set = false;
    {
        std::lock_guard lock(panTiltQueueLock_);
        // A power-on asked before this stop and not yet through would, one at a time, have
        // cleared a stop standing before this one set it again: this stop sets, and the
        // power-on does not act (the Pan Tilt Command Thread sees the count moved on).
        // (A power-on under way that an earlier stop overruled will not power the unit.)
        const bool powerOnWaiting =
            (powerOnRunning_ && powerOnRunningEStops_ == panTiltEStops_) || std::any_of(panTiltQueue_.begin(), panTiltQueue_.end(), [](const PanTiltOrder& waiting) {
                return waiting.cmd.CommandId == ToByte(EcCommand::PanTiltPower) && waiting.cmd.OnOff != 0;
            });
        set = eStopMustSet_ || powerOnWaiting || !panTiltEStop_;
        panTiltEStop_ = set;
        eStopOverruledPowerOn_ = set && (eStopOverruledPowerOn_ || eStopMustSet_ || powerOnWaiting);
        ++panTiltEStops_;
        ECCmd toDriver{};
        toDriver.CommandId = ToByte(EcCommand::PanTiltEStop);
        toDriver.OnOff = set ? 1 : 0;
        const PanTiltOrder order{toDriver, panTiltEStops_};
        if (set)
            std::erase_if(panTiltQueue_,
                          [&](const PanTiltOrder& waiting) { return WindDownHold::Countermands(toDriver.CommandId, waiting.cmd); });
        const auto firstNonStop = std::find_if(panTiltQueue_.begin(), panTiltQueue_.end(), [](const PanTiltOrder& waiting) {
            return !IsStopCommand(waiting.cmd.CommandId);
        });
        panTiltQueue_.insert(firstNonStop, order);
    }
    panTiltWake_.notify_all();
    // Said as it is read: the unit is told next, but a probe under way would keep that waiting.
    if (set)
        LogLevel(kLevelError, "%s", EStopText(true));
    else
        Log("%s", EStopText(false));
}

std::size_t CommServer::PanTiltCommandsWaiting()
{
    std::lock_guard lock(panTiltQueueLock_);
    return panTiltQueue_.size();
}

void CommServer::PanTiltLoop()
{
    Thread& self = panTiltThread_;
    while (!self.StopRequested()) {
        PanTiltOrder order{};
        {
            std::unique_lock lock(panTiltQueueLock_);
            panTiltWake_.wait_for(lock, platform::RealWaitFor(kPollMs),
                                  [&] { return !panTiltQueue_.empty() || self.StopRequested(); });
            if (panTiltQueue_.empty() || self.StopRequested())
                continue;
            order = panTiltQueue_.front();
            panTiltQueue_.pop_front();
            powerOnRunning_ = order.cmd.CommandId == ToByte(EcCommand::PanTiltPower) && order.cmd.OnOff != 0;
            powerOnRunningEStops_ = order.eStops;
        }
        RunPanTiltCommand(order);
        std::lock_guard lock(panTiltQueueLock_);
        powerOnRunning_ = false;
    }
}

void CommServer::RunPanTiltCommand(const PanTiltOrder& order)
{
    const ECCmd& cmd = order.cmd;
    auto panTilt = [this]() { return data_ ? data_->GetPanTilt() : nullptr; };
    switch (static_cast<EcCommand>(cmd.CommandId)) {
        case EcCommand::PanTiltPower:
            if (cmd.OnOff != 0) {
                if (!SelectPanTiltModel())
                    break;
                PanTilt* unit = panTilt();
                if (!unit)
                    break;
                {
                    std::lock_guard lock(panTiltQueueLock_);
                    // An emergency stop read since this power-on was asked stands: the unit is
                    // not powered, and its driver keeps the stop.
                    if (panTiltEStops_ != order.eStops) {
                        Log("Pan Tilt power on dropped: the emergency stop came after it");
                        break;
                    }
                    // Asked after the stop: the power-on clears it, as the unit starts afresh.
                    if (panTiltEStop_.exchange(false))
                        Log("%s", EStopText(false));
                }
                unit->HoldEStop(false);
                unit->PowerOn();
            } else if (PanTilt* unit = panTilt()) {
                unit->PowerOff();
            }
            break;
        case EcCommand::PanTiltMove:
            if (PanTilt* unit = panTilt()) {
                if (NoUnitFound(unit))
                    LogLevel(kLevelError, "%s", "Pan Tilt move refused: the unit is not powered. Power it on and move again.");
                unit->MoveTo(cmd.Pan, cmd.Tilt, cmd.MoveFlag);
            }
            break;
        case EcCommand::PanTiltHome:
            if (PanTilt* unit = panTilt()) {
                if (NoUnitFound(unit))
                    LogLevel(kLevelError, "%s", "Home refused: the unit is not powered. Power it on and home again.");
                unit->Home();
            }
            break;
        case EcCommand::PanTiltEStop:
            // The stop was said as it was read; the driver stops the motors and holds it.
            if (PanTilt* unit = panTilt())
                unit->HoldEStop(cmd.OnOff != 0);
            break;
        case EcCommand::PanTiltStop:
            if (PanTilt* unit = panTilt()) {
                StatusReporter::TopsideAnswer answer(true);
                unit->Stop();
            }
            break;
        case EcCommand::PanTiltZero:
            if (PanTilt* unit = panTilt()) unit->ZeroHere();
            break;
        default:
            break;
    }
}

bool CommServer::NoUnitFound(PanTilt* unit) const
{
    // No probe has found a unit: what answers is the stand-in, which only shows the unit off.
    // (Without a probe, as in tests that hand in their own unit, the unit is taken as it is.)
    return panTiltProbe_ && std::none_of(panTiltModels_.begin(), panTiltModels_.end(),
                                         [&](const auto& driver) { return driver && driver.get() == unit; });
}

bool CommServer::SelectPanTiltModel()
{
    if (!panTiltProbe_)
        return true;
    // A unit already powered is not probed again and its driver stays the current one: it still
    // runs the unit, so a later power-off must reach it (not the stand-in, which would only show
    // the unit off while it stays powered). A power-on the driver has not yet acted on counts:
    // one at a time it would have powered the unit, and a probe now would take the port and the
    // rotator line from under the driver's start.
    PanTilt* current = data_ ? data_->GetPanTilt() : nullptr;
    if (current && !NoUnitFound(current)) {
        if (current->PowerOnAsked()) {
            Log("Pan Tilt Unit Already Powered on");
            return false;
        }
        // A power-down still under way owns the port and the rotator line: the probe waits for
        // its end, as one at a time it came after it. Cut short by the controller's stop or by
        // an emergency stop read meanwhile (that drops this power-on).
        uint64_t eStopsAtStart = 0;
        {
            std::lock_guard lock(panTiltQueueLock_);
            eStopsAtStart = panTiltEStops_;
        }
        const auto eStopCame = [&] {
            std::lock_guard lock(panTiltQueueLock_);
            return panTiltEStops_ != eStopsAtStart;
        };
        for (uint32_t waited = 0; !current->RequestsDone(); waited += kPanTiltSettleSliceMs) {
            if (panTiltThread_.StopRequested())
                return false;
            if (eStopCame()) {
                Log("Pan Tilt power on dropped: the emergency stop came after it");
                return false;
            }
            if (waited >= kPanTiltSettleLimitMs) {
                Log("Pan Tilt Query Timed out, please retry");
                return false;
            }
            platform::Sleep(kPanTiltSettleSliceMs);
        }
    }
    int panType = panTiltProbe_(data_);
    if (panType < kSidus250 || panType >= kNoModel)
        panType = kNoModel;
    // Pan-tilt type reported in the status block, by model: pan-and-tilt 1/2, pan-only 3/4.
    static constexpr std::array<uint8_t, 6> kReportedType = {1, 2, 3, 4, 1, 3};
    if (panType == kNoModel) {
        if (data_) {
            data_->SetPanTiltType(0);
            data_->SetPanTiltModels(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        }
        return false;
    }
    panTiltModel_ = panType;
    auto& slot = panTiltModels_[static_cast<std::size_t>(panType)];
    if (!slot && panTiltFactory_) {
        slot = panTiltFactory_(panType);
    }
    if (data_) {
        data_->SetPanTiltType(kReportedType[static_cast<std::size_t>(panType)]);
        auto only = [&](int model) { return model == panType ? slot.get() : nullptr; };
        data_->SetPanTiltModels(only(kSidus250), only(kSidus260), only(kSidus350), only(kSidus360),
                                only(kSidus250MKII), only(kSidus350MKII));
    }
    return true;
}
