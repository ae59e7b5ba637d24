#pragma once
// Offsets into the 199-byte status block of a two-head lidar head (the data of the status
// answer). Byte-packed, little-endian; floats stand at odd offsets, so fields are copied in and
// out with memcpy. Fields not listed are not written.
#include <cstddef>
#include <cstdint>

namespace nxstatus {

inline constexpr size_t kBlockSize = 199;

inline constexpr size_t kGainCode = 0;             // uint8, 1..12
inline constexpr size_t kInitialised = 1;          // uint8, 1 after a good start-up
inline constexpr size_t kScanErrorCount = 2;       // uint32
inline constexpr size_t kTotalErrorCount = 6;      // uint32
inline constexpr size_t kFaultBits = 26;           // uint16, the emergency monitor's bits
inline constexpr size_t kControlConnection = 28;   // uint8, control and text links up
inline constexpr size_t kDataConnection = 29;      // uint8, data link up
inline constexpr size_t kPpsGood = 30;             // uint8
inline constexpr size_t kZdaGood = 31;             // uint8
inline constexpr size_t kCtdGood = 32;             // uint8
inline constexpr size_t kStatusRequestCount = 36;  // uint32, only in status answers
inline constexpr size_t kPowerBoardTemperature = 40;  // float, degrees C
inline constexpr size_t kPowerBoardHumidity = 44;     // float, percent
inline constexpr size_t kCtdTemperature = 56;         // float, degrees C
inline constexpr size_t kCtdSalinity = 60;            // float, psu
inline constexpr size_t kCtdPressure = 64;            // float, dbar
inline constexpr size_t kRefractiveIndex = 68;        // float
inline constexpr size_t kRawFreePercent = 88;         // float, free raw records, percent of all
inline constexpr size_t kRawFree = 92;                // uint32
inline constexpr size_t kRawFilling = 96;             // uint32, being filled
inline constexpr size_t kRawProcessing = 100;         // uint32, being processed
inline constexpr size_t kRawAcquired = 104;           // uint32, acquired, waiting for processing
inline constexpr size_t kRangeWaiting = 108;          // uint32, range records waiting to be sent
inline constexpr size_t kOpticsInitialised = 112;     // uint8
inline constexpr size_t kScanRate = 119;              // float, Hz
inline constexpr size_t kDigitizerTemperature = 147;  // float, degrees C
inline constexpr size_t kOpticsBoardTemperature = 174;  // uint8, degrees C
inline constexpr size_t kOpticsBoardHumidity = 175;     // uint8, percent
inline constexpr size_t kLaserState = 176;              // uint8, 1 on

// Fault bits: set while the value is at or above its limit.
enum FaultBit : uint16_t {
    kFaultOpticsTemperature = 0x01,
    kFaultOpticsHumidity = 0x02,
    kFaultPowerBoardTemperature = 0x04,
    kFaultPowerBoardTemperature2 = 0x08,  // never set: the second limit is not compared
    kFaultPowerBoardHumidity = 0x10,
    kFaultDigitizerTemperature = 0x20,
};

// Power board rails (scanner and power-board I/O) and the optics board with its laser.
inline constexpr size_t kPowerBoard5V = 48;             // float, volts
inline constexpr size_t kPowerBoard3V = 52;             // float, volts
inline constexpr size_t kOpticsFirmwareMajor = 113;     // uint8
inline constexpr size_t kOpticsFirmwareMinor = 114;     // uint8
inline constexpr size_t kLaserDiodeTemperature = 131;   // float, degrees C
inline constexpr size_t kLaserCrystalTemperature = 135; // float, degrees C
inline constexpr size_t kLaserHeatSinkTemperature = 139;    // float, degrees C
inline constexpr size_t kLaserHeatSinkHsTemperature = 143;  // float, degrees C
inline constexpr size_t kSolenoid1 = 167;               // uint8
inline constexpr size_t kSolenoid2 = 168;               // uint8
inline constexpr size_t kSolenoid3 = 169;               // uint8
inline constexpr size_t kScannerAzFault = 171;          // uint8
inline constexpr size_t kOpticsGain = 173;              // uint8, gain as set on the board
inline constexpr size_t kOpticsPowerBoardTemperature = 181;  // uint8, degrees C

}  // namespace nxstatus
