/*
 * Reads the head's simulation settings from the environment, then builds the tank scene, the DAQ
 * and the scope from them and, when asked, an optics board on a pseudo-terminal. The scope keeps
 * plain pointers to the scene and the DAQ, so it is built after them and released before them. An
 * optics board that fails to start does not stop construction: the reason is kept as text and the
 * board pointer stays null.
 */
#include "twohead_controller/SimulatedTwoHead.h"

#include "devices/TwoHeadScene.h"
#include "devices/serial/OpticsBoardUnit.h"
#include "devices/serial/SerialDeviceSimulator.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace {

// A number from the environment within [low, high]; the default when the variable is unset.
bool EnvNumber(const char* name, double low, double high, double& value, std::string* error)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return true;
    const char* end = text + std::strlen(text);
    double parsed = 0.0;
    const auto [stop, ec] = std::from_chars(text, end, parsed);
    // The whole text must be a number: "5000x" stops at the x and is refused. The range test is
    // negated so that NaN, which fails both comparisons, is refused too.
    if (ec != std::errc() || stop != end || !(parsed >= low && parsed <= high)) {
        if (error) {
            // std::to_chars writes no terminator, so one byte of each buffer is held back for it.
            char lowText[32], highText[32];
            *std::to_chars(lowText, lowText + 31, low).ptr = '\0';
            *std::to_chars(highText, highText + 31, high).ptr = '\0';
            *error = std::string(name) + "=" + text + " refused: a number from " + lowText + " to " + highText +
                     " is expected";
        }
        return false;
    }
    value = parsed;
    return true;
}

}  // namespace

bool SimHeadSettings::FromEnvironment(SimHeadSettings& settings, std::string* error)
{
    // The locals start from the current settings, so an unset variable changes nothing. The
    // settings are written only after all three checks pass; a refusal leaves them as they were.
    double shots = settings.shotRate;
    double rawMb = static_cast<double>(settings.poolBudget.rawBytes) / 1e6;
    double rangeMb = static_cast<double>(settings.poolBudget.rangeBytes) / 1e6;
    if (!EnvNumber("KVD_NX_SHOT_RATE", 100.0, 100000.0, shots, error) ||
        !EnvNumber("KVD_NX_RAW_POOL_MB", 1.0, 300.0, rawMb, error) ||
        !EnvNumber("KVD_NX_RANGE_POOL_MB", 1.0, 100.0, rangeMb, error))
        return false;
    settings.shotRate = shots;
    // Megabytes are decimal here: 300 gives 300,000,000 bytes.
    settings.poolBudget.rawBytes = static_cast<size_t>(rawMb * 1e6);
    settings.poolBudget.rangeBytes = static_cast<size_t>(rangeMb * 1e6);
    return true;
}

SimulatedTwoHead::SimulatedTwoHead(int head, const SimHeadSettings& settings, const std::string& comPort)
{
    world_ = std::make_unique<devices::SimWorld>();
    devices::LoadTwoHeadScene(*world_, head);

    devices::SimDaqOptions daq;
    daq.device = "DAQ1";
    daq.mirrorsNeedEnable = false;
    // One drive sample lasts as long as one shot: 200 microseconds at 5,000 shots a second.
    daq.clockPeriodSeconds = 1.0 / settings.shotRate;
    // The seed depends on the head alone: 7919 for head 1 and 15838 for head 2, the same on each
    // run.
    daq.seed = static_cast<uint64_t>(head) * 7919u;
    // Drive 2.2 degrees a volt (AZ_AO_DEG_TO_VOLT of the simulated head's file); the feedback
    // reads the angle in degrees (v = angle), so the default polynomial gives the angle.
    daq.azimuth = {2.2, 1.0, 1.0};
    daq_ = std::make_unique<devices::SimDaq>(daq);

    devices::SimScopeOptions scope;
    scope.shotRate = settings.shotRate;
    scope.seed = static_cast<uint64_t>(head) * 104729u;
    scope.waterIndex = world_->WaterIndex();
    scope_ = std::make_unique<devices::SimScope>(scope);
    scope_->AttachWorld(world_.get());
    // Every shot clocks the mirror one drive sample on and leaves along its angle.
    devices::SimDaq* mirror = daq_.get();
    // The lambda holds a bare pointer to the DAQ and ignores the shot's arguments, so each call
    // moves the mirror on, whichever shot it is for.
    scope_->SetAngleSource([mirror](uint64_t, int32_t, int32_t) { return mirror->ClockEdge().azimuthDeg; });

    if (comPort.empty())
        return;
    const std::string variable = devices::SerialDeviceSimulator::ComPortVariable(comPort);
    // Being set is enough, even to an empty value.
    if (!variable.empty() && std::getenv(variable.c_str()) != nullptr)
        return;  // an outside board
    board_ = std::make_shared<devices::OpticsBoardUnit>(devices::OpticsBoardUnit::Variant::TwoHead);
    boardDevice_ = std::make_unique<devices::SerialDeviceSimulator>(board_, "optics board");
    if (!boardDevice_->Start() || !boardDevice_->ExportAsComPort(comPort)) {
        // The error text is copied before the device that holds it is released.
        boardError_ = boardDevice_->LastError();
        boardDevice_.reset();
        board_.reset();
    }
}

SimulatedTwoHead::~SimulatedTwoHead()
{
    // The scope goes before the DAQ its angle source points to. The scene goes last, with the
    // members, after this body has run.
    boardDevice_.reset();
    board_.reset();
    scope_.reset();
    daq_.reset();
}
