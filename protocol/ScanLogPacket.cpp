/*
 * Writes the log of a recording into the payload as one record and reads its path back.
 */
#include "protocol/ScanLogPacket.h"

void ScanLogPacket::SetScanLog(std::string_view path, const TimeTag& time, const ScannerCFG& scanner,
                               const DigitizerCFG& digitizer, const ProcessingCFG& processing, const EnvCFG& env,
                               const PanTiltCFG& panTiltPosition, const PitchRollBlock& pitchRoll) {
    // A fresh record starts with a zeroed Path, so nothing of an earlier, longer path survives the
    // write.
    ScanLogRecord log;
    log.Time = time;
    log.Env = env;
    log.Scanner = scanner;
    log.Digitizer = digitizer;
    log.Processing = processing;
    log.PanTiltPosition = panTiltPosition;
    log.PitchRoll = pitchRoll;
    SetCfgText(log.Path, path);
    WriteAt(0, log);
}

std::string ScanLogPacket::GetPath() const {
    const ScanLogRecord log = GetScanLog();
    return CfgText(log.Path);
}
