#pragma once
// The scene a raw recording of the simulated sensor shows: every waveform of every line record
// through the waveform processor, calibrated as the simulated digitizer's timing implies
// (T1 = the laser's window time less the trigger delay, FF = 1), giving one range per waveform.
// Used by the scripted topside client and the end-to-end tests.
#include "processing/ConfigBlocks.h"
#include "processing/RawFormat.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct WaveformRange {
    uint32_t record = 0;
    uint32_t waveform = 0;
    float lineAngle = 0.0f;    // the record's line angle (elevation read-back, volts)
    float pointValue = 0.0f;   // the per-point read-back of the waveform's point when W = n
    bool found = false;        // a return above the noise
    float range = 0.0f;        // metres
};

struct RecordingRanges {
    RawFileHeader header{};
    uint64_t records = 0;
    bool hasTrailer = false;
    RawTrailer trailer{};
    std::vector<WaveformRange> waveforms;

    std::vector<float> FoundRanges() const;
};

// T1 in nanoseconds that makes the processor's range the simulated scene's range.
double SimulatedZeroRangeNs(const DigitizerCFG& digitizer);

// False (reason in *error) when the file or the pulse template cannot be read.
bool ProcessRecordingRanges(const std::filesystem::path& raw, const std::filesystem::path& mfPulse,
                            RecordingRanges& out, std::string* error = nullptr);

// The value below which the given share (0..1) of the sorted values lie.
float Quantile(std::vector<float> values, double share);
