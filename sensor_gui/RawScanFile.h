#pragma once
// The topside's reader of a raw recording's header: the blocks of a version-3 header, read
// through the one raw-recording reader the processing side uses (processing/RawFileReader), so
// every size the header announces is checked against the file the same way.
//
// ReadHeader leaves the file open on success (the scan log closes it when it has what it
// needs). Failures are logged with the program's texts and returned.
#include "processing/RawFileReader.h"
#include "processing/RawFormat.h"

#include <filesystem>
#include <string>

class MessageSink;

class RawScanFile {
public:
    explicit RawScanFile(MessageSink* logger = nullptr) : logger_(logger) {}

    // Reads the header of the recording at `path`. A recording made without a valid CTD value
    // (CTD temperature below -99.0) reads with the refractive index of air, 1.0.
    bool ReadHeader(const std::filesystem::path& path);
    void Close() { reader_.Close(); }
    bool IsOpen() const { return reader_.IsOpen(); }
    // Why the last ReadHeader failed.
    const std::string& Error() const { return error_; }

    // The header as read (the refractive index already set to 1.0 where it applies).
    const RawFileHeader& Header() const { return header_; }
    const TimeTag& StartTime() const { return header_.Time; }
    const ScannerCFG& Scanner() const { return header_.Scanner; }
    const DigitizerCFG& Digitizer() const { return header_.Digitizer; }
    const ProcessingCFG& Processing() const { return header_.Processing; }
    const EnvCFG& Env() const { return header_.Env; }
    const CalibrationCFG& Calibration() const { return header_.Calibration; }
    const PanTiltCFG& PanTilt() const { return header_.PanTiltPosition; }
    const PitchRollBlock& PitchRoll() const { return header_.PitchRoll; }
    // Whole line records in the file (read while it is open).
    uint64_t RecordCount() const { return reader_.RecordCount(); }

private:
    bool Fail(std::string text);

    MessageSink* logger_;
    RawFileReader reader_;
    RawFileHeader header_;
    std::string error_;
};
