// CommServer's pan-tilt queue: the Pan Tilt Thread that runs the unit's commands and picks the unit's model.

#include "sensor_controller/CommServer.h"

#include "platform/Clock.h"
#include "protocol/CommandIds.h"
#include "sensor_controller/CommServerInternal.h"
#include "sensor_controller/PanTilt.h"
#include "sensor_controller/SensorData.h"
#include "sensor_controller/StatusReporter.h"

#include <algorithm>

using namespace comm_server_internal;
// Puts a pan-tilt command on the queue that PanTiltLoop empties, so the caller never waits for the
// unit itself. A stop overtakes the other commands still waiting, but not one already taken off
// the queue: that one runs to its end first.
void CommServer::QueuePanTiltCommand(const ECCmd& cmd)
{
    {
        std::lock_guard lock(panTiltQueueLock_);
        if (IsStopCommand(cmd.CommandId)) {
            // A stop goes before the pan-tilt commands still waiting, and the moves it undoes go.
            std::erase_if(panTiltQueue_,
                          [&](const ECCmd& waiting) { return WindDownHold::Countermands(cmd.CommandId, waiting.CommandId); });
            // Stops keep their order of arrival: with one stop and one other command left waiting,
            // a new stop goes in at index 1, between them.
            const auto firstNonStop = std::find_if(panTiltQueue_.begin(), panTiltQueue_.end(),
                                                   [](const ECCmd& waiting) { return !IsStopCommand(waiting.CommandId); });
            panTiltQueue_.insert(firstNonStop, cmd);
        } else {
            panTiltQueue_.push_back(cmd);
        }
    }
    panTiltWake_.notify_all();
}

std::size_t CommServer::PanTiltCommandsWaiting()
{
    // A command being run is not counted, as the loop removes it before running it.
    std::lock_guard lock(panTiltQueueLock_);
    return panTiltQueue_.size();
}

void CommServer::PanTiltLoop()
{
    Thread& self = panTiltThread_;
    while (!self.StopRequested()) {
        ECCmd cmd{};
        {
            std::unique_lock lock(panTiltQueueLock_);
            // The time limit lets the thread see a stop request even when nothing notifies
            // panTiltWake_.
            panTiltWake_.wait_for(lock, platform::RealWaitFor(kPollMs),
                                  [&] { return !panTiltQueue_.empty() || self.StopRequested(); });
            // Once a stop is requested, commands still queued are left unrun.
            if (panTiltQueue_.empty() || self.StopRequested())
                continue;
            // The command is copied out so that it runs without the lock; otherwise a slow unit
            // would block QueuePanTiltCommand.
            cmd = panTiltQueue_.front();
            panTiltQueue_.pop_front();
        }
        RunPanTiltCommand(cmd);
    }
}

void CommServer::RunPanTiltCommand(const ECCmd& cmd)
{
    // Asks the hub afresh at each use, because SelectPanTiltModel may change the current driver
    // just before PowerOn. Without a hub or driver the command is dropped.
    auto panTilt = [this]() { return data_ ? data_->GetPanTilt() : nullptr; };
    switch (static_cast<EcCommand>(cmd.CommandId)) {
        case EcCommand::PanTiltPower:
            if (cmd.OnOff != 0) {
                // False means no model was found or the unit is already powered; neither case
                // calls PowerOn.
                if (SelectPanTiltModel())
                    if (PanTilt* unit = panTilt()) unit->PowerOn();
            } else if (PanTilt* unit = panTilt()) {
                unit->PowerOff();
            }
            break;
        case EcCommand::PanTiltMove:
            if (PanTilt* unit = panTilt()) unit->MoveTo(cmd.Pan, cmd.Tilt, cmd.MoveFlag);
            break;
        case EcCommand::PanTiltHome:
            if (PanTilt* unit = panTilt()) unit->Home();
            break;
        case EcCommand::PanTiltEStop:
            if (PanTilt* unit = panTilt()) {
                StatusReporter::TopsideAnswer answer(true);
                unit->ToggleEStop();
            }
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

bool CommServer::SelectPanTiltModel()
{
    // With no probe set, the drivers the hub already holds stay in use.
    if (!panTiltProbe_)
        return true;
    // A unit already powered is not probed again and its driver stays the current one: it still
    // runs the unit, so a later power-off must reach it (not the stand-in, which would only show
    // the unit off while it stays powered).
    if (data_ && data_->IsPanTiltPowered()) {
        PanTilt* current = data_->GetPanTilt();
        // Only a driver held in panTiltModels_ skips the probe; any other powered driver is probed
        // for as usual.
        for (const auto& driver : panTiltModels_) {
            if (driver && driver.get() == current) {
                Log("Pan Tilt Unit Already Powered on");
                return false;
            }
        }
    }
    int panType = panTiltProbe_(data_);
    // Folding every out-of-range answer into kNoModel keeps the two array lookups below within
    // bounds.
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
    auto& slot = panTiltModels_[static_cast<std::size_t>(panType)];
    // A driver is made the first time its model is found, then reused, so later selections get the
    // same object.
    if (!slot && panTiltFactory_) {
        slot = panTiltFactory_(panType);
    }
    if (data_) {
        // Types are shared between models: index 0 and index 4 both report 1.
        data_->SetPanTiltType(kReportedType[static_cast<std::size_t>(panType)]);
        // The hub gets a plain pointer for the model found and null for the other five;
        // panTiltModels_ keeps ownership.
        auto only = [&](int model) { return model == panType ? slot.get() : nullptr; };
        data_->SetPanTiltModels(only(kSidus250), only(kSidus260), only(kSidus350), only(kSidus360),
                                only(kSidus250MKII), only(kSidus350MKII));
    }
    return true;
}
