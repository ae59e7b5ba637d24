#pragma once
// The rules of Ysolde's control panel and settings dialogs that need no window: laser power
// codes, the record length of a maximum range, what the dialogs make of typed values, and the
// two 36-byte configurations a start sends. The dialogs and the panel call these, so a value
// means the same wherever it is typed or read back.
#include "protocol/NXPacket.h"
#include "twohead_gui/RaaFormat.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ysolde {

// Full scale of the graphs' intensity (100 %).
inline constexpr uint16_t kIntensityFullScale = 27000;

// The head's laser power code of a power setting: 1..4 give 1..4, 10..40 give 1..4, 100..400
// give 5..8, 1000..4000 give 9..12, 0 gives 0. Integer decades, so 1000 never lands on the
// wrong side of a float log10; a typed setting whose decade rule goes past 12 (900, 5000) gives
// the highest code, 12, never a code the head refuses.
uint8_t LaserPowerCode(uint16_t power);

// The power setting a reported code stands for (1, 2, 3, 4, 100 ... 4000); 0 for a code below
// 1; nothing for a code above 12, which no head should report.
std::optional<int> ActiveLaserPower(int code);

// `DIG_REF_POS_T0_CNTS` of head 1 until its calibration block arrives.
inline constexpr int32_t kDefaultT0Counts = 75;

// `DIG_REF_POS_T0_CNTS` of a calibration block (bytes 299..302); nothing while the block is
// still all zero (the head has not answered its first calibration request).
std::optional<int32_t> T0CountsOf(const raa::CalibrationBlock& block);

// Digitizer samples a line of sight needs to reach `maxRange` metres and back in water:
// integer part of maxRange x 2 x 1.341006 / 0.0599584916 + t0 + 55, with t0 the low 16 bits of
// the head's reference position. One formula for the file, the dialog and the start, so the
// same settings always give the same record length (10 m: 577 with t0 = 75).
uint16_t RecordLength(float maxRange, int32_t t0Counts = kDefaultT0Counts);

// The leading number of a dialog text ("12.5 m" gives 12.5); 0 when it does not start with one.
double LeadingNumber(std::string_view text);
// The leading digits of a laser power list's text ("3 (eye safe)" gives 3), as uint16.
uint16_t LaserPowerFromText(std::string_view text);
// How a laser power list shows a setting: "3 (eye safe)" below 5, else "100".
std::string LaserPowerText(uint16_t power);

// The panel's sensor parameters (types as the configuration file stores them).
struct SensorParameters {
    float scanWidthDeg = 39.0f;
    float minRange = 1.5f;
    float maxRange = 10.0f;
    uint16_t laserPowerA = 1;  // head 1
    uint16_t laserPowerB = 1;  // head 2
    uint16_t recordLength = 577;
    uint16_t linesOfSight = 500;
    uint8_t pointsPerLos = 1;
};

// What the operator typed into the sensor parameter dialog.
struct SensorParameterEntry {
    double scanWidthDeg = 0.0;
    double minRange = 0.0;
    double maxRange = 0.0;
    uint16_t laserPowerA = 0;
    uint16_t laserPowerB = 0;
    double linesOfSight = 0.0;
    double pointsPerLos = 0.0;
};

// The head's limits on a scan line: fewer lines of sight would leave the mirror's waveform
// without a settled part, more samples than this overrun the digitizer's buffer.
inline constexpr uint16_t kMinLinesOfSight = 103;
inline constexpr uint16_t kMaxLinesOfSight = 2500;
inline constexpr uint64_t kMaxSamplesPerLine = 3'750'000;

// The sensor parameter dialog's OK: the scan width at most 27 degrees in water (index above 1.1)
// or 36 in air, ranges within 0..49 and 1..50 with the maximum above the minimum, lines of sight
// at most 2500, 1 to 5 returns, and the record length by `RecordLength`.
SensorParameters ApplySensorEntry(const SensorParameterEntry& entry, double refractiveIndex,
                                  int32_t t0Counts = kDefaultT0Counts);

// Why the head would refuse a scan with these parameters; empty when it would take it.
std::string SensorParametersRefusal(const SensorParameters& parameters);

// The archive dialog's file time: 10 to 600 seconds.
uint16_t ClampFileLength(double seconds);

// The graph parameters (types as stored).
struct GraphParameters {
    uint8_t pixelSize = 3;
    float rangeMin = 1.5f, rangeMax = 10.0f;
    uint16_t intensityMin = 0, intensityMax = kIntensityFullScale;
    float lidar1WidthMin = -5.0f, lidar1WidthMax = 5.0f;
    float lidar2WidthMin = -5.0f, lidar2WidthMax = 5.0f;
    uint8_t intensityFilter = 0;
    uint16_t filterMinIntensity = 0;
    uint8_t filterPointsPerLos = 1;
    uint8_t head1FlipX = 0, head2FlipX = 0;
};

// What the operator typed into the graph parameter dialog.
struct GraphParameterEntry {
    double pixelSize = 0.0;
    double rangeMin = 0.0, rangeMax = 0.0;
    double intensityMinPercent = 0.0, intensityMaxPercent = 0.0;
    double lidar1WidthMin = 0.0, lidar1WidthMax = 0.0;
    double lidar2WidthMin = 0.0, lidar2WidthMax = 0.0;
    bool intensityFilter = false;
    double filterMinIntensity = 0.0;
    double filterPointsPerLos = 0.0;
    bool head1FlipX = false, head2FlipX = false;
};

// The graph parameter dialog's OK: pixel size 1..10; range a..b with a < b inside 0..50; the
// intensity percentages to counts; each scan width inside -50..50; the filter's minimum below
// full scale and its returns at most the sensor's.
GraphParameters ApplyGraphEntry(const GraphParameterEntry& entry, uint8_t sensorPointsPerLos);

// Intensity counts as the panel shows them in percent: counts x 100 / 27000 + 0.49, truncated.
int IntensityPercent(uint16_t counts);

// What the one-second check of the heads makes of one head: whether the operator enabled it,
// whether its control, text and data links are all up and it answered on them since they were
// made (CommSubsystem::HeadConnected), whether its status block says it is
// initialised, and whether its links were lost since the previous check (even when they are up
// again now).
struct HeadCheckInput {
    bool enabled = false;
    bool connected = false;
    bool initialised = false;
    bool lostSinceLastCheck = false;
};

struct HeadCheckResult {
    // Sensor OK: at least one head enabled, and every enabled head connected and initialised.
    // Start Scan is refused while it is false.
    bool systemOk = false;
    // A head dropped out of a system that was OK at the previous check: the lasers of every
    // head are to be commanded off.
    bool lasersOff = false;
    std::array<bool, 2> commLamp{};  // enabled and connected
};

HeadCheckResult CheckHeads(const std::array<HeadCheckInput, 2>& heads, bool systemWasOk);

// The configuration a start sends to one head (1 or 2): start byte 1, that head's laser power
// code, record length, lines of sight, returns, scan width and range window; the emergency-stop
// byte, the index slot and the reserved bytes stay zero. A stop sends the same payload with its
// start byte cleared.
NXGuiConfig BuildGuiPayload(const SensorParameters& parameters, int head);

}  // namespace ysolde
