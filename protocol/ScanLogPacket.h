#pragma once
#include <string>
#include <string_view>

#include "processing/ConfigBlocks.h"
#include "protocol/Packet.h"
#include "utils/TimeTag.h"

#pragma pack(push, 1)
// What the GUI logs of a recording kept on the sensor disk.
struct ScanLogRecord {
    TimeTag Time;                 // of the recording
    EnvCFG Env;
    ScannerCFG Scanner;
    DigitizerCFG Digitizer;
    ProcessingCFG Processing;
    PanTiltCFG PanTiltPosition;   // measured when the recording started
    PitchRollBlock PitchRoll;
    char Path[256] = {};          // full path of the recording on the sensor, zero-terminated
};
#pragma pack(pop)
static_assert(sizeof(ScanLogRecord) == 674);
static_assert(offsetof(ScanLogRecord, Env) == 14);
static_assert(offsetof(ScanLogRecord, Scanner) == 240);
static_assert(offsetof(ScanLogRecord, Digitizer) == 267);
static_assert(offsetof(ScanLogRecord, Processing) == 306);
static_assert(offsetof(ScanLogRecord, PanTiltPosition) == 378);
static_assert(offsetof(ScanLogRecord, PitchRoll) == 394);
static_assert(offsetof(ScanLogRecord, Path) == 418);

// Controller to GUI (status/command link), when a recording is opened on the sensor disk.
class ScanLogPacket : public FixedPacket<PACKET_SCAN_LOG, 674> {
public:
    ScanLogPacket() = default;

    // The path is cut to 255 characters so it always ends in a zero.
    void SetScanLog(std::string_view path, const TimeTag& time, const ScannerCFG& scanner,
                    const DigitizerCFG& digitizer, const ProcessingCFG& processing, const EnvCFG& env,
                    const PanTiltCFG& panTiltPosition, const PitchRollBlock& pitchRoll);
    ScanLogRecord GetScanLog() const { return ReadAt<ScanLogRecord>(0); }
    std::string GetPath() const;
};
