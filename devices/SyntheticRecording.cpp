/*
 * Drives a simulated digitizer through a scan pattern and stores each acquisition as one record of
 * a raw file. Write checks the options, configures the digitizer and opens the file with a header
 * made from the same options. Then, for each part of each line, it sets the steering, acquires,
 * reads the samples and fills a record. The digitizer and Write share one ScanSteering, which
 * Write resets before each acquisition. An observer gets a line's shots once its records are
 * written, and the trailer comes last.
 */
#include "devices/SyntheticRecording.h"

#include "devices/DigitizerDriver.h"
#include "devices/SimWorld.h"
#include "processing/RawFileWriter.h"
#include "processing/RawLineRecord.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace devices {

namespace {

constexpr const char* kResource = "PCI::INSTR0";

// Both ends are included, so the step is the span over count - 1: -14 to 14 in 100 points gives
// about 0.283 degrees. A count of 0 or 1 gives start and avoids a division by zero. An i past
// count - 1 is not clamped and runs beyond stop.
double Step(double start, double stop, uint32_t i, uint32_t count) {
    return count > 1 ? start + (stop - start) * static_cast<double>(i) / static_cast<double>(count - 1) : start;
}

// Where the shots of one acquisition leave: a raster line (one shot a point, left to right),
// one stop-and-stare point (W shots at one angle) or one bowtie line (4n shots: the azimuth
// sweeps across and back twice while the elevation swings about the line's, a figure of eight).
class ScanSteering final : public BeamSteering {
public:
    explicit ScanSteering(const SyntheticRecordingOptions& o) : o_(o) {}
    // Must come before each acquisition: without the reset the raster's shot index would run on
    // past the last point and beyond azStopDeg.
    void StartAcquisition(uint32_t line, uint32_t stare) {
        line_ = line;
        stare_ = stare;
        shot_ = 0;
    }
    // Reads the angles before counting the shot, so the first shot after StartAcquisition is shot
    // 0, at the start of the sweep.
    MirrorAngles ClockEdge() override {
        MirrorAngles a = CurrentAngles();
        ++shot_;
        return a;
    }
    MirrorAngles CurrentAngles() const override {
        MirrorAngles a;
        const double lineEl = Step(o_.elStartDeg, o_.elStopDeg, line_, o_.lines);
        switch (o_.scanMode) {
            case SCAN_MODE_SINGLE_LINE:
                a.azimuthDeg = Step(o_.azStartDeg, o_.azStopDeg, stare_, o_.points);
                a.elevationDeg = lineEl;
                break;
            case SCAN_MODE_BOW_TIE: {
                const uint32_t half = 2u * o_.points;  // one sweep across and back
                const uint32_t k = shot_ % half;
                // Counts up, then down, with each turning point fired twice: for 100 points shots
                // 99 and 100 both give 99, and shots 199 and 200 both give 0.
                const uint32_t along = k < o_.points ? k : half - 1 - k;
                a.azimuthDeg = Step(o_.azStartDeg, o_.azStopDeg, along, o_.points);
                // One sine period spans the 4n shots: with 100 points shot 100 is 1 degree above
                // the line, shot 200 level with it and shot 300 1 degree below.
                const double phase = static_cast<double>(shot_) / (4.0 * o_.points);
                a.elevationDeg = lineEl + kBowtieSwingDeg * std::sin(2.0 * std::numbers::pi * phase);
                break;
            }
            // Any other mode is steered as a raster, and Write counts its shots the same way.
            default:
                a.azimuthDeg = Step(o_.azStartDeg, o_.azStopDeg, shot_, o_.points);
                a.elevationDeg = lineEl;
                break;
        }
        return a;
    }

private:
    static constexpr double kBowtieSwingDeg = 1.0;
    const SyntheticRecordingOptions& o_;
    uint32_t line_ = 0;
    uint32_t stare_ = 0;
    uint32_t shot_ = 0;
};

bool Fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

}  // namespace

// The world is held by reference and must outlive this object; the options are copied.
SyntheticRecording::SyntheticRecording(const SimWorld& world, SyntheticRecordingOptions options)
    : world_(world), options_(options) {}

// Takes laserFireNs from default options, which fits only while Write leaves that field of its own
// digitizer options alone. Each extra nanosecond of trigger delay takes one off the result.
double SyntheticRecording::ZeroRangeTimeNs() const {
    return SimDigitizerOptions{}.laserFireNs - options_.triggerDelayNs;
}

RawFileHeader SyntheticRecording::Header() const {
    RawFileHeader h{};
    h.MajorVersion = RawFileHeader::kMajorVersion;
    h.MinorVersion = RawFileHeader::kMinorVersion;
    h.Time.SetNow();
    h.Scanner.PointsPerLine = options_.points;
    h.Scanner.RecordMultiplier = 1;
    h.Scanner.Lines = options_.lines;
    h.Scanner.AzStart = static_cast<float>(options_.azStartDeg);
    h.Scanner.AzStop = static_cast<float>(options_.azStopDeg);
    h.Scanner.ElStart = static_cast<float>(options_.elStartDeg);
    h.Scanner.ElStop = static_cast<float>(options_.elStopDeg);
    h.Scanner.ScanMode = options_.scanMode;
    h.Digitizer.NumSamples = options_.samples;
    // A stare point holds W waveforms; a raster line one a point; a bowtie line 4n whatever
    // this field says.
    h.Digitizer.NumWaveforms = options_.scanMode == SCAN_MODE_SINGLE_LINE ? options_.stareWaveforms : options_.points;
    h.Digitizer.Ch1FullScale = static_cast<float>(options_.fullScaleVolts);
    h.Digitizer.TriggerDelayNs = static_cast<float>(options_.triggerDelayNs);
    h.Digitizer.ExtTrigger = 1;
    h.Digitizer.Temperature = options_.startTemperature;
    h.Digitizer.GainCode = 12;
    h.Processing.RefractiveIndex = world_.WaterIndex();
    h.Processing.InterpolationFactor = 4.0;
    h.Processing.CtdTemperature = 10.0;
    h.Processing.CtdSalinity = 35.0;
    h.Processing.ProcessingStart = options_.processingStart;
    h.Processing.ProcessingEnd = options_.processingEnd;
    SetCfgText(h.Env.JobName, "SYNTHETIC");
    SetCfgText(h.Env.SubFolder, "RUN1");
    SetCfgText(h.Env.ScanNote, "synthetic recording of the simulated tank");
    h.Calibration.T1 = static_cast<float>(ZeroRangeTimeNs());
    h.Calibration.FF = 1.0f;
    h.Calibration.AZ_AI_NEG_V_TO_DEG = options_.voltsToDegrees;
    h.Calibration.AZ_AI_POS_V_TO_DEG = options_.voltsToDegrees;
    h.Calibration.EL_AI_NEG_V_TO_DEG = options_.voltsToDegrees;
    h.Calibration.EL_AI_POS_V_TO_DEG = options_.voltsToDegrees;
    return h;
}

bool SyntheticRecording::Write(const std::filesystem::path& file, std::string* error, const LineObserver& onLine) {
    const uint32_t points = options_.points;
    const uint32_t samples = options_.samples;
    const bool stare = options_.scanMode == SCAN_MODE_SINGLE_LINE;
    const bool bowtie = options_.scanMode == SCAN_MODE_BOW_TIE;
    // Checked before the file is opened, so a refusal here leaves the target untouched. Zero lines
    // are not refused: the loop is skipped and only header and trailer are written.
    if (points == 0 || samples == 0) return Fail(error, "a recording needs points and samples per line");
    if (stare && options_.stareWaveforms == 0) return Fail(error, "a stop-and-stare recording needs waveforms per point");
    if (!(options_.voltsToDegrees != 0.0f)) return Fail(error, "read-back scale 0");
    // Shots of one acquisition (one line record) and acquisitions of one line.
    const uint32_t shotsPerRecord = stare ? options_.stareWaveforms : bowtie ? 4u * points : points;
    const uint32_t recordsPerLine = stare ? points : 1u;

    SimDigitizerOptions digitizerOptions;
    digitizerOptions.seed = options_.seed;
    digitizerOptions.receiverGain = options_.receiverGain;
    SimDigitizer digitizer(digitizerOptions);
    ScanSteering steering(options_);
    digitizer.AttachWorld(&world_);
    digitizer.AttachSteering(&steering);
    uint32_t card = 0;
    auto ok = [](int32_t status) { return status == kDigitizerSuccess || status == kDigitizerWarning; };
    // InitWithOptions comes first because it fills in card, which the other calls take; the first
    // refusal skips the rest. The delay goes from nanoseconds to seconds, 2.0 to 2e-9.
    if (!ok(digitizer.InitWithOptions(kResource, false, false, "", &card)) ||
        !ok(digitizer.ConfigureHorizontal(card, kDigitizerSampleInterval, options_.triggerDelayNs * 1e-9)) ||
        !ok(digitizer.ConfigureVertical(card, 1, options_.fullScaleVolts, 0.0, 3, 0)) ||
        !ok(digitizer.ConfigureMemory(card, static_cast<int32_t>(samples), static_cast<int32_t>(shotsPerRecord)))) {
        return Fail(error, "the simulated digitizer refused the configuration");
    }

    // Kept as a snapshot because each Header call takes a new time.
    written_ = Header();
    const RawFileHeader& header = written_;
    RawFileWriter writer;
    if (!writer.Open(file, header)) return Fail(error, "cannot create " + file.string());
    const RawLineLayout& layout = writer.Layout();
    // The loop below indexes the record's arrays by shot, so a layout with fewer waveforms would
    // be overrun.
    if (layout.Waveforms != shotsPerRecord) return Fail(error, "the record layout does not match the scan mode");

    RawLineRecord record;
    record.Resize(layout);
    std::vector<int16_t> card16(static_cast<std::size_t>(shotsPerRecord) * samples);
    std::vector<SegmentDescriptor> descriptors(shotsPerRecord);
    // One buffer for a whole line, overwritten by the next; an observer that wants to keep shots
    // must copy them.
    std::vector<SyntheticShot> shots(static_cast<std::size_t>(shotsPerRecord) * recordsPerLine);
    ReadParameters read;
    read.segmentCount = static_cast<int32_t>(shotsPerRecord);
    read.samplesPerSegment = static_cast<int32_t>(samples);
    // An offset equal to the segment length puts the waveforms back to back, so waveform w starts
    // at w * samples.
    read.segmentOffset = static_cast<int32_t>(samples);
    // A size in bytes, capped because large shot and sample counts can pass what an int32_t holds.
    read.dataArraySize = static_cast<int32_t>(std::min<std::size_t>(card16.size() * sizeof(int16_t), INT32_MAX));
    read.descriptorArraySize = static_cast<int32_t>(descriptors.size() * sizeof(SegmentDescriptor));
    const double scale = options_.voltsToDegrees;

    for (uint32_t line = 0; line < options_.lines; ++line) {
        for (uint32_t part = 0; part < recordsPerLine; ++part) {
            steering.StartAcquisition(line, part);
            if (!ok(digitizer.Acquire(card)) || !ok(digitizer.WaitForEndOfAcquisition(card, 1000)) ||
                !ok(digitizer.ReadData(card, 1, read, card16, nullptr, descriptors))) {
                return Fail(error, "the simulated digitizer failed on line " + std::to_string(line));
            }
            const std::vector<SimShot> fired = digitizer.LastShots();
            digitizer.ClearCalls();  // the call log would grow with every line of a long recording
            record.Time.SetNow();
            // Read after the shots, yet still right for a raster's elevation and a stare point's
            // two angles, which do not depend on the shot count.
            const MirrorAngles at = steering.CurrentAngles();
            record.LineAngle = static_cast<float>(at.elevationDeg / scale);
            if (stare && !record.PerPoint.empty()) record.PerPoint[0] = static_cast<float>(at.azimuthDeg / scale);
            for (uint32_t w = 0; w < shotsPerRecord; ++w) {
                const SimShot& shot = fired[w];
                if (!stare && w < record.PerPoint.size())
                    record.PerPoint[w] = static_cast<float>(shot.angles.azimuthDeg / scale);
                if (bowtie) {
                    record.ReadBack1[w] = static_cast<float>(shot.angles.elevationDeg / scale);
                    record.ReadBack2[w] = static_cast<float>(shot.angles.azimuthDeg / scale);
                }
                record.Positions[w] = descriptors[w].horizontalPosition;
                record.TimeStamps[w] = RawTimeStampFromPicoseconds(descriptors[w].timeStampHigh, descriptors[w].timeStampLow);
                // Runs on through the stare points of a line: with 8 shots a point, shot 2 of
                // point 3 is number 26.
                const uint32_t index = part * shotsPerRecord + w;
                shots[index] = SyntheticShot{line, index, shot.angles, shot.hit, shot.range, shot.returnVolts};
            }
            std::transform(card16.begin(), card16.end(), record.Samples.begin(),
                           [](int16_t v) { return RawSampleFromDigitizer(v); });
            if (!writer.WriteRecord(record)) return Fail(error, "writing line " + std::to_string(line) + " failed");
        }
        // The line is already written when the observer refuses, so the closed file keeps it
        // although Write returns false.
        if (onLine && !onLine(line, shots)) {
            writer.Close();
            return Fail(error, "stopped after line " + std::to_string(line));
        }
    }
    RawTrailer trailer;
    trailer.StartTemperature = options_.startTemperature;
    trailer.EndTemperature = options_.endTemperature;
    if (!writer.WriteTrailer(trailer) || !writer.Close()) return Fail(error, "finishing " + file.string() + " failed");
    return true;
}

}  // namespace devices
