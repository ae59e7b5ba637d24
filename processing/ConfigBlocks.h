#pragma once
// The fixed-size binary blocks a scan is configured with. The topside GUI sends them, the
// controller keeps copies, hands them to the digitizer, scanner and waveform processor, and
// writes them unchanged into every raw recording header and scan log. They are packed,
// little-endian, IEEE-754; text fields are zero-terminated char arrays of the stated size.
// Move them with memcpy; never take a pointer or reference to a multi-byte member (most of them
// sit at odd offsets, e.g. ScannerCFG::AzConstVelocityPercent at 25).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

static_assert(std::endian::native == std::endian::little,
              "the configuration blocks are little-endian on the wire and in files");

#pragma pack(push, 1)

// Digitizer settings.
struct DigitizerCFG {
    uint16_t NumSamples = 0;          // samples per waveform S
    uint16_t NumWaveforms = 0;        // waveforms per acquisition W (segments)
    uint16_t Ch1Bandwidth = 0;        // channel 1 bandwidth code
    float Ch1FullScale = 0.0f;        // volts
    float Ch1Offset = 0.0f;           // volts
    float ExtFullScale = 0.0f;        // external trigger input full scale, volts
    float ExtOffset = 0.0f;           // external trigger input offset, volts
    float TriggerLevel = 0.0f;        // unit as the digitizer takes it; passed through unchanged
    float TriggerDelayNs = 0.0f;      // nanoseconds
    uint16_t ExtBandwidth = 0;        // external trigger input bandwidth code
    uint8_t Reserved32 = 0;           // carried, never read by the controller
    uint8_t ExtTrigger = 0;           // nonzero: trigger on the external input; 0: on channel 1
    float Temperature = 0.0f;         // digitizer °C, stamped by the scans at their start
    uint8_t GainCode = 0;             // receiver gain 1-12; 7..12 = G300,G400,G1000,G2000,G3000,G4000
};
static_assert(sizeof(DigitizerCFG) == 39);
static_assert(offsetof(DigitizerCFG, Ch1FullScale) == 6);
static_assert(offsetof(DigitizerCFG, TriggerLevel) == 22);
static_assert(offsetof(DigitizerCFG, ExtBandwidth) == 30);
static_assert(offsetof(DigitizerCFG, Temperature) == 34);
static_assert(offsetof(DigitizerCFG, GainCode) == 38);

// Waveform processing settings (nine doubles).
struct ProcessingCFG {
    double RefractiveIndex = 0.0;     // > 1.1 means water; otherwise air and the controller uses 1.0
    double Reserved8 = 0.0;           // carried, never read by the controller
    double InterpolationFactor = 0.0; // whole number
    double Reserved24 = 0.0;          // carried, never read by the controller
    double CtdTemperature = 0.0;      // °C
    double CtdSalinity = 0.0;         // PSU
    double CtdPressure = 0.0;         // dbar
    double ProcessingStart = 0.0;     // metres
    double ProcessingEnd = 0.0;       // metres
};
static_assert(sizeof(ProcessingCFG) == 72);
static_assert(offsetof(ProcessingCFG, CtdTemperature) == 32);
static_assert(offsetof(ProcessingCFG, ProcessingEnd) == 64);

// Scan modes of ScannerCFG::ScanMode. Mode 1 (single waveform line) and 4 (bow-tie) exist in
// the recording format; the controller itself runs only 0, 2 and 3.
enum ScanModeCode : uint8_t {
    SCAN_MODE_STABLE_RASTER = 0,
    SCAN_MODE_SINGLE_LINE = 1,
    SCAN_MODE_MOVING_1D = 2,
    SCAN_MODE_MOVING_RASTER = 3,
    SCAN_MODE_BOW_TIE = 4,
};

// The scan pattern.
struct ScannerCFG {
    uint16_t PointsPerLine = 0;       // N
    uint16_t RecordMultiplier = 0;    // the archive expects Lines x this many line records
    uint16_t Lines = 0;               // L
    uint16_t Reserved6 = 0;           // carried, never read by the controller
    float AzStart = 0.0f;             // degrees
    float AzStop = 0.0f;              // degrees
    float ElStart = 0.0f;             // degrees
    float ElStop = 0.0f;              // degrees
    uint8_t ScanMode = 0;             // ScanModeCode
    uint16_t AzConstVelocityPercent = 0;  // constant-velocity share of the azimuth line, percent
};
static_assert(sizeof(ScannerCFG) == 27);
static_assert(offsetof(ScannerCFG, AzStart) == 8);
static_assert(offsetof(ScannerCFG, ScanMode) == 24);
static_assert(offsetof(ScannerCFG, AzConstVelocityPercent) == 25);

// The job description ("job block").
struct EnvCFG {
    char SubFolder[24] = {};          // second folder level of the recording path
    uint8_t ScanNumber = 0;
    char JobName[24] = {};            // first folder level of the recording path
    char FileTag[24] = {};            // suffix of the recording file name
    char ScanNote[128] = {};          // free text
    uint8_t TransferFlag = 0;         // nonzero: stream the recording to the GUI; 0: sensor disk
    char SerialNumber[24] = {};       // the controller writes its own into every copy it makes
};
static_assert(sizeof(EnvCFG) == 226);
static_assert(offsetof(EnvCFG, ScanNumber) == 24);
static_assert(offsetof(EnvCFG, JobName) == 25);
static_assert(offsetof(EnvCFG, FileTag) == 49);
static_assert(offsetof(EnvCFG, ScanNote) == 73);
static_assert(offsetof(EnvCFG, TransferFlag) == 201);
static_assert(offsetof(EnvCFG, SerialNumber) == 202);

// Pan and tilt in degrees: the GUI's block in a full configuration; the position measured when
// the recording started in recordings and scan logs.
struct PanTiltCFG {
    double Pan = 0.0;
    double Tilt = 0.0;
};
static_assert(sizeof(PanTiltCFG) == 16);

// Calibration made by the controller from the factory file; field names are the factory keys.
struct CalibrationCFG {
    float T1 = 0.0f;                  // nanoseconds, subtracted in the range formula
    float FF = 0.0f;                  // time scale factor
    float AZ_AI_NEG_V_TO_DEG = 0.0f;
    float AZ_AI_POS_V_TO_DEG = 0.0f;
    float EL_AI_NEG_V_TO_DEG = 0.0f;
    float EL_AI_POS_V_TO_DEG = 0.0f;
    float AZ_AO_DEG_TO_VOLT = 0.0f;
    float EL_AO_DEG_TO_VOLT = 0.0f;
    double TEMP_COMP_POLY2 = 0.0;     // c2 of the temperature compensation
    double TEMP_COMP_POLY1 = 0.0;     // c1
    double TEMP_COMP_POLY = 0.0;      // c0
    uint8_t Reserved56[4] = {};       // not written by the fill
    float X_OFFSET_M = 0.0f;
    float Y_OFFSET_M = 0.0f;
    float Z_OFFSET_M = 0.0f;
    float Zero72 = 0.0f;              // the fill writes 0
    float FRONT_GLASS_TO_FRONT_SENSOR_M = 0.0f;
    float Zero80 = 0.0f;              // the fill writes 0
    float Zero84 = 0.0f;              // the fill writes 0
    float ROLL_SLOPE_CAL = 0.0f;
    float ROLL_OFFSET_CAL = 0.0f;
    float PITCH_SLOPE_CAL = 0.0f;
    float PITCH_OFFSET_CAL = 0.0f;
    uint8_t Reserved104[16] = {};     // not written by the fill
};
static_assert(sizeof(CalibrationCFG) == 120);
static_assert(offsetof(CalibrationCFG, TEMP_COMP_POLY2) == 32);
static_assert(offsetof(CalibrationCFG, X_OFFSET_M) == 60);
static_assert(offsetof(CalibrationCFG, FRONT_GLASS_TO_FRONT_SENSOR_M) == 76);
static_assert(offsetof(CalibrationCFG, ROLL_SLOPE_CAL) == 88);
static_assert(offsetof(CalibrationCFG, PITCH_OFFSET_CAL) == 100);
static_assert(offsetof(CalibrationCFG, Reserved104) == 104);

// One scan's whole configuration: the payload of FullCFGPacket.
struct FullCFG {
    DigitizerCFG Digitizer;
    ProcessingCFG Processing;
    ScannerCFG Scanner;
    EnvCFG Env;
    PanTiltCFG PanTilt;
};
static_assert(sizeof(FullCFG) == 380);
static_assert(offsetof(FullCFG, Processing) == 39);
static_assert(offsetof(FullCFG, Scanner) == 111);
static_assert(offsetof(FullCFG, Env) == 138);
static_assert(offsetof(FullCFG, PanTilt) == 364);
// The bytes other programs look at directly: gain 38, scan mode 135, transfer flag 339.
static_assert(offsetof(FullCFG, Digitizer) + offsetof(DigitizerCFG, GainCode) == 38);
static_assert(offsetof(FullCFG, Scanner) + offsetof(ScannerCFG, ScanMode) == 135);
static_assert(offsetof(FullCFG, Env) + offsetof(EnvCFG, TransferFlag) == 339);

// Attitude in degrees: at the start of a recording the status block's pitch, roll and third
// value; at the end of a stable-platform scan the average over the scan (third value 0).
struct PitchRollBlock {
    double Pitch = 0.0;
    double Roll = 0.0;
    double Third = 0.0;
};
static_assert(sizeof(PitchRollBlock) == 24);

#pragma pack(pop)

// Text fields of the blocks come from the network and need not be terminated: read at most the
// field's size. Writing always leaves a terminating zero (the text is cut to size - 1).
template <std::size_t N>
std::string CfgText(const char (&field)[N]) {
    std::size_t len = 0;
    while (len < N && field[len] != '\0') ++len;
    return std::string(field, len);
}

template <std::size_t N>
void SetCfgText(char (&field)[N], std::string_view text) {
    static_assert(N > 0);
    const std::size_t len = text.size() < N - 1 ? text.size() : N - 1;
    for (std::size_t i = 0; i < N; ++i) field[i] = i < len ? text[i] : '\0';
}
