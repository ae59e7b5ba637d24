#pragma once
// The 109-byte status block: kept in the controller's data object, sent to the topside GUI as
// the payload of every StatusPacket (every 150 ms). Little-endian, packed; move it with memcpy.
#include <cstddef>
#include <cstdint>

// Pan-tilt model type, byte 108.
enum PanTiltModelType : uint8_t {
    PANTILT_MODEL_NONE = 0,
    PANTILT_MODEL_PAN_TILT = 1,
    PANTILT_MODEL_SS260 = 2,
    PANTILT_MODEL_PAN_ONLY = 3,
    PANTILT_MODEL_SS360 = 4,
};

#pragma pack(push, 1)
struct StatusBlock {
    static constexpr uint16_t kVersionWord = 0x3D02;

    uint16_t VersionWord = kVersionWord;
    uint8_t ScanState = 0;            // 1 while an automatic scan runs
    uint8_t Unused3 = 0;
    uint8_t Unused4 = 0;
    uint8_t LaserOn = 0;              // 1 on, 0 off
    uint8_t PanTiltStatus = 0;        // PanTiltStatus bits
    uint8_t OpticsState = 30;         // 30 not initialised, 33 initialised
    uint8_t AuxPowerState = 0;        // 40 off, 41 switching on, 42 powered, 43 reading, 45 error
    uint8_t Unused9 = 0;
    uint8_t Solenoid1 = 0;            // from the optics electronics status record
    uint8_t Unused11 = 0;
    uint8_t Initialised = 0;          // 1 after a successful start-up
    uint8_t GainCode = 0;             // receiver gain 1-12
    uint16_t ScanProgress = 0;
    float ScannerAz = 0.0f;           // read back, degrees
    float ScannerEl = 0.0f;           // read back, degrees
    float PowerBoardTemp = 20.0f;     // °C
    float LaserDiodeTemp = 0.0f;
    float LaserCrystalTemp = 0.0f;
    float LaserHeatSinkTemp = 20.0f;
    float LaserLHS = 0.0f;
    float DigitizerTemp = 20.0f;      // °C
    float DigitizerTemp2 = 0.0f;
    float OpticsTemp = 0.0f;          // °C
    float Supply5V = 5.0f;            // volts
    float Supply3V3 = 3.3f;           // volts
    float OpticsHumidity = 0.0f;      // percent
    float Pan = 0.0f;                 // degrees
    float Tilt = 0.0f;                // degrees
    float Pitch = 0.0f;               // degrees
    float Roll = 0.0f;                // degrees
    float ThirdAttitude = 0.0f;
    float CtdTemperature = 0.0f;      // °C
    float CtdSalinity = 0.0f;         // PSU
    float CtdPressure = 0.0f;         // dbar
    float PowerBoardTemp2 = 0.0f;     // °C
    float PowerBoardHumidity = 0.0f;  // percent
    uint8_t PanTiltModel = PANTILT_MODEL_NONE;  // PanTiltModelType
};
#pragma pack(pop)
static_assert(sizeof(StatusBlock) == 109);
static_assert(offsetof(StatusBlock, ScanProgress) == 14);
static_assert(offsetof(StatusBlock, ScannerAz) == 16);
static_assert(offsetof(StatusBlock, DigitizerTemp) == 44);
static_assert(offsetof(StatusBlock, Supply5V) == 56);
static_assert(offsetof(StatusBlock, Pan) == 68);
static_assert(offsetof(StatusBlock, CtdTemperature) == 88);
static_assert(offsetof(StatusBlock, PowerBoardHumidity) == 104);
static_assert(offsetof(StatusBlock, PanTiltModel) == 108);
