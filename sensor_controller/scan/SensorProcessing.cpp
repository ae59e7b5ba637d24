#include "sensor_controller/scan/SensorProcessing.h"

#include "platform/PathMap.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/core/StatusReporter.h"

#include <string_view>

namespace {

// The cable set names the secondary optics when its first nine characters spell the word in
// one of the three ways the factory writes it; anything may follow.
bool NamesSecondaryOptics(const std::string& cableSet)
{
    const std::string_view head = std::string_view(cableSet).substr(0, 9);
    return head == "secondary" || head == "Secondary" || head == "SECONDARY";
}

}  // namespace

SensorProcessing::SensorProcessing() = default;

void SensorProcessing::SetDataObject(SensorData* data)
{
    data_ = data;
    status_ = data ? data->GetStatus() : nullptr;
    processor_.SetMessageHook(status_, kMessageLevel);
    params_.SetLogger(status_);
    factory_.SetLogger(status_);
}

bool SensorProcessing::Init()
{
    std::lock_guard lock(lock_);
    secondary_ = 0;
    // Both files are read quietly: the start-up has already read and reported them.
    if (!params_.Read(false) || !factory_.Read(false))
        return false;
    std::string cfgPath;
    if (!params_.GetString("CFG_PATH", cfgPath))
        return false;
    std::string cableSet;
    if (!params_.GetString("L_D_CABLE_SET", cableSet))
        return false;
    secondary_ = NamesSecondaryOptics(cableSet) ? 1 : 0;

    // The pulse file lies directly in the CFG_PATH folder. The path is not limited to the old
    // 127-character text: a long CFG_PATH simply works.
    pulsePath_ = platform::MapPath(cfgPath + "\\mf_pulse.bin").string();
    if (!processor_.LoadMFPulse(pulsePath_))
        return false;
    return SetDefaults();
}

void SensorProcessing::SelectManualModeCalibration(uint8_t gainCode)
{
    std::lock_guard lock(lock_);
    // The scanner scales, temperature-compensation polynomial, offsets and pitch/roll
    // calibration come from the factory file whatever the gain; a missing key keeps the value
    // of the key before it, as in the data object's fill.
    factory_.LoadCalibration(calibration_);

    double t1Water = 0.0, t1Air = 0.0, ffWater = 0.0, ffAir = 0.0;
    if (!factory_.SelectCalibration(secondary_ == 0, gainCode, t1Water, t1Air, ffWater, ffAir)) {
        ApplyKeptBlocks();
        return;
    }

    if (processing_.RefractiveIndex > kAirIndexLimit) {
        // Water keeps the compensation flag SetCFG or an earlier air rule left.
        calibration_.T1 = static_cast<float>(t1Water);
        calibration_.FF = static_cast<float>(ffWater);
        ApplyKeptBlocks();
        return;
    }

    // Air: the index of vacuum is close enough, and the water-temperature compensation of the
    // range does not apply.
    processing_.RefractiveIndex = 1.0;
    calibration_.T1 = static_cast<float>(t1Air);
    calibration_.FF = static_cast<float>(ffAir);
    ApplyKeptBlocks();
    Log(status_, kLevelInfo, "WARNING, ManMode CFG params set for AIR MEASUREMENTS! %f %f %f",
        static_cast<double>(processing_.RefractiveIndex), static_cast<double>(calibration_.T1),
        static_cast<double>(calibration_.FF));
    processor_.SetTempCompEnabled(0);
}

void SensorProcessing::ApplyKeptBlocks()
{
    const uint8_t enabled = processor_.TempCompEnabled();
    processor_.SetCFG(digitizer_, processing_, calibration_);
    processor_.SetTempCompEnabled(enabled);
}

bool SensorProcessing::SetDefaults()
{
    std::lock_guard lock(lock_);
    const bool result = processor_.SetDefaults();
    // The processor wrote S and k into its copies; keep ours equal.
    digitizer_.NumSamples = processor_.Samples();
    processing_.InterpolationFactor = 4.0;
    return result;
}

void SensorProcessing::SetCFG(const DigitizerCFG& digitizer, const ProcessingCFG& processing,
                              const CalibrationCFG& calibration)
{
    std::lock_guard lock(lock_);
    digitizer_ = digitizer;
    processing_ = processing;
    calibration_ = calibration;
    processor_.SetCFG(digitizer_, processing_, calibration_);
}

bool SensorProcessing::SetDigitizerCFG(const DigitizerCFG* digitizer)
{
    std::lock_guard lock(lock_);
    if (!processor_.SetDigitizerCFG(digitizer))
        return false;
    digitizer_ = *digitizer;
    return true;
}

bool SensorProcessing::SetProcessingCFG(const ProcessingCFG* processing)
{
    std::lock_guard lock(lock_);
    if (!processor_.SetProcessingCFG(processing))
        return false;
    processing_ = *processing;
    return true;
}

bool SensorProcessing::AllocateBuffers()
{
    std::lock_guard lock(lock_);
    return processor_.AllocateBuffers();
}

bool SensorProcessing::ProcessPulse(std::span<const int16_t> samples, double& position,
                                    uint16_t& amplitude, uint8_t& saturated, uint8_t& found)
{
    std::lock_guard lock(lock_);
    return processor_.ProcessPulse(samples, position, amplitude, saturated, found);
}

bool SensorProcessing::ProcessPulseMulti(std::span<const int16_t> samples,
                                         std::array<PeakRecord, kMaxReturns>& records, uint8_t& found)
{
    std::lock_guard lock(lock_);
    return processor_.ProcessPulseMulti(samples, records, found);
}

double SensorProcessing::GetRefractiveIndex()
{
    std::lock_guard lock(lock_);
    return processor_.GetRefractiveIndex();
}

DigitizerCFG SensorProcessing::GetDigitizerCFG()
{
    std::lock_guard lock(lock_);
    return digitizer_;
}

ProcessingCFG SensorProcessing::GetProcessingCFG()
{
    std::lock_guard lock(lock_);
    return processing_;
}

CalibrationCFG SensorProcessing::GetCalibration()
{
    std::lock_guard lock(lock_);
    return calibration_;
}

void SensorProcessing::AddTimeOffset(double& position, double timeOffset) const
{
    std::lock_guard lock(lock_);
    processor_.AddTimeOffset(position, timeOffset);
}

void SensorProcessing::PeakToRange(double position, float& range) const
{
    std::lock_guard lock(lock_);
    processor_.PeakToRange(position, range);
}

void SensorProcessing::ApplyTempComp(double& position, double temperatureA, double temperatureB) const
{
    std::lock_guard lock(lock_);
    processor_.ApplyTempComp(position, temperatureA, temperatureB);
}

void SensorProcessing::SetTempCompEnabled(uint8_t flag)
{
    std::lock_guard lock(lock_);
    processor_.SetTempCompEnabled(flag);
}

void SensorProcessing::SetTempCompAllowed(uint8_t flag)
{
    std::lock_guard lock(lock_);
    processor_.SetTempCompAllowed(flag);
}

uint8_t SensorProcessing::TempCompEnabled() const
{
    std::lock_guard lock(lock_);
    return processor_.TempCompEnabled();
}

double SensorProcessing::ComputeSNR()
{
    std::lock_guard lock(lock_);
    return processor_.ComputeSNR();
}

const float* SensorProcessing::GetCorrelationBuffer() const
{
    std::lock_guard lock(lock_);
    return processor_.GetCorrelationBuffer();
}

int32_t SensorProcessing::GetPeakIndex() const
{
    std::lock_guard lock(lock_);
    return processor_.GetPeakIndex();
}

uint16_t SensorProcessing::Samples() const
{
    std::lock_guard lock(lock_);
    return processor_.Samples();
}

int SensorProcessing::Factor() const
{
    std::lock_guard lock(lock_);
    return processor_.Factor();
}

uint32_t SensorProcessing::Length() const
{
    std::lock_guard lock(lock_);
    return processor_.Length();
}

std::array<double, WaveformProcessor::kTemplateLength> SensorProcessing::MFPulse() const
{
    std::lock_guard lock(lock_);
    return processor_.MFPulse();
}
