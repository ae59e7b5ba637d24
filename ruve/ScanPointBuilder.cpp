/*
 * Turns recordings into the points of one layer. A raw file is opened with OpenRaw, which sets up
 * header, window and processors, and then passes line by line through ProcessLine: read, workers,
 * StoreReturn, ApplySnrFilter, ComputeLinePoints. The KLR and LAS loaders skip those stages and
 * join the path at Append, which writes into the layer. The result and point buffers are scratch
 * space refilled for each line or block, so one thread must do the loading. SetLayer empties the
 * target layer and therefore comes before a load. The store's lock is held in separate blocks, and
 * the view is called after they end.
 */
#include "ruve/ScanPointBuilder.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "ruve/KlrFile.h"
#include "ruve/LasFile.h"

namespace ruve {

namespace {
constexpr std::size_t kLoadBlock = 4096;  // points read and appended per lock
}  // namespace

// Wipes the first `waveforms` entries, capped at the array size, so a larger count cannot write
// past the arrays. timeOffset is left alone because the line read fills it again.
void LineResults::Clear(uint32_t waveforms)
{
    const std::size_t n = waveforms < kMaxWaveforms ? waveforms : kMaxWaveforms;
    std::fill_n(range.begin(), n, 0.0f);
    std::fill_n(peakPosition.begin(), n, 0.0f);
    std::fill_n(valid.begin(), n, uint8_t{0});
    std::fill_n(amplitude.begin(), n, 0.0);
    std::fill_n(snr.begin(), n, 0.0);
    std::fill_n(saturated.begin(), n, uint8_t{0});
}

void ReportsSink::PostText(std::string_view text)
{
    // A held string takes precedence over the reports, and each text replaces the one before it.
    // With neither set, the text is dropped.
    if (held_)
        *held_ = std::string(text);
    else if (reports_)
        reports_->Message(std::string(text));
}

void ReportsSink::PostTextLevel(uint8_t level, std::string_view text)
{
    (void)level;
    PostText(text);
}

ScanPointBuilder::ScanPointBuilder(LayerStore& store, BuilderReports* reports, const std::filesystem::path& pulseFile)
    : store_(store),
      reports_(reports),
      sink_(reports),
      reader_(&sink_),
      processor_(nullptr, pulseFile),
      samples_(kMaxLineSamples),
      clutter_(reports)
{
    // Sized for the larger of a full line (2048) and a load block (4096), so filling the buffers
    // does not reallocate them.
    linePoints_.reserve(std::max<std::size_t>(kMaxWaveforms, kLoadBlock));
    lineRanges_.reserve(std::max<std::size_t>(kMaxWaveforms, kLoadBlock));
    ReadCapacity capacity;
    capacity.maxWaveforms = kMaxWaveforms;  // 4P in a bowtie line: at most 512 points
    capacity.maxPoints = kMaxWaveforms;
    capacity.maxSamplesPerLine = kMaxLineSamples;
    reader_.SetCapacity(capacity);
    for (auto& worker : workers_) {
        worker = std::make_unique<ProcessScanThread>(nullptr, pulseFile);
        if (!worker->Start())
            Report("ERROR starting a waveform processing worker");
    }
}

// samples_ is declared after workers_ and so is destroyed before them. Stopping the workers in the
// body ends their work while the buffer they are handed spans of still exists.
ScanPointBuilder::~ScanPointBuilder()
{
    for (auto& worker : workers_)
        worker->Stop();
}

void ScanPointBuilder::SetReports(BuilderReports* reports)
{
    // The sink and the clutter filter keep their own pointers, so all three change together. The
    // reader needs no update: it posts through sink_.
    reports_ = reports;
    sink_.SetReports(reports);
    clutter_.SetReports(reports);
}

void ScanPointBuilder::SetSettings(const LaserScanCfg& settings)
{
    settings_ = settings;
    SetLineCounts(settings_.WaveformCount, settings_.LineCount);
    window_.rangeExclusion = settings_.RangeExclusion != 0;
    window_.start = settings_.RangeStart;
    window_.end = settings_.RangeEnd;
    window_.snrMinimum = settings_.SnrMinimum;
    processor_.SetProcessingRange(window_.start, window_.end);
}

bool ScanPointBuilder::OpenRaw(const std::filesystem::path& path, const std::filesystem::path& name)
{
    if (!reader_.Open(path, name))
        return false;
    // Reached only after a successful open, so a refused file leaves the tally and running index
    // of the previous one in place.
    BeginFile();
    digest_.Begin(reader_.FileLength(), reader_.DataStart(), reader_.LinesInFile(), reader_.RecordSize());
    // Attached before the first line is read, so that the digest can take in the lines as they are
    // read.
    reader_.SetDigest(&digest_);
    RawFileHeader header{};
    const PlaybackHeader& h = reader_.Header();
    header.Scanner = h.Scanner;
    header.Digitizer = h.Digitizer;
    header.Processing = h.Processing;
    header.Env = h.Env;
    header.Calibration = h.Calibration;
    header.PanTiltPosition = h.PanTilt;
    header.PitchRoll = h.PitchRoll;
    {
        // The target layer's window and SNR limit decide which returns become points.
        std::lock_guard hold(store_.Lock());
        // The limits are copied once, at the open. FollowLayer later overwrites the layer's
        // RangeMin and RangeMax with the measured ranges, so reading them again for each line
        // would make the window follow the points already found.
        const ::LayerSettings& layer = store_.GetSettings(layer_).stored;
        header.Processing.ProcessingStart = layer.RangeMin;
        header.Processing.ProcessingEnd = layer.RangeMax;
        settings_.RangeStart = layer.RangeMin;
        settings_.RangeEnd = layer.RangeMax;
        settings_.SnrMinimum = layer.SnrLimit;
    }
    // SetHeader must come before the configuration calls below, which read the blocks from header_
    // and not from the local copy.
    SetHeader(header);
    SetSettings(settings_);
    processor_.SetCFG(header_.Digitizer, header_.Processing, header_.Calibration);
    // Given again after SetCFG, so that the window's range is the last one the processor receives.
    processor_.SetProcessingRange(window_.start, window_.end);
    // Raster lines are processed by the workers and bowtie lines by processor_, so both need the
    // same blocks.
    for (auto& worker : workers_)
        worker->SetConfig(settings_, header_.Digitizer, header_.Processing, header_.Calibration);
    reader_.ReadTrailer(temperatureA_, temperatureB_);
    return true;
}

bool ScanPointBuilder::TemplateLoaded() const
{
    for (const auto& worker : workers_)
        if (!worker->Processor().TemplateLoaded())
            return false;
    return processor_.TemplateLoaded();
}

bool ScanPointBuilder::ProcessLine(uint32_t line)
{
    // Clears by the configured count, not the record's. With 1000 configured and 800 in the
    // record, entries 800 to 999 would otherwise still hold the previous line's returns and become
    // points again.
    results_.Clear(waveforms_);
    float lineAngle = 0.0f;
    if (!ProcessLineWaveforms(line, lineAngle))
        return false;
    ++tally_.lines;
    tally_.waveforms += std::min(waveforms_, reader_.RecordWaveforms());
    ApplySnrFilter(waveforms_);
    return ComputeLinePoints(static_cast<uint16_t>(line), lineAngle, reader_.ScannerAngles());
}

bool ScanPointBuilder::ProcessLineWaveforms(uint32_t line, float& lineAngle)
{
    const uint32_t w = std::min(waveforms_, reader_.RecordWaveforms());
    const std::size_t s = reader_.SamplesPerWaveform();
    // The product is what limits a line: 2048 waveforms leave room for 1500 samples each (2048 *
    // 1500 = 3,072,000), while 1000 waveforms could have 3072.
    if (w > kMaxWaveforms || w * s > samples_.size())
        return false;  // refused at the open; a line read here would not fit
    // The reader's messages go into readFailure_ for this one read. The hold ends before the
    // result is looked at, so no later message is swallowed on either path.
    sink_.Hold(&readFailure_);
    const bool read = reader_.ReadLine(line, std::span(samples_).first(w * s), std::span(results_.timeOffset).first(w),
                                       std::span(values_).first(w), lineAngle);
    sink_.Hold(nullptr);
    if (!read) {
        // Gives a failed read a reason even when the reader posted none, since an empty
        // ReadFailure means that every line was read.
        if (readFailure_.empty())
            readFailure_ = "line " + std::to_string(line) + " cannot be read";
        return false;
    }
    // One result set per worker, written on this thread only (the worker hands its results over
    // when this thread sees it done); each worker gets the next waveform as soon as it is free.
    struct Out {
        float range = 0.0f, position = 0.0f;
        uint16_t amplitude = 0;
        uint8_t saturated = 0, found = 0;
    };
    std::array<Out, kWorkers> out;
    std::array<ProcessScanThread*, kWorkers> workers{};
    for (uint32_t t = 0; t < kWorkers; ++t)
        workers[t] = workers_[t].get();
    // The worker's slot is reset before the submit, so a waveform without a return cannot show the
    // previous one's values. Waveform k starts at sample k * s: with s = 1500, waveform 2 covers
    // samples 3000 to 4499.
    const auto give = [&](uint32_t k, std::size_t t) {
        out[t] = Out{};
        return workers[t]->Submit(std::span<const int16_t>(samples_).subspan(k * s, s), &out[t].range,
                                  &out[t].position, results_.timeOffset[k], temperatureA_, temperatureB_,
                                  &out[t].amplitude, &out[t].saturated, &out[t].found);
    };
    const auto take = [&](uint32_t k, std::size_t t) {
        const Out& r = out[t];
        // The ratio only of a return: nothing else is kept.
        StoreReturn(k, r.found != 0, r.range, r.position, r.found ? workers[t]->GetSNR() : 0.0, r.saturated,
                    static_cast<double>(r.amplitude));
    };
    ProcessOnWorkers(workers, w, give, take);
    return true;
}

// Takes all waveforms of the record, whatever waveforms_ says, and processes them one after
// another on the calling thread. The sink is not held here, so the reader's messages are reported
// directly.
bool ScanPointBuilder::ProcessBowtieLine(uint32_t line)
{
    const uint32_t w = reader_.RecordWaveforms();
    const std::size_t s = reader_.SamplesPerWaveform();
    // May precede the size check because Clear caps the count itself.
    results_.Clear(w);
    if (w > kMaxWaveforms || w * s > samples_.size())
        return false;
    TimeTag time{};
    if (!reader_.ReadBowtieLine(line, std::span(samples_).first(w * s), std::span(results_.timeOffset).first(w),
                                std::span(values_).first(w), time))
        return false;
    for (uint32_t k = 0; k < w; ++k) {
        const PulseResult r = processor_.ProcessPulseRangeAndPosition(std::span<const int16_t>(samples_).subspan(k * s, s),
                                                                      results_.timeOffset[k], temperatureA_, temperatureB_);
        // ComputeSNR takes no waveform, so it has to be asked before processor_ is given the next
        // pulse.
        StoreReturn(k, r.found != 0, r.range, r.position, r.found ? processor_.ComputeSNR() : 0.0, r.saturated,
                    static_cast<double>(r.amplitude));
    }
    ApplySnrFilter(w);
    // A bowtie line's returns have no ray through this scanner's geometry: no points.
    return true;
}

void ScanPointBuilder::Report(const std::string& text)
{
    if (reports_)
        reports_->Message(text);
}

void ScanPointBuilder::SetLayer(unsigned layer)
{
    layer_ = LayerStore::Clamp(layer);
    // Append refuses everything while full_ is set, so the flag must be lifted for the emptied
    // layer.
    full_ = false;
    std::lock_guard hold(store_.Lock());
    store_.ResetLayer(layer_);
}

void ScanPointBuilder::SetLineCounts(uint32_t waveforms, uint32_t lines)
{
    waveforms_ = waveforms;
    lines_ = lines;
}

void ScanPointBuilder::SetHeader(const RawFileHeader& header)
{
    header_ = header;
    // ray_ is derived from header_ and is what the tracing uses. Changing header_ without this
    // step would trace points with the previous recording's geometry.
    ray_ = ScannerRayInput::From(header_.Calibration, header_.Processing, header_.PanTiltPosition);
}

void ScanPointBuilder::BeginFile()
{
    runningIndex_ = 0;
    tally_ = BuildTally{};
    readFailure_.clear();
    // Lifts the flag without emptying the layer. If the layer is still at its limit, the next
    // point offered sets it again and the message is repeated.
    full_ = false;
    timer_.Start();
}

void ScanPointBuilder::StoreReturn(uint32_t k, bool found, float range, float peak, double snr, uint8_t saturated,
                                   double amplitude)
{
    if (k >= kMaxWaveforms || !found)
        return;
    // Comes before the window test so that a non-finite range is counted once, as a fault of the
    // offset or of the range, and not as outside the window.
    if (!std::isfinite(range)) {
        ++(std::isfinite(results_.timeOffset[k]) ? tally_.nanRange : tally_.nanTimeOffset);
        return;
    }
    ++tally_.returns;
    // With a window of 2 to 50, a range of 50 is kept and 50.5 is counted as outside.
    if (window_.rangeExclusion && !(window_.start <= range && range <= window_.end)) {
        ++tally_.outsideWindow;
        return;
    }
    results_.range[k] = range;
    results_.peakPosition[k] = peak;
    results_.snr[k] = snr;
    results_.saturated[k] = saturated;
    results_.amplitude[k] = amplitude;
    results_.valid[k] = 1;
    // The range and peak position stay readable in the results, but the cleared flag keeps the
    // waveform from becoming a point. It has been counted in returns and is added to none of the
    // loss counts.
    if (amplitude < 0.0) {
        results_.valid[k] = 0;
        results_.snr[k] = 0.0;
        results_.amplitude[k] = 0.0;
    }
}

void ScanPointBuilder::ApplySnrFilter(uint32_t waveforms)
{
    const uint32_t n = waveforms < kMaxWaveforms ? waveforms : kMaxWaveforms;
    for (uint32_t k = 0; k < n; ++k)
        if (static_cast<double>(window_.snrMinimum) > results_.snr[k]) {
            // Adds 1 only for a return still valid. With a minimum of 3, a return at 2.9 is
            // counted, while a waveform without a return, whose ratio is 0, adds nothing. A ratio
            // that is not a number fails the comparison and stays valid.
            tally_.belowSnr += results_.valid[k];
            results_.valid[k] = 0;
        }
}

bool ScanPointBuilder::ComputeLinePoints(uint16_t line, float lineAngle, std::span<const float> scannerAngles)
{
    linePoints_.clear();
    lineRanges_.clear();
    const std::size_t kept = std::min(std::size_t{waveforms_}, std::size_t{kMaxWaveforms});
    const std::size_t n = std::min(kept, scannerAngles.size());
    // Waveforms past the last scanner angle cannot be traced. With 1000 kept and 990 angles, the
    // valid returns among 990 to 999 are counted here and skipped below.
    for (std::size_t k = n; k < kept; ++k)
        tally_.unplaced += results_.valid[k];
    for (std::size_t k = 0; k < n; ++k) {
        if (!results_.valid[k])
            continue;
        const ScannerRayPoint ray = TraceScannerRay(ray_, lineAngle, scannerAngles[k], results_.range[k]);
        DisplayPoint p;
        p.x = ray.x;
        p.y = ray.y;
        p.z = ray.z;
        p.range = ray.range;
        p.amplitude = static_cast<float>(results_.amplitude[k]);
        p.snr = static_cast<float>(results_.snr[k]);
        p.elevation = ray.elevation;
        p.azimuth = ray.azimuth;
        p.saturated = results_.saturated[k];
        p.valid = 1;
        p.layer = static_cast<uint8_t>(layer_);
        // Provisional: Append numbers the points again as it stores them. If the index stands at
        // 100 and the third point is dropped, the fourth has 103 here but is stored as 102, which
        // leaves no gap.
        p.runningIndex = runningIndex_ + static_cast<uint32_t>(linePoints_.size());
        p.scanLine = line;
        p.peakPosition = results_.peakPosition[k];
        linePoints_.push_back(p);
        lineRanges_.push_back(results_.range[k]);  // the statistics take the measured range
    }
    const bool room = Append(linePoints_, lineRanges_);
    FollowLayer();
    // Recolouring and redrawing are limited to about once a second, rather than done for each
    // line.
    if (timer_.GetElapsedSeconds() > 1.0) {
        timer_.Start();
        BuildColorTables(layer_);
        if (reports_)
            reports_->LayersChanged();
    }
    return room;
}

// Both spans must be equally long, as entry i of one belongs to entry i of the other. Points
// stored before the layer fills up stay there.
bool ScanPointBuilder::Append(std::span<const DisplayPoint> points, std::span<const float> statisticsRanges)
{
    if (full_)
        return false;
    uint32_t held = 0;
    {
        std::lock_guard hold(store_.Lock());
        PtArray& layer = store_.Points(layer_);
        for (std::size_t i = 0; i < points.size(); ++i) {
            const DisplayPoint& p = points[i];
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z) || !std::isfinite(p.range) ||
                !std::isfinite(statisticsRanges[i])) {
                ++tally_.nonFinitePosition;
                continue;
            }
            // The last slot stays spare: a layer counts at most capacity - 1 points.
            if (layer.GetCount() + 1 >= layer.Capacity()) {
                // Set only when a further point finds no room: with a capacity of 2,250,000, the
                // layer takes its 2,249,999th point without complaint and the next one stops the
                // build.
                full_ = true;
                break;
            }
            DisplayPoint& slot = layer.NextSlot();
            slot = points[i];
            slot.runningIndex = runningIndex_++;
            // The statistics read the slot, so it has to be filled first, and Commit follows once
            // both are done.
            store_.AccumulatePoint(layer_, slot, statisticsRanges[i]);
            layer.Commit();
            ++tally_.points;
        }
        held = layer.GetCount();
    }
    // Sent after the lock is released, using the count copied under it. The layer number is shown
    // counting from 1.
    if (full_)
        Report("ERROR: layer full: layer " + std::to_string(layer_ + 1) + " holds " + std::to_string(held) +
               " points, the most it can; the rest of the file was not loaded");
    return !full_;
}

void ScanPointBuilder::FollowLayer()
{
    float x = 0.0f, y = 0.0f, z = 0.0f;
    bool any = false;
    {
        std::lock_guard hold(store_.Lock());
        LayerSettings& l = store_.GetSettings(layer_);
        // Every point the builder adds is valid, so the sums are over the layer's count.
        const uint32_t n = store_.GetPointCount(layer_);
        // An empty layer has no centroid: the test avoids a division by zero and leaves both the
        // layer's range and the view as they are.
        if (n > 0) {
            any = true;
            x = static_cast<float>(l.sumX / n);
            y = static_cast<float>(l.sumY / n);
            z = static_cast<float>(l.sumZ / n);
            l.stored.RangeMin = l.rangeMeasuredMin;
            l.stored.RangeMax = l.rangeMeasuredMax;
        }
    }
    if (any && reports_)
        reports_->LookAt(x, y, z);
}

bool ScanPointBuilder::LoadKlrPoints(KlrFile& klr)
{
    BeginFile();
    // A file without a raw header is traced with the header and geometry set before.
    if (const RawFileHeader* header = klr.RawHeader())
        SetHeader(*header);
    // These values only update window_. No record below is tested against them, so every record
    // read goes on to Append.
    window_.start = static_cast<float>(header_.Processing.ProcessingStart);
    window_.end = static_cast<float>(header_.Processing.ProcessingEnd);
    window_.snrMinimum = static_cast<float>(header_.Processing.Reserved8);
    const double scale = klr.IntensityScale();
    std::vector<KlrRecord> records(kLoadBlock);
    bool room = true;
    // Without a run flag the loop ends only at the end of the data or a full layer. A stop by the
    // flag takes effect between blocks and still returns true, since room was left.
    while (room && (!run_ || *run_)) {
        const std::size_t n = klr.Read(records);
        if (n == 0)
            break;
        linePoints_.clear();
        lineRanges_.clear();
        for (std::size_t i = 0; i < n; ++i) {
            const KlrRecord& r = records[i];
            // The file keeps the mirror angles themselves, in degrees: no read-back scale.
            const ScannerRayPoint ray = TraceMirrorRay(ray_, r.lineAngle, r.mirrorAz, r.range);
            DisplayPoint p;
            // Unpacking comes first: the traced values then replace the position and range, and
            // snr is copied from the unpacked amplitude.
            KlrFile::UnpackPoint(p, r, scale);
            p.x = ray.x;
            p.y = ray.y;
            p.z = ray.z;
            p.range = ray.range;
            p.snr = p.amplitude;
            p.elevation = ray.elevation;
            p.azimuth = ray.azimuth;
            p.valid = 1;
            p.layer = static_cast<uint8_t>(layer_);
            p.scanLine = r.line;
            linePoints_.push_back(p);
            // The statistics take the traced range here, whereas a raw line passes the measured
            // one.
            lineRanges_.push_back(ray.range);
        }
        room = Append(linePoints_, lineRanges_);
    }
    // Read returning 0 ends the loop whether the data ran out or failed, so the error text is what
    // tells them apart. Points already added remain.
    if (!klr.Error().empty())
        Report(klr.Error());
    FollowLayer();
    BuildColorTables(layer_);
    if (reports_)
        reports_->LayersChanged();
    return room;
}

bool ScanPointBuilder::LoadLasPoints(LasFile& las)
{
    BeginFile();
    std::vector<DisplayPoint> block(kLoadBlock);
    bool room = true;
    while (room && (!run_ || *run_)) {
        const std::size_t n = las.ReadPoints(block, static_cast<uint8_t>(layer_));
        if (n == 0)
            break;
        lineRanges_.clear();
        for (std::size_t i = 0; i < n; ++i) {
            DisplayPoint& p = block[i];
            // A point at (3, 4, 12) gets range 13. A coordinate that is not a number makes the
            // range so too, and Append leaves the point out.
            p.range = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
            p.valid = 1;
            lineRanges_.push_back(p.range);
        }
        // Only the first n entries belong to this read; after a short one, the rest of the block
        // still holds earlier points.
        room = Append(std::span(block).first(n), lineRanges_);
    }
    if (!las.Error().empty())
        Report(las.Error());
    FollowLayer();
    BuildColorTables(layer_);
    if (reports_)
        reports_->LayersChanged();
    return room;
}

bool ScanPointBuilder::FilterLayer(unsigned layer, double distance)
{
    // The lock is held for the whole filter run, so the view waits until it ends. The filter
    // relies on lines_, which must therefore still match the layer being filtered.
    std::lock_guard hold(store_.Lock());
    return clutter_.Run(store_.Points(layer).Points(), lines_, distance);
}

// Only rebuilds the colours. The loaders call LayersChanged themselves afterwards, once the lock
// is released.
void ScanPointBuilder::BuildColorTables(unsigned layer)
{
    std::lock_guard hold(store_.Lock());
    colouring_.BuildColorTables(store_, layer);
}

void ScanPointBuilder::UpdateLayerVisibility(unsigned layer)
{
    std::lock_guard hold(store_.Lock());
    colouring_.UpdateLayerVisibility(store_, layer);
}

}  // namespace ruve
