#pragma once
// The parameter record of one head, filled from NXparams_ec.cfg. Every object of the controller
// keeps a copy, taken at its construction or start. Its first 450 bytes are the head's
// calibration block: the control link sends them as the calibration answer and the GUI stores
// them in its .raa archives, so the layout is fixed (byte-packed, little-endian, 460 bytes).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#pragma pack(push, 1)
struct HeadParameters {
    char cfgPath[64];                    // 0   CFG_PATH
    uint32_t headNumber;                 // 64  1 when LASER_HEAD_NO is 1, else 2
    int32_t processForAir;               // 68  PROCESS_FOR_AIR
    uint8_t performTemperatureCompensation;  // 72
    uint8_t emergencyShutdown;           // 73  EMERGENCY_SHUTDOWN
    float ocbTemperatureLimitC;          // 74
    float ocbHumidityLimit;              // 78
    float pbTemperatureLimit1C;          // 82
    float pbTemperatureLimit2C;          // 86
    float pbHumidityLimit;               // 90
    float digTemperatureLimitC;          // 94
    char ocbCommPort[24];                // 98  OCB_COMM_PORT
    char ocbCommCfg[24];                 // 122 OCB_COMM_CFG
    float azAoDegToVolt;                 // 146
    float azInputScaleNegative;          // 150 always 1.0
    float azInputScalePositive;          // 154 always 1.0
    float t1Air;                         // 158
    float ffAir;                         // 162
    float waterGain[6][2];               // 166 T1/FF pairs for G4000, G3000, G2000, G1000, G400, G300
    double tempCompPoly2;                // 214 coefficient of T squared
    double tempCompPoly1;                // 222 coefficient of T
    double tempCompPoly0;                // 230 constant term
    float laserStartTimeSec;             // 238
    float scannerShiftCts;               // 242
    float zero246[3];                    // 246
    uint8_t reserved258[4];              // 258
    float elAngleFixedDeg;               // 262
    int32_t zdaToPpsMaxMsec;             // 266
    int32_t zdaUdpPort;                  // 270
    uint8_t showTimeSyncErrors;          // 274
    int32_t minTimeDiffUpdateMsec;       // 275
    int32_t ctdTcpPort;                  // 279
    double triggerLevelVolt;             // 283
    int32_t mfT0Position;                // 291
    int32_t mfStartProc;                 // 295
    int32_t digRefPosT0Cnts;             // 299
    uint8_t reserved303[4];              // 303
    int32_t t0MinHeightCnts;             // 307
    double scannerNegPolynom[5];         // 311
    double zero351;                      // 351
    double scannerPosPolynom[5];         // 359
    double zero399;                      // 399
    int16_t triggerCouplingType;         // 407
    float digitizerVoltageRangeV;        // 409
    int32_t prfTuneWaitMs;               // 413
    uint8_t zero417[43];                 // 417 (448 and 449, the last two calibration bytes, among them)
};
#pragma pack(pop)

static_assert(sizeof(HeadParameters) == 460);
static_assert(offsetof(HeadParameters, headNumber) == 64);
static_assert(offsetof(HeadParameters, ocbCommPort) == 98);
static_assert(offsetof(HeadParameters, azAoDegToVolt) == 146);
static_assert(offsetof(HeadParameters, tempCompPoly2) == 214);
static_assert(offsetof(HeadParameters, zero246) == 246);
static_assert(offsetof(HeadParameters, elAngleFixedDeg) == 262);
static_assert(offsetof(HeadParameters, minTimeDiffUpdateMsec) == 275);
static_assert(offsetof(HeadParameters, digRefPosT0Cnts) == 299);
static_assert(offsetof(HeadParameters, scannerNegPolynom) == 311);
static_assert(offsetof(HeadParameters, scannerPosPolynom) == 359);
static_assert(offsetof(HeadParameters, triggerCouplingType) == 407);
static_assert(offsetof(HeadParameters, zero417) == 417);

inline constexpr size_t kCalibrationBlockSize = 450;

// A record that was never filled: all zero, head 1 (so an unreadable file still gives head 1's
// ports), the two azimuth input scales 1.0.
HeadParameters DefaultHeadParameters();
std::array<uint8_t, sizeof(HeadParameters)> HeadParametersBytes(const HeadParameters& record);
// Bytes 0..449 of the record.
std::array<uint8_t, kCalibrationBlockSize> CalibrationBlock(const HeadParameters& record);
