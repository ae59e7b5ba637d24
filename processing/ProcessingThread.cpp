#include "processing/ProcessingThread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>

#include "platform/Clock.h"
#include "processing/LasFile.h"
#include "processing/LidarPhysics.h"
#include "utils/MathConstants.h"
#include "utils/MessageSink.h"

namespace {

constexpr uint32_t kStackSize = 0x40000;
constexpr uint32_t kRoomFactor = 5;  // records per planned waveform: up to five returns each

double SecondsSince(platform::SteadyTime t0)
{
    return std::chrono::duration<double>(platform::Now() - t0).count();
}

}  // namespace

ProcessingThread::ProcessingThread(int number, MessageSink* logger, std::filesystem::path pulseFile)
    : m_number(number), m_logger(logger), m_pulseFile(std::move(pulseFile)),
      m_thread("Processing Thread", 0, kStackSize), m_file(logger)
{
}

ProcessingThread::~ProcessingThread()
{
    // The pass in progress ends at its next line; give it the ten 200 ms polls the program
    // always allowed, then end the thread cooperatively.
    RequestStop();
    for (int i = 0; i < 10 && IsBusy() && m_thread.IsStarted(); ++i)
        platform::Sleep(200);
    RequestEnd();
    m_thread.Join();
    Release();
}

void ProcessingThread::RequestEnd()
{
    RequestStop();
    {
        std::lock_guard lock(m_jobLock);
        m_running.store(false, std::memory_order_release);
    }
    m_wake.notify_all();
    m_thread.RequestStop();
}

bool ProcessingThread::Start(uint32_t room)
{
    return Launch(room) && AwaitStart();
}

bool ProcessingThread::Launch(uint32_t room)
{
    {
        std::lock_guard lock(m_jobLock);
        if (m_running.load(std::memory_order_acquire) || m_setUp == SetUpState::Pending)
            return false;
        m_setUp = SetUpState::Pending;
    }
    m_room = room;  // read by the thread, which the start below orders after this
    m_running.store(true, std::memory_order_release);
    if (!m_thread.Start(&ProcessingThread::Entry, this)) {
        std::lock_guard lock(m_jobLock);
        m_running.store(false, std::memory_order_release);
        m_setUp = SetUpState::Failed;
        return false;
    }
    m_thread.SetPriority();
    return true;
}

bool ProcessingThread::AwaitStart()
{
    std::unique_lock lock(m_jobLock);
    m_setUpDone.wait(lock, [this] { return m_setUp != SetUpState::Pending; });
    if (m_setUp == SetUpState::Ready)
        return true;
    lock.unlock();
    // The thread has released what it had and is ending; a later Launch starts a new one.
    m_thread.Join();
    return false;
}

// Each engine allocates on its own thread, all engines at once: the memory an engine works in
// comes from the allocator's pool of the thread that uses it, and no engine waits for the set-up
// of another, nor for a helper thread to be made for it.
bool ProcessingThread::SetUp()
{
    const uint64_t records = static_cast<uint64_t>(m_room) * kRoomFactor;
    if (records == 0 || records > UINT32_MAX || !m_points.Build(static_cast<uint32_t>(records))) {
        Release();
        return false;
    }
    try {
        // Room for the widest line, left uninitialised: every line read writes the samples it
        // holds before they are read, so only the pages the recordings' lines fill are ever
        // touched, not the 5 MB of the widest line the engine could meet.
        m_samples = std::make_unique_for_overwrite<int16_t[]>(kMaxSamplesPerLine);
        m_timeOffsets.assign(kMaxWaveformsPerLine, 0.0);
        m_pulseValues.assign(kMaxWaveformsPerLine, 0.0f);
        m_azimuthVolts.assign(kMaxWaveformsPerLine, 0.0f);
        m_ranges.assign(kMaxWaveformsPerLine, 0.0f);
        m_found.assign(kMaxWaveformsPerLine, 0);
        m_snr.assign(kMaxWaveformsPerLine, 0.0);
        m_saturated.assign(kMaxWaveformsPerLine, 0);
        m_amplitudes.assign(kMaxWaveformsPerLine, 0);
        m_segments.reserve(kMaxSegments);
        m_processor = std::make_unique<ScanProcessor>(m_logger, m_pulseFile);
        m_las = std::make_unique<LasFile>(m_logger);
    } catch (const std::bad_alloc&) {
        Release();
        return false;
    }
    // Without a usable matched-filter template every waveform would give nothing: refuse here,
    // where the controller reports it, rather than write empty point files later. The processor
    // set its buffers up as it was made (the defaults' size; each recording's set-up resizes
    // them to its lines): a length of 0 means that failed.
    if ((m_templateRequired && !m_processor->CheckTemplate()) || m_processor->Length() == 0) {
        Release();
        return false;
    }
    return true;
}

void ProcessingThread::Release()
{
    m_processor.reset();
    m_las.reset();
    m_samples.reset();
    m_timeOffsets = {};
    m_pulseValues = {};
    m_azimuthVolts = {};
    m_ranges = {};
    m_found = {};
    m_snr = {};
    m_saturated = {};
    m_amplitudes = {};
    m_loadBlock.reset();
    m_segments = {};
}

void ProcessingThread::HandOver(const EngineJob& job, EngineMode mode)
{
    {
        std::lock_guard lock(m_jobLock);
        m_job = job;
        {
            std::lock_guard progress(m_progressLock);
            m_progress = {};
        }
        // Written last: the engine takes the job only once it sees a mode.
        m_mode.store(mode, std::memory_order_release);
    }
    m_wake.notify_one();
}

void ProcessingThread::ClearPoints()
{
    std::lock_guard lock(m_points.Mutex());
    m_points.Clear();
    m_segments.clear();
    m_lost.store(0, std::memory_order_release);
}

void ProcessingThread::Append(const ProcessedPoint& p)
{
    if (!m_points.Append(p))
        m_lost.fetch_add(1, std::memory_order_acq_rel);
}

EngineProgress ProcessingThread::Progress() const
{
    std::lock_guard lock(m_progressLock);
    return m_progress;
}

void ProcessingThread::Entry(void* self)
{
    static_cast<ProcessingThread*>(self)->Loop();
}

void ProcessingThread::Loop()
{
    {
        const bool ready = SetUp();
        // Told under the lock: once a waiter sees the state, the thread no longer touches the
        // condition variable, whatever the waiter then does with the engine.
        std::lock_guard lock(m_jobLock);
        if (!ready)
            m_running.store(false, std::memory_order_release);
        m_setUp = ready ? SetUpState::Ready : SetUpState::Failed;
        m_setUpDone.notify_all();
        if (!ready)
            return;
    }
    for (;;) {
        EngineJob job;
        uint32_t mode = kEngineIdle;
        {
            std::unique_lock lock(m_jobLock);
            m_wake.wait_for(lock, platform::RealWaitFor(kPollMs), [this] {
                return !m_running.load(std::memory_order_acquire) || m_mode.load(std::memory_order_acquire) != 0;
            });
            if (!m_running.load(std::memory_order_acquire))
                return;
            mode = m_mode.load(std::memory_order_acquire);
            if (mode != kEngineIdle)
                job = m_job;
        }
        if (mode == kEngineIdle) {
            ClearStop();
            continue;
        }
        RunJob(job, static_cast<EngineMode>(mode));
    }
}

void ProcessingThread::BecomeIdle()
{
    {
        std::lock_guard lock(m_jobLock);
        m_mode.store(kEngineIdle, std::memory_order_release);
    }
    if (m_onIdle)
        m_onIdle();
}

void ProcessingThread::RunJob(const EngineJob& job, EngineMode mode)
{
    m_mode.store(mode, std::memory_order_release);
    m_linesRead.store(0, std::memory_order_release);
    m_linesOfSightRead.store(0, std::memory_order_release);
    m_nonFiniteTimeOffsets.store(0, std::memory_order_release);
    {
        std::lock_guard lock(m_progressLock);
        m_refusal.clear();
    }
    switch (mode) {
        case kEngineMultiReturn: MultiReturnPass(job, false); break;
        case kEngineSingleReturn: MultiReturnPass(job, true); break;
        case kEngineRawPeak: RawPeakPass(job); break;
        case kEngineLoad: LoadPass(job); break;
        case kEnginePass2:
            // The points of the previous pass stay as they are for the controller.
            break;
        default: ClearStop(); break;
    }
    BecomeIdle();
}

uint32_t RecordingLines(const PlaybackFile& file, bool multiplied)
{
    const uint64_t multiplier = multiplied ? std::max<uint16_t>(file.Header().Scanner.RecordMultiplier, 1) : 1;
    return static_cast<uint32_t>(std::min<uint64_t>(file.LineCount() * multiplier, file.LinesInFile()));
}

std::string OpenRefusalOf(const PlaybackFile& file, const std::filesystem::path& path)
{
    std::string text = file.Error();
    const std::string opening = "ERROR opening playback file: " + path.string();
    if (text.rfind(opening, 0) == 0) {
        text.erase(0, opening.size());
        if (text.size() > 3 && text.rfind(" (", 0) == 0 && text.back() == ')')
            return "the recording cannot be opened: " + text.substr(2, text.size() - 3);
        return "the recording cannot be opened";
    }
    for (const std::string prefix : {"ERROR: ", "ERROR, "})
        if (text.rfind(prefix, 0) == 0)
            text.erase(0, prefix.size());
    return text.empty() ? std::string("the recording cannot be read") : text;
}

std::string ProcessingThread::Refusal() const
{
    std::lock_guard lock(m_progressLock);
    return m_refusal;
}

// Records why the recording is not processed, so the controller writes no outputs for it.
bool ProcessingThread::Refuse(std::string reason)
{
    CloseRecording();
    std::lock_guard lock(m_progressLock);
    m_refusal = std::move(reason);
    return false;
}

bool ProcessingThread::OpenRecording(const EngineJob& job, EngineMode mode)
{
    if (!m_processor)
        return Refuse("no signal processor");
    if (!m_file.Open(job.ReadPath(), job.path))
        return Refuse(OpenRefusalOf(m_file, job.path));
    m_file.SetDigest(job.digest);
    const PlaybackHeader& header = m_file.Header();
    const RawLineLayout layout = m_file.Layout();
    m_waveforms = layout.Waveforms;
    m_values = layout.Points;
    m_samplesPerWaveform = layout.Samples;
    // The work buffers hold 1,500 waveforms and 2,685,000 samples of one line; a recording
    // that needs more is refused as a whole rather than cut.
    const uint64_t lineSamples = static_cast<uint64_t>(std::max(m_waveforms, m_values)) * m_samplesPerWaveform;
    if (lineSamples > kMaxSamplesPerLine || m_waveforms > kMaxWaveformsPerLine || m_values > kMaxWaveformsPerLine) {
        Log(m_logger, kLevelError, "ERROR: Max samples too large for Processing!");
        return Refuse("Max samples too large for Processing! (" + std::to_string(m_waveforms) + " waveforms of " +
                      std::to_string(m_samplesPerWaveform) + " samples in a line)");
    }

    // The operator's range gate replaces the recording's processing gate.
    m_minRange = job.params.minRange;
    m_maxRange = job.params.maxRange;
    m_processor->SetVariant(job.params.variant);
    ProcessingCFG processing = header.Processing;
    processing.ProcessingStart = m_minRange;
    processing.ProcessingEnd = m_maxRange;
    m_processor->SetCFG(header.Digitizer, processing, header.Calibration);
    // The matched filter needs a whole interpolation factor and enough samples; the processor
    // has said which it lacks.
    if (mode != kEngineRawPeak && m_processor->Length() == 0) {
        char reason[160];
        std::snprintf(reason, sizeof reason,
                      "the processing block cannot be processed (interpolation factor %g, %u samples)",
                      processing.InterpolationFactor, static_cast<unsigned>(header.Digitizer.NumSamples));
        return Refuse(reason);
    }

    if (mode != kEngineRawPeak && !m_processor->TemplateLoaded())
        return Refuse("the matched-filter pulse " + m_pulseFile.string() + " cannot be read");

    const uint8_t scanMode = header.Scanner.ScanMode;
    const bool accepted = mode == kEngineRawPeak
                              ? (scanMode == SCAN_MODE_STABLE_RASTER || scanMode == SCAN_MODE_MOVING_1D ||
                                 scanMode == SCAN_MODE_MOVING_RASTER)
                              : (scanMode == SCAN_MODE_STABLE_RASTER || scanMode == SCAN_MODE_MOVING_RASTER);
    if (!accepted)
        return Refuse("scan mode " + std::to_string(scanMode) + " is not processed by this pass");
    RawTrailer trailer;
    if (!m_file.ReadTrailer(trailer))
        return Refuse("the trailer cannot be read");
    m_ta = trailer.StartTemperature;
    m_tb = trailer.EndTemperature;

    m_calibration = header.Calibration;
    m_geometry.calibration = &m_calibration;
    m_geometry.waterIndex = header.Processing.RefractiveIndex;
    const double pan = header.PanTilt.Pan;
    const double tilt = header.PanTilt.Tilt;
    m_geometry.panRad = static_cast<float>(pan) * static_cast<float>(DEG2RAD);
    m_geometry.tiltRad = static_cast<float>(tilt) * static_cast<float>(DEG2RAD);
    m_geometry.lineNumberAsElevation = scanMode == SCAN_MODE_MOVING_1D;
    return true;
}

void ProcessingThread::CloseRecording()
{
    m_file.Close();
}

bool ProcessingThread::ReadLine(uint16_t line)
{
    const std::size_t samples = static_cast<std::size_t>(m_waveforms) * m_samplesPerWaveform;
    TimeTag time;
    if (!m_file.ReadLine(line, std::span<int16_t>(m_samples.get(), samples),
                         std::span<double>(m_timeOffsets.data(), m_waveforms),
                         std::span<float>(m_pulseValues.data(), m_waveforms),
                         std::span<float>(m_azimuthVolts.data(), m_values), m_elevationVolts, time))
        return false;
    // Counted from the bytes read: a viewer tells what its picture lacks by these, whatever the
    // file holds by the time it asks.
    uint32_t nonFinite = 0;
    for (uint32_t i = 0; i < m_waveforms; ++i)
        nonFinite += !std::isfinite(m_timeOffsets[i]);
    m_nonFiniteTimeOffsets.fetch_add(nonFinite, std::memory_order_acq_rel);
    m_linesOfSightRead.fetch_add(m_waveforms, std::memory_order_acq_rel);
    m_linesRead.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

void ProcessingThread::PublishProgress(int32_t done, int32_t total, double lineSeconds, bool perByte)
{
    const double seconds = lineSeconds * total;
    const uint64_t bytes = m_file.FileLength();
    std::lock_guard lock(m_progressLock);
    // An engine whose own range was empty works only on other ranges' lines.
    m_progress.fraction = total > 0 ? static_cast<float>(done) / static_cast<float>(total) : 1.0f;
    m_progress.seconds = seconds;
    m_progress.minutes = seconds / 60.0;
    m_progress.minutesPerByte = perByte && bytes ? m_progress.minutes / static_cast<double>(bytes) : 0.0;
}

// Progress over the engine's own range: the lines of it taken by any engine.
void ProcessingThread::PublishRangeProgress(const EngineJob& job, double lineSeconds, bool perByte)
{
    const auto total = static_cast<int32_t>(job.share->Size(job.range));
    PublishProgress(total - static_cast<int32_t>(job.share->Left(job.range)), total, lineSeconds, perByte);
}

// The lines the recording really holds: the header's count and the file's whole records,
// whichever is smaller. The pass writes on from the array's write position, so runs recorded
// at or behind it are about to be overwritten.
void ProcessingThread::BeginLines(const EngineJob& job)
{
    m_fileLast = static_cast<int32_t>(RecordingLines(m_file, job.params.multipliedLineRecords)) - 1;
    BeginSegments();
}

bool ProcessingThread::TakeLines(const EngineJob& job, uint32_t count, uint32_t recordsPerLine, int32_t& first,
                                 int32_t& last)
{
    if (!job.share)
        return false;  // no lines to take: only a load comes without a share
    // Of its own range at most half of what is left: the range's last lines go one or two at a
    // time, where an engine that finishes early can still take them, instead of in one batch
    // the whole pass then waits for.
    const uint32_t own = std::clamp(job.share->Left(job.range) / 2, 1u, std::max(count, 1u));
    if (!job.share->TakeOwn(job.range, own, first, last)) {
        // Another engine's lines only while they fit whatever they hold: the own range was
        // planned to fit, borrowed lines must never push the engine's own points out.
        const uint64_t room = m_points.Capacity() - std::min(m_points.WritePos(), m_points.Capacity());
        if (room < static_cast<uint64_t>(count) * recordsPerLine || m_segments.size() + 1 >= kMaxSegments ||
            !job.share->TakeFromOthers(job.range, count, first, last))
            return false;
    }
    // The controller's ranges come from the same file; a line it does not hold is skipped.
    last = std::min(last, m_fileLast);
    return true;
}

void ProcessingThread::BeginSegments()
{
    std::lock_guard lock(m_points.Mutex());
    const uint32_t from = m_points.WritePos();
    std::erase_if(m_segments, [from](const LineSegment& s) { return s.offset >= from; });
    for (LineSegment& s : m_segments)
        s.count = std::min(s.count, from - s.offset);
}

void ProcessingThread::AddSegment(uint32_t pass, int32_t first, int32_t last, uint32_t offset)
{
    std::lock_guard lock(m_points.Mutex());
    const uint32_t end = m_points.WritePos();
    if (end <= offset)
        return;
    if (!m_segments.empty()) {
        LineSegment& back = m_segments.back();
        if (back.pass == pass && back.last + 1 == first && back.offset + back.count == offset) {
            back.last = last;
            back.count += end - offset;
            return;
        }
    }
    m_segments.push_back(LineSegment{pass, first, last, offset, end - offset});
}

void ProcessingThread::MultiReturnPass(const EngineJob& job, bool singleReturn)
{
    if (!OpenRecording(job, singleReturn ? kEngineSingleReturn : kEngineMultiReturn))
        return;
    BeginLines(job);
    const int returns = job.params.returns;
    const uint32_t recordsPerLine = m_waveforms * (singleReturn ? 1u : kRoomFactor);
    int32_t first = 0;
    int32_t last = -1;
    while (!StopRequested() && TakeLines(job, 1, recordsPerLine, first, last)) {
        const uint32_t offset = m_points.WritePos();
        for (int32_t line = first; line <= last; ++line) {
            const auto t0 = platform::Now();
            if (singleReturn)
                SingleReturnLine(static_cast<uint16_t>(line));
            else
                MultiReturnLine(static_cast<uint16_t>(line), returns);
            PublishRangeProgress(job, SecondsSince(t0), true);
        }
        AddSegment(job.pass, first, last, offset);
    }
    {
        std::lock_guard lock(m_points.Mutex());
        m_points.EndPass();
    }
    CloseRecording();
}

ProcessedPoint ProcessingThread::MakePoint(uint16_t line, uint32_t waveform, float range)
{
    ProcessedPoint p;
    const float azimuth = m_azimuthVolts[std::min(waveform, m_values ? m_values - 1 : 0)];
    ComputePointGeometry(m_geometry, range, azimuth, m_elevationVolts, line, p);
    p.valid = 1;
    p.pulseValue = m_pulseValues[waveform];
    p.index = m_ordinal++;
    return p;
}

void ProcessingThread::MultiReturnLine(uint16_t line, int returns)
{
    m_ordinal = 0;
    if (!ReadLine(line))
        return;
    const uint32_t s = m_samplesPerWaveform;
    for (uint32_t i = 0; i < m_waveforms; ++i) {
        uint8_t found = 0;
        const std::span<const int16_t> wave(m_samples.get() + static_cast<std::size_t>(i) * s, s);
        m_processor->ProcessPulseReturns(wave, m_returns, m_timeOffsets[i], m_ta, m_tb, found, returns);
        if (!found)
            continue;
        // Weakest first, as the records come; only the lower bound here, the range gate
        // removes what lies beyond the upper one.
        std::lock_guard lock(m_points.Mutex());
        for (const PeakRecord& record : m_returns) {
            const PeakRecord r = record;
            if (r.valid != 1 || r.range < m_minRange)
                continue;
            ProcessedPoint p = MakePoint(line, i, r.range);
            p.intensity = static_cast<float>(r.rawHeight);
            p.strength = r.strength;
            p.saturated = r.saturated;
            p.amplitude = static_cast<uint16_t>(r.amplitude);
            Append(p);
        }
    }
}

void ProcessingThread::SingleReturnLine(uint16_t line)
{
    m_ordinal = 0;
    std::fill_n(m_ranges.begin(), m_waveforms, 0.0f);
    std::fill_n(m_snr.begin(), m_waveforms, 0.0);
    std::fill_n(m_found.begin(), m_waveforms, 0);
    std::fill_n(m_saturated.begin(), m_waveforms, 0);
    std::fill_n(m_amplitudes.begin(), m_waveforms, 0);
    if (!ReadLine(line))
        return;
    const uint32_t s = m_samplesPerWaveform;
    for (uint32_t i = 0; i < m_waveforms; ++i) {
        const std::span<const int16_t> wave(m_samples.get() + static_cast<std::size_t>(i) * s, s);
        double position = 0.0;
        uint16_t amplitude = 0;
        uint8_t saturated = 0;
        uint8_t found = 0;
        m_processor->ProcessPulse(wave, position, amplitude, saturated, found);
        m_amplitudes[i] = static_cast<int16_t>(amplitude);
        if (!found)
            continue;
        m_processor->AddTimeOffset(position, m_timeOffsets[i]);
        position -= m_processor->TempCompOffset(m_ta, m_tb);
        float range = 0.0f;
        m_processor->PeakToRange(position, range);
        if (range >= m_minRange && range <= m_maxRange) {
            m_found[i] = 1;
            m_ranges[i] = range;
            m_snr[i] = m_processor->ComputeSNR();
            m_saturated[i] = saturated;
        }
    }
    BuildWaveformPoints(line, false);
}

void ProcessingThread::BuildWaveformPoints(uint16_t line, bool rawPeak)
{
    std::lock_guard lock(m_points.Mutex());
    for (uint32_t i = 0; i < m_waveforms; ++i) {
        if (!m_found[i])
            continue;
        ProcessedPoint p = MakePoint(line, i, m_ranges[i]);
        p.intensity = static_cast<float>(m_amplitudes[i]);
        p.strength = rawPeak ? 0.0f : static_cast<float>(m_snr[i]);
        p.saturated = m_saturated[i];
        p.amplitude = static_cast<uint16_t>(m_amplitudes[i]);
        Append(p);
    }
}

void ProcessingThread::RawPeakPass(const EngineJob& job)
{
    if (!OpenRecording(job, kEngineRawPeak))
        return;
    const double n = m_geometry.waterIndex;
    const double h = physics::kSpeedOfLight / (2.0 * n);
    const double t1s = static_cast<double>(m_calibration.T1) * 1e-9;
    const double ff = m_calibration.FF;
    const double dt = ff * physics::kSamplePeriod;
    auto gateIndex = [&](double metres) {
        const double v = std::max(0.0, (metres / h + t1s) / dt);
        return static_cast<int64_t>(std::min(v, 1e9));
    };
    const int32_t end = static_cast<int32_t>(std::min<int64_t>(m_samplesPerWaveform, gateIndex(m_maxRange) + 1));
    const int32_t start = static_cast<int32_t>(std::min<int64_t>(gateIndex(m_minRange), end));

    BeginLines(job);
    bool stopped = false;
    int32_t batch = 0;
    int32_t batchEnd = -1;
    // The recording is read in groups of five lines with a pause after each group, so a raw-peak
    // pass leaves the disk to the other engines; the pause counts in the estimate. A group is
    // counted in lines done, so the smaller batches at the end of a range pause as seldom.
    uint32_t grouped = 0;
    auto groupStart = platform::Now();
    while (!stopped) {
        if (!TakeLines(job, kRawPeakBatch, m_waveforms, batch, batchEnd))
            break;
        const uint32_t offset = m_points.WritePos();
        for (int32_t line = batch; line <= batchEnd && !stopped; ++line) {
            stopped = StopRequested();
            if (!stopped)
                RawPeakLine(static_cast<uint16_t>(line), start, end, h, t1s, ff);
        }
        AddSegment(job.pass, batch, batchEnd, offset);
        grouped += static_cast<uint32_t>(std::max(batchEnd - batch + 1, 1));
        if (grouped >= kRawPeakBatch && !stopped)
            platform::Sleep(job.params.rawPeakPauseMs);
        PublishRangeProgress(job, SecondsSince(groupStart) / static_cast<double>(grouped), false);
        if (grouped >= kRawPeakBatch) {
            grouped = 0;
            groupStart = platform::Now();
        }
    }
    // The last group pauses too, as every group always did.
    if (grouped > 0 && !stopped)
        platform::Sleep(job.params.rawPeakPauseMs);
    {
        std::lock_guard lock(m_points.Mutex());
        if (stopped) {
            m_points.Clear();
            m_segments.clear();
        } else {
            m_points.EndPass();
        }
        m_points.BeginPass();
    }
    CloseRecording();
}

void ProcessingThread::RawPeakLine(uint16_t line, int32_t gateStart, int32_t gateEnd, double h, double t1s,
                                   double ff)
{
    m_ordinal = 0;
    std::fill_n(m_found.begin(), m_waveforms, 0);
    if (!ReadLine(line))
        return;
    const uint32_t s = m_samplesPerWaveform;
    for (uint32_t i = 0; i < m_waveforms; ++i) {
        m_ranges[i] = 0.0f;
        m_saturated[i] = 0;
        m_amplitudes[i] = 0;
        if (StopRequested() || gateStart >= gateEnd)
            continue;
        const std::span<const int16_t> wave(m_samples.get() + static_cast<std::size_t>(i) * s, s);
        int32_t j = gateStart;
        int32_t p = -32765;
        for (int32_t k = gateStart; k < gateEnd; ++k) {
            if (wave[k] > p) {
                p = wave[k];
                j = k;
            }
        }
        const int32_t left = j - 10 < 1 ? wave[0] : wave[j - 10];
        const int32_t right = j + 10 >= gateEnd ? wave[gateEnd - 1] : wave[j + 10];
        const int32_t dl = p - left;
        const int32_t dr = p - right;
        if (dl < 1 || dr < 1 || std::max(dl, dr) < 41)
            continue;
        double vertex = j;
        WaveformProcessor::RefineRawPeak(wave, j, vertex);
        const double t = m_timeOffsets[i];
        const float range = static_cast<float>(
            h * ((t / physics::kSamplePeriod + vertex) * ff * physics::kSamplePeriod - t1s));
        // The sample window holds the gate only up to the pulse's own time offset and the peak's
        // refinement, so a peak found there may still lie outside it: such a return gives no
        // point, as in the other passes (a viewer would show it at range 0).
        if (range >= m_minRange && range <= m_maxRange) {
            m_found[i] = 1;
            m_ranges[i] = range;
            m_saturated[i] = p >= 780 ? 1 : 0;
            m_amplitudes[i] = static_cast<int16_t>(p);
        }
    }
    BuildWaveformPoints(line, true);
}

void ProcessingThread::LoadPass(const EngineJob& job)
{
    if (!m_las || !m_las->OpenRead(job.path))
        return;
    m_las->CountRecords();
    std::lock_guard lock(m_points.Mutex());
    m_points.Clear();
    m_segments.clear();
    int64_t next = std::max(0, job.first);
    while (next <= job.last && !m_points.IsFull()) {
        if (StopRequested()) {
            ClearStop();
            break;
        }
        const uint32_t chunk = static_cast<uint32_t>(std::min<int64_t>(kLasReadBlock, job.last - next + 1));
        if (!m_loadBlock) {
            // Only a pass that loads points from a LAS file needs it; every record of a block is
            // read before it is appended.
            m_loadBlock.reset(new (std::nothrow) ProcessedPoint[kLasReadBlock]);
            if (!m_loadBlock)
                break;
        }
        if (!m_las->ReadRecords(std::span<ProcessedPoint>(m_loadBlock.get(), chunk), static_cast<uint32_t>(next), chunk))
            break;
        for (uint32_t k = 0; k < chunk; ++k)
            Append(m_loadBlock[k]);
        next += chunk;
    }
    if (m_points.Count() > 0)
        m_segments.push_back(LineSegment{job.pass, job.first, job.last, 0, m_points.Count()});
    m_las->CloseRead();
}
