/*
 * Carries out link commands on the live sensor components. Each forwarding method gives With a
 * getter and a lambda. With looks the component up afresh on each call, so nothing is cached here,
 * and a command with no component to act on is dropped without any report to the caller.
 * DigitizerGainCode and OutputsActive go the other way and read state back, falling back to 0 or
 * to the remaining checks when a component does not exist.
 */
#include "sensor_controller/links/CommandTargets.h"

#include "sensor_controller/core/PanTilt.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/optics/MicroP.h"
#include "sensor_controller/scan/AutoMode.h"
#include "sensor_controller/scan/Electronics.h"
#include "sensor_controller/scan/ManualModeControl.h"
#include "sensor_controller/scan/Scanner.h"
#include "sensor_controller/scan/SensorProcessing.h"
#include "sensor_controller/sensors/AuxSensor.h"

#include <array>
#include <cstring>

namespace {

// Runs `action` on the component `get` returns from the data object, when both exist.
template <typename Get, typename Action>
void With(SensorData* data, Get get, Action action)
{
    // data_ refers to the owner's own pointer, so it has to be tested on each call; a command that
    // comes while it is null does nothing.
    if (!data)
        return;
    // The getter runs once, and the pointer that was tested is the one the action gets.
    if (auto* component = (data->*get)())
        action(*component);
}

}  // namespace

void ComponentTargets::SetScanning(uint8_t on)
{
    With(data_, &SensorData::GetAuto, [&](AutoMode& a) { a.SetScanning(on); });
}

void ComponentTargets::SetManualMode(uint8_t on)
{
    With(data_, &SensorData::GetManual, [&](ManualModeControl& m) { m.SetManualMode(on); });
}

void ComponentTargets::SetContinuous(uint8_t on)
{
    With(data_, &SensorData::GetManual, [&](ManualModeControl& m) { m.SetContinuous(on); });
}

void ComponentTargets::SetAveraging(uint8_t on)
{
    With(data_, &SensorData::GetManual, [&](ManualModeControl& m) { m.SetAveraging(on); });
}

void ComponentTargets::QueueAzimuth(float degrees)
{
    With(data_, &SensorData::GetManual, [&](ManualModeControl& m) { m.QueueAzimuth(degrees); });
}

void ComponentTargets::QueueElevation(float degrees)
{
    With(data_, &SensorData::GetManual, [&](ManualModeControl& m) { m.QueueElevation(degrees); });
}

void ComponentTargets::QueueNothing()
{
    With(data_, &SensorData::GetManual, [&](ManualModeControl& m) { m.QueueNothing(); });
}

void ComponentTargets::QueueVibration()
{
    With(data_, &SensorData::GetManual, [&](ManualModeControl& m) { m.QueueVibration(); });
}

void ComponentTargets::QueueTriggerTest(uint8_t on)
{
    With(data_, &SensorData::GetManual, [&](ManualModeControl& m) { m.QueueTriggerTest(on); });
}

void ComponentTargets::QueueStabilityTest(uint8_t on)
{
    With(data_, &SensorData::GetManual, [&](ManualModeControl& m) { m.QueueStabilityTest(on); });
}

void ComponentTargets::RequestGain(uint8_t gain)
{
    With(data_, &SensorData::GetMicroP, [&](MicroP& m) { m.RequestGain(gain); });
}

void ComponentTargets::RequestLaserState(uint8_t on)
{
    With(data_, &SensorData::GetMicroP, [&](MicroP& m) { m.RequestLaserState(on); });
}

void ComponentTargets::RequestSolenoids(uint8_t first, uint8_t second)
{
    With(data_, &SensorData::GetMicroP, [&](MicroP& m) { m.RequestSolenoids(first, second); });
}

void ComponentTargets::LaserLogTimeStamp()
{
    With(data_, &SensorData::GetMicroP, [&](MicroP& m) { m.LaserLogTimeStamp(); });
}

uint8_t ComponentTargets::DigitizerGainCode()
{
    // Stays 0 when the lambda never runs, so a caller cannot tell a missing component from a gain
    // code of 0.
    uint8_t gain = 0;
    With(data_, &SensorData::GetElectronics, [&](Electronics& e) { gain = e.GetCFG().GainCode; });
    return gain;
}

void ComponentTargets::SetDigitizerCFG(const DigitizerCFG& cfg)
{
    // The two lookups are independent: if only one of the components exists, it still takes the
    // new block.
    With(data_, &SensorData::GetElectronics, [&](Electronics& e) { e.SetCFG(cfg); });
    With(data_, &SensorData::GetProcessing, [&](SensorProcessing& p) { p.SetDigitizerCFG(&cfg); });
}

void ComponentTargets::SetScannerCFG(const ScannerCFG& cfg)
{
    With(data_, &SensorData::GetScanner, [&](Scanner& s) { s.SetConfig(cfg); });
}

void ComponentTargets::RequestAuxPower(bool on)
{
    With(data_, &SensorData::GetAuxSensor, [&](AuxSensor& a) {
        if (on)
            a.RequestPowerUp();
        else
            a.RequestPowerDown();
    });
}

bool ComponentTargets::OutputsActive()
{
    if (!data_)
        return false;
    // A missing component does not settle the answer; the check falls through to the next source.
    if (MicroP* microP = data_->GetMicroP(); microP && microP->LaserOn() != 0)
        return true;
    if (AutoMode* autoMode = data_->GetAuto(); autoMode && autoMode->IsScanActive())
        return true;
    if (data_->IsScanning())
        return true;
    // CopyStatus fills plain bytes, and memcpy moves them into the struct without alignment or
    // aliasing trouble. StatusBlock must be no larger than kStatusBlockSize, or the copy would
    // read past the array.
    std::array<uint8_t, kStatusBlockSize> bytes{};
    data_->CopyStatus(bytes.data());
    StatusBlock status;
    std::memcpy(&status, bytes.data(), sizeof status);
    // The block gives a second look at laser and scan, and the only look here at the pan-tilt
    // unit. With laser and scan both 0 and just PANTILT_HOMING set, the mask leaves a non-zero
    // value and the result is true.
    return status.LaserOn != 0 || status.ScanState != 0 ||
           (status.PanTiltStatus & (PANTILT_MOVING | PANTILT_HOMING)) != 0;
}
