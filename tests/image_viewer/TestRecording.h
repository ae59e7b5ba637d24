#pragma once
// Small raw recordings with chosen samples for the image viewer's tests: every pulse of a line
// has the same waveform, a peak of `peak` counts at sample `peakAt` that stands `contrast`
// counts above the samples ten before and ten after it (none in the flat lines); T1 = 0, FF = 1,
// mirror scales 1 unless chosen.
#include <cstdint>
#include <filesystem>
#include <limits>

#include "processing/RawFileWriter.h"
#include "processing/RawFormat.h"
#include "processing/RawLineRecord.h"

namespace lumetta::test {

struct RecordingSpec {
    uint16_t points = 8;
    uint16_t lines = 10;
    uint16_t samples = 400;
    uint8_t scanMode = 0;
    uint16_t major = 3;
    int16_t peak = 500;
    int contrast = 100;
    int peakAt = 200;
    float azStart = 10.0f;
    float azStop = -10.0f;
    float elStart = -10.0f;
    float elStop = 10.0f;
    uint8_t laserPower = 5;
    double refractiveIndex = 1.33;
    double ctdTemperature = 0.0;  // below -99: made without CTD values, processed in air
    float t1 = 0.0f;
    float ff = 1.0f;
    double timeOffset = 0.0;   // of every pulse
    int64_t finitePulses = -1;  // >= 0: only this many first pulses (in line order) have the
                                // time offset 0, the others timeOffset
    uint16_t flatLines = 0;     // the last lines hold flat waveforms: no return in any of them
    int peakRise = 0;           // pulse i of a line peaks peakRise x (i % 4) counts above `peak`
    bool nanLineAngles = false;  // every line's angle NaN
    // Read-back to degrees, for negative and for positive read-backs.
    float azNegScale = 1.0f;
    float azPosScale = 1.0f;
    float elNegScale = 1.0f;
    float elPosScale = 1.0f;
};

inline RawFileHeader MakeHeader(const RecordingSpec& spec)
{
    RawFileHeader h;
    h.MajorVersion = spec.major;
    h.Scanner.PointsPerLine = spec.points;
    h.Scanner.Lines = spec.lines;
    h.Scanner.AzStart = spec.azStart;
    h.Scanner.AzStop = spec.azStop;
    h.Scanner.ElStart = spec.elStart;
    h.Scanner.ElStop = spec.elStop;
    h.Scanner.ScanMode = spec.scanMode;
    h.Digitizer.NumSamples = spec.samples;
    h.Digitizer.NumWaveforms = spec.points;
    h.Digitizer.GainCode = spec.laserPower;
    h.Processing.RefractiveIndex = spec.refractiveIndex;
    h.Processing.CtdTemperature = spec.ctdTemperature;
    h.Processing.InterpolationFactor = 4.0;
    h.Calibration.T1 = spec.t1;
    h.Calibration.FF = spec.ff;
    h.Calibration.AZ_AI_NEG_V_TO_DEG = spec.azNegScale;
    h.Calibration.AZ_AI_POS_V_TO_DEG = spec.azPosScale;
    h.Calibration.EL_AI_NEG_V_TO_DEG = spec.elNegScale;
    h.Calibration.EL_AI_POS_V_TO_DEG = spec.elPosScale;
    return h;
}

inline bool WriteRecording(const std::filesystem::path& path, const RecordingSpec& spec)
{
    const RawFileHeader header = MakeHeader(spec);
    RawFileWriter writer;
    if (!writer.Open(path, header))
        return false;
    const RawLineLayout layout = RawLineLayout::FromHeader(header);
    RawLineRecord record;
    record.Resize(layout);
    const int base = spec.peak - spec.contrast;
    for (uint16_t line = 0; line < spec.lines; ++line) {
        record.LineAngle = spec.lines > 1 ? spec.elStart + (spec.elStop - spec.elStart) * line / (spec.lines - 1)
                                          : spec.elStart;
        // The record's own sizes: other scan modes lay a line out differently.
        for (std::size_t i = 0; i < record.PerPoint.size(); ++i) {
            // The scanner's azimuth sign: the picture shows it negated.
            record.PerPoint[i] = spec.points > 1 ? spec.azStart + (spec.azStop - spec.azStart) * static_cast<float>(i) /
                                                                      static_cast<float>(spec.points - 1)
                                                 : spec.azStart;
        }
        if (spec.nanLineAngles)
            record.LineAngle = std::numeric_limits<float>::quiet_NaN();
        for (std::size_t i = 0; i < record.Positions.size(); ++i) {
            const int64_t pulse = int64_t{line} * static_cast<int64_t>(record.Positions.size()) + static_cast<int64_t>(i);
            record.Positions[i] = spec.finitePulses >= 0 && pulse < spec.finitePulses ? 0.0 : spec.timeOffset;
            record.TimeStamps[i] = static_cast<uint32_t>(i);
        }
        const bool flat = line + spec.flatLines >= spec.lines;
        for (std::size_t k = 0; k < record.Samples.size(); ++k) {
            const int at = static_cast<int>(k % spec.samples);
            const int d = at > spec.peakAt ? at - spec.peakAt : spec.peakAt - at;
            const int peak = spec.peak + spec.peakRise * static_cast<int>((k / spec.samples) % 4);
            record.Samples[k] = static_cast<int16_t>(d < 10 && !flat ? peak - d : base);
        }
        if (!writer.WriteRecord(record))
            return false;
    }
    RawTrailer trailer;
    return writer.WriteTrailer(trailer) && writer.Close();
}

}  // namespace lumetta::test
