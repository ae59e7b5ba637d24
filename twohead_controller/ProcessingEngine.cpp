/*
 * Turns scan lines of digitized waveforms into ranges, amplitudes and pulse widths on a thread of
 * its own. Start allocates the buffers and launches Loop; until Configure has succeeded, a line
 * yields no returns. Submit stores a pair of records and releases a semaphore, Loop wakes, and
 * ProcessLine runs ProcessWaveform on one line of sight after another before handing both records
 * back to the pool. The correlation buffers, candidate table and slots are reused between
 * waveforms, so only one thread may process at a time.
 */
#include "twohead_controller/ProcessingEngine.h"

#include "protocol/NXStatusBlock.h"
#include "twohead_controller/HeadStatus.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

constexpr size_t kTimeTagOffset = 4;  // in raw and range records alike

// Water calibration pairs of the parameter record, by gain code: codes 1 to 7 use G300's.
int WaterGainRow(uint8_t code)
{
    // Rows run from the highest gain down: codes 8 to 12 map to 12 - code, so code 9 gives row 3.
    // The -1 makes Configure refuse the scan.
    switch (code) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: return 5;  // G300
    case 8: return 4;   // G400
    case 9: return 3;   // G1000
    case 10: return 2;  // G2000
    case 11: return 1;  // G3000
    case 12: return 0;  // G4000
    default: return -1;
    }
}

}  // namespace

ProcessingEngine::ProcessingEngine(int number, MessageSink* logger, RecordPool* pool, HeadStatus* status)
    : number_(number), logger_(logger), pool_(pool), status_(status)
{
    jobSignal_.Wait(0);  // taken once: the manager's Release hands over a job
}

ProcessingEngine::~ProcessingEngine()
{
    Stop();
}

// Sizes everything for the longest record, so a later Configure can change the sample count
// without resizing these buffers.
bool ProcessingEngine::Allocate(const Pulse& pulse)
{
    const bool ok = interpolated_.Allocate(kBufferLength) && correlation_.Allocate(kBufferLength) &&
                    template_.Allocate(kBufferLength) && raw_.Allocate(kBufferLength);
    if (!ok) {
        Log(logger_, 2, "ERROR Allocating processing buffers");
        return false;
    }
    riseBits_.assign(dsp::StepWords(kBufferLength), 0);
    fallBits_.assign(dsp::StepWords(kBufferLength), 0);
    slots_.assign(CandidateTable::kSize, ReturnSlot{});
    for (size_t i = 0; i < kPulseLength; ++i)
        template_[i] = static_cast<float>(pulse[i]) * 1000.0f;
    return true;
}

bool ProcessingEngine::Start(const Pulse& pulse)
{
    if (!Allocate(pulse))
        return false;
    running_ = true;
    if (!thread_.Start(&ProcessingEngine::Entry, this)) {
        running_ = false;
        return false;
    }
    return true;
}

void ProcessingEngine::Stop()
{
    abort_ = true;
    thread_.RequestStop();
    thread_.Join();
    running_ = false;
}

bool ProcessingEngine::Configure(const EngineSettings& settings)
{
    const size_t length = size_t{settings.samples} * 4;
    // Each raw sample becomes four interpolated ones, so buffers of 10000 floats hold at most 2500
    // samples. An empty template means Allocate has not succeeded and there is no pulse to
    // correlate with. A refusal here leaves the previous settings in place.
    if (settings.samples < 2 || length > kBufferLength || settings.points < 1 ||
        settings.points > CandidateTable::kSize || template_.empty())
        return false;
    settings_ = settings;
    if (correlator_.Length() != length &&
        !correlator_.Prepare(std::span<const float>(template_.data(), kPulseLength), length))
        return false;
    return true;
}

// Collects the settings in a local copy, so an invalid gain leaves settings_ untouched. Air keeps
// c0 to c2 at zero, which makes the temperature offset in ProcessWaveform vanish.
bool ProcessingEngine::Configure(const GuiConfig& config, const HeadParameters& params, float index, bool report)
{
    EngineSettings s;
    s.samples = config.Samples();
    s.points = config.Points();
    const int32_t searchStart = params.mfStartProc;
    s.searchStart = searchStart > 0 ? static_cast<uint32_t>(searchStart) : 0;
    s.t0Position = params.mfT0Position;
    s.t0MinHeight = params.t0MinHeightCnts;
    s.temperature = config.DigitizerTemperature();
    s.index = index;
    s.minRange = config.MinRange();
    s.maxRange = config.MaxRange();
    if (config.Medium() == GuiConfig::kMediumAir) {
        s.ff = params.ffAir;
        s.t1 = params.t1Air;
    } else {
        if (params.performTemperatureCompensation) {
            s.c0 = params.tempCompPoly0;
            s.c1 = params.tempCompPoly1;
            s.c2 = params.tempCompPoly2;
        } else if (report) {
            Log(logger_, 1, "Warning: Temperature Compensation is Disabled");
        }
        if (report)
            Log(logger_, 0, "Configured for WATER Processing");
        const int row = WaterGainRow(config.Gain());
        if (row < 0) {
            Log(logger_, 2, "Processing Engine, Invalid Gain.");
            return false;
        }
        // The pairs sit at unaligned offsets of the packed record: copied, never indexed.
        float pair[2];
        // Each row is two floats, t1 then ff, so row 4 starts 32 bytes into waterGain.
        std::memcpy(pair, reinterpret_cast<const uint8_t*>(&params) + offsetof(HeadParameters, waterGain) +
                              sizeof(pair) * static_cast<size_t>(row),
                    sizeof(pair));
        s.t1 = pair[0];
        s.ff = pair[1];
    }
    if (status_)
        status_->Write<uint32_t>(nxstatus::kScanErrorCount, 0);
    if (!Configure(s)) {
        Log(logger_, 2, "Processing Engine, record length %u does not fit the processing buffers.", s.samples);
        return false;
    }
    return true;
}

bool ProcessingEngine::ProcessWaveform(std::span<const int16_t> waveform, std::span<ReturnSlot> slots)
{
    const uint32_t points = std::min<uint32_t>(settings_.points, static_cast<uint32_t>(slots.size()));
    std::fill(slots.begin(), slots.end(), ReturnSlot{});
    table_.Clear();
    t0_ = Candidate{};
    const uint32_t s = settings_.samples;
    if (waveform.size() < s || s == 0 || correlator_.Length() != size_t{s} * 4)
        return false;
    waveform = waveform.first(s);
    const uint32_t length = 4 * s;
    float* c = correlation_.data();
    correlator_.RunInterpolatedBy4(waveform.data(), s, raw_.data(), interpolated_.data(), c);
    dsp::StepBits(c, length, riseBits_.data(), fallBits_.data());

    // T0: the first candidate of the window before the returns that lies near its position.
    const uint32_t t0Limit = std::min(settings_.searchStart, length);
    // The outgoing pulse sits near the window's end: its fall may only turn into noise beyond
    // it, and without that trough the pulse would be lost on a fair share of the waveforms.
    returnsearch::Search(c, riseBits_.data(), fallBits_.data(), 0, t0Limit, table_, length);
    bool haveT0 = false;
    for (size_t i = 0; i < CandidateTable::kSize && !haveT0; ++i) {
        const Candidate& k = table_[i];
        // Widened to 64 bits so the comparison stays signed. The limits are exclusive: a position
        // of 200 accepts peaks from 171 to 229.
        const int64_t peak = k.peak;
        if (k.valid && peak > int64_t{settings_.t0Position} - 30 && peak < int64_t{settings_.t0Position} + 30) {
            t0_ = k;
            haveT0 = true;
        }
    }
    uint32_t t0Raw = 0;
    // Tested in this order because t0Raw is meaningful only after T0RawIndex succeeds. The height
    // is compared in raw counts, not on the correlation.
    if (!haveT0 || !returnsearch::T0RawIndex(waveform, t0_.peak, t0Raw) || waveform[t0Raw] < settings_.t0MinHeight) {
        t0_.valid = false;
        table_.Clear();
        return false;
    }
    t0_.rawIndex = t0Raw;
    t0_.finePosition = static_cast<float>(returnsearch::ParabolaVertex(c, t0_.peak));

    table_.Clear();
    returnsearch::Search(c, riseBits_.data(), fallBits_.data(), settings_.searchStart, length, table_);
    // A shift in interpolated samples, subtracted from each peak's distance to T0. With c0 = 2, c1
    // = 0.1 and c2 = 0 at 20 degrees it is 4, or one raw sample: about 3 cm at index 1.
    const double offset = settings_.c0 + settings_.c1 * settings_.temperature +
                          settings_.c2 * settings_.temperature * settings_.temperature;
    const double toMetres = kSpeedOfLight / (2.0 * double{settings_.index});
    uint32_t kept = 0;
    for (size_t i = 0; i < CandidateTable::kSize && kept < points; ++i) {
        Candidate k = table_[i];
        if (!k.valid || !returnsearch::RawAmplitude(waveform, k))
            continue;
        k.finePosition = returnsearch::ParabolaVertex(c, k.peak);
        const double x = k.finePosition - t0_.finePosition - offset;
        // x counts interpolated samples: dividing by 4 gives raw samples, kSamplePeriod turns them
        // into seconds, and toMetres halves the path for the way out and back. With ff = 1, t1 = 0
        // and index 1, x = 4000 is 1000 raw samples, 200 ns, about 29.98 m.
        k.range = static_cast<float>(((x * settings_.ff / 4.0) * kSamplePeriod - double{settings_.t1} * 1e-9) * toMetres);
        // Written as a negated pass condition so that a NaN range is dropped too; both limits are
        // exclusive.
        if (!(settings_.minRange < k.range && k.range < settings_.maxRange))
            continue;
        k.width = returnsearch::Width(c, k);
        // kept never exceeds i, so compacting in place overwrites only entries already read. A
        // table entry and the slot of the same index describe the same return.
        table_[kept] = k;
        slots[kept] = ReturnSlot{k.range, static_cast<uint16_t>(k.amplitude & 0xFFFF), k.width};
        ++kept;
    }
    for (size_t i = kept; i < CandidateTable::kSize; ++i)
        table_[i] = Candidate{};
    // A waveform with a T0 but no return in range still succeeds, with zero slots, and is not
    // counted as an error.
    return true;
}

void ProcessingEngine::CountT0Failure()
{
    if (!status_)
        return;
    // Other engines count in the same block, so the counters are read and raised inside one
    // Update; a separate read and write could lose a count. Configure resets the scan counter but
    // not the total.
    status_->Update([](HeadStatus::Block& block) {
        HeadStatus::SetField(block, nxstatus::kScanErrorCount,
                             HeadStatus::Field<uint32_t>(block, nxstatus::kScanErrorCount) + 1);
        HeadStatus::SetField(block, nxstatus::kTotalErrorCount,
                             HeadStatus::Field<uint32_t>(block, nxstatus::kTotalErrorCount) + 1);
    });
}

bool ProcessingEngine::ProcessLine(records::RawRecord raw, records::RangeRecord range)
{
    float ctdT = 0, ctdS = 0, ctdP = 0, index = settings_.index, digT = 0;
    if (status_) {
        const HeadStatus::Block block = status_->Copy();
        ctdT = HeadStatus::Field<float>(block, nxstatus::kCtdTemperature);
        ctdS = HeadStatus::Field<float>(block, nxstatus::kCtdSalinity);
        ctdP = HeadStatus::Field<float>(block, nxstatus::kCtdPressure);
        index = HeadStatus::Field<float>(block, nxstatus::kRefractiveIndex);
        digT = HeadStatus::Field<float>(block, nxstatus::kDigitizerTemperature);
    }
    // A status block without an index yet (start-up) keeps the prepared one.
    if (index > 0.0f)
        settings_.index = index;
    settings_.temperature = digT;

    range.SetGain(raw.Gain());
    range.SetValue(records::RangeRecord::kCtdTemperature, ctdT);
    range.SetValue(records::RangeRecord::kCtdSalinity, ctdS);
    range.SetValue(records::RangeRecord::kCtdPressure, ctdP);
    range.SetValue(records::RangeRecord::kRefractiveIndex, settings_.index);
    range.SetValue(records::RangeRecord::kDigitizerTemperature, digT);
    range.SetValue(records::RangeRecord::kMinimumRange, settings_.minRange);
    range.SetValue(records::RangeRecord::kMaximumRange, settings_.maxRange);

    const uint32_t los = std::min(raw.LinesOfSight(), range.LinesOfSight());
    const uint32_t points = std::min(settings_.points, range.Points());
    std::span<ReturnSlot> slots(slots_.data(), points);
    const bool shapeFits = raw.Samples() == settings_.samples;
    bool aborted = false;
    for (uint32_t i = 0; i < los; ++i) {
        if (abort_.load()) {
            aborted = true;
            break;
        }
        // A raw record of another length skips ProcessWaveform, so the slots are zeroed here to
        // keep old returns out. Each such line of sight is counted like a missing T0.
        if (!shapeFits || !ProcessWaveform(raw.Waveform(i), slots)) {
            std::fill(slots.begin(), slots.end(), ReturnSlot{});
            CountT0Failure();
        }
        for (uint32_t k = 0; k < points; ++k) {
            range.SetRange(i, k, slots[k].range);
            range.SetAmplitude(i, k, slots[k].amplitude);
            range.SetPulseWidth(i, k, slots[k].width);
        }
        waveformsDone_.fetch_add(1, std::memory_order_relaxed);
    }
    if (!aborted) {
        // The time tag's bytes as they stand (a TimeTag object would read the clock first).
        std::memcpy(range.Bytes() + kTimeTagOffset, raw.Bytes() + kTimeTagOffset, sizeof(TimeTag));
        for (uint32_t i = 0; i < los; ++i) {
            range.SetAngle(i, raw.Angle(i));
            range.SetTimeOffset(i, raw.LineTime(i));
        }
    }
    if (pool_) {
        if (aborted) {
            // A line cut short by a stop has neither its time tag nor its angles: it is never
            // sent, and the pool counts it as dropped.
            pool_->DropLine(raw.Index(), range.Index());
        } else {
            // Comes after the last write to the range record, because the processed state lets it
            // move on to the data link.
            pool_->SetRawState(raw.Index(), records::kRawFree);
            pool_->SetRangeState(range.Index(), records::kRangeProcessed);
        }
    }
    return !aborted;
}

void ProcessingEngine::Submit(records::RawRecord raw, records::RangeRecord range)
{
    // Expects an idle engine. Clearing abort_ keeps an earlier stop from ending this line. The job
    // fields are plain members that Loop reads only after its wait succeeds, so Release must stay
    // last.
    busy_ = true;
    jobRaw_ = raw;
    jobRange_ = range;
    abort_ = false;
    jobSignal_.Release();
}

void ProcessingEngine::Entry(void* self)
{
    static_cast<ProcessingEngine*>(self)->Loop();
}

void ProcessingEngine::Loop()
{
    while (!thread_.StopRequested()) {
        // The time limit lets an idle thread notice a stop request within about 100 ms.
        if (!jobSignal_.Wait(kJobWaitMs))
            continue;
        if (jobRaw_ && jobRange_)
            ProcessLine(jobRaw_, jobRange_);
        // Cleared last: from here on the manager may call Submit again, which overwrites jobRaw_
        // and jobRange_.
        busy_ = false;
    }
}
