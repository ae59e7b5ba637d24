/*
 * Turns a raw recording into one range per waveform, using the digitizer and processing settings
 * in the recording's own header. ProcessRecordingRanges opens the file, sets up the processor once
 * and then walks the records in order, filling a RecordingRanges. FoundRanges takes the usable
 * values from it, and Quantile can sum these up in one number.
 */
#include "tests/support/RecordingRanges.h"

#include "devices/SimDigitizer.h"
#include "processing/RawFileReader.h"
#include "processing/RawLineRecord.h"
#include "processing/WaveformProcessor.h"

#include <algorithm>
#include <cmath>
#include <span>

std::vector<float> RecordingRanges::FoundRanges() const
{
    std::vector<float> ranges;
    for (const WaveformRange& w : waveforms)
        if (w.found)
            ranges.push_back(w.range);
    return ranges;
}

double SimulatedZeroRangeNs(const DigitizerCFG& digitizer)
{
    // Sample times count from the trigger delay, so a delay of 10 ns makes the zero-range time 10
    // ns smaller.
    return devices::SimDigitizerOptions{}.laserFireNs - static_cast<double>(digitizer.TriggerDelayNs);
}

bool ProcessRecordingRanges(const std::filesystem::path& raw, const std::filesystem::path& mfPulse,
                            RecordingRanges& out, std::string* error)
{
    auto fail = [&](const std::string& reason) {
        if (error)
            *error = reason;
        return false;
    };
    // Results of an earlier call are dropped first. After a failure at a later record, the
    // waveforms before it stay in `out`.
    out = RecordingRanges{};
    RawFileReader reader;
    if (!reader.Open(raw))
        return fail(raw.string() + ": " + reader.Error());
    if (!std::filesystem::exists(mfPulse))
        return fail("no pulse template at " + mfPulse.string());
    out.header = reader.Header();
    out.records = reader.RecordCount();
    out.hasTrailer = reader.HasTrailer();
    if (out.hasTrailer)
        out.trailer = reader.Trailer();

    const RawLineLayout layout = reader.Layout();
    WaveformProcessor processor;
    if (!processor.LoadMFPulse(mfPulse.string()))
        return fail("cannot read " + mfPulse.string());
    DigitizerCFG digitizer = out.header.Digitizer;
    // The processor must expect the length of the sample spans cut below, so the file's layout
    // decides it, not the header's setting.
    digitizer.NumSamples = static_cast<uint16_t>(layout.Samples);
    CalibrationCFG calibration = out.header.Calibration;
    calibration.T1 = static_cast<float>(SimulatedZeroRangeNs(digitizer));
    calibration.FF = 1.0f;
    processor.SetCFG(digitizer, out.header.Processing, calibration);

    RawLineRecord record;
    for (uint64_t r = 0; r < out.records; ++r) {
        if (!reader.ReadRecord(r, record))
            return fail("record " + std::to_string(r) + " cannot be read: " + reader.Error());
        for (uint32_t k = 0; k < layout.Waveforms; ++k) {
            WaveformRange w;
            w.record = static_cast<uint32_t>(r);
            w.waveform = k;
            w.lineAngle = record.LineAngle;
            // Index k fits the per-point values only when there is one waveform per point;
            // otherwise pointValue stays 0.
            if (record.PerPoint.size() == layout.Waveforms)
                w.pointValue = record.PerPoint[k];
            // The waveforms of a record lie end to end: with 600 samples each, waveform 2 starts
            // at sample 1200.
            const std::span<const int16_t> samples(record.Samples.data() + static_cast<std::size_t>(k) * layout.Samples,
                                                   layout.Samples);
            double position = 0.0;
            uint16_t amplitude = 0;
            uint8_t saturated = 0, found = 0;
            if (processor.ProcessPulse(samples, position, amplitude, saturated, found) && found) {
                // The record's time offset must be in the position before it is converted to a
                // range.
                processor.AddTimeOffset(position, record.Positions[k]);
                processor.PeakToRange(position, w.range);
                // A range that is not finite counts as not found, which keeps NaN out of
                // FoundRanges and so out of the ordering in Quantile.
                w.found = std::isfinite(w.range);
            }
            // Waveforms without a return are stored too, so the list keeps one entry per waveform
            // in record order.
            out.waveforms.push_back(w);
        }
    }
    return true;
}

float Quantile(std::vector<float> values, double share)
{
    if (values.empty())
        return 0.0f;
    share = std::clamp(share, 0.0, 1.0);
    // Rounds to the nearest rank: for five values, a share of 0.5 gives 2.5, cut to index 2, the
    // median.
    const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    // Only the element at `index` has to be in its sorted place. The vector is the function's own
    // copy, so the caller's order stays.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}
