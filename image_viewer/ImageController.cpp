#include "image_viewer/ImageController.h"

#include <algorithm>
#include <span>

#include "image_viewer/RecordingHeader.h"
#include "platform/Clock.h"
#include "processing/ProcessingMCoreThread.h"
#include "processing/ProcessingThread.h"
#include "processing/PtArray.h"
#include "utils/MessageSink.h"

namespace lumetta {

namespace {

// How the engines' reader begins the failure of one line's read.
constexpr std::string_view kLineReadFailure = "ERROR, playback file: ";

std::string Count(uint64_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

ProcessedPoint ToImagePoint(const ::ProcessedPoint& in)
{
    ProcessedPoint p;
    p.x = in.x;
    p.y = in.y;
    p.z = in.z;
    p.refractedAz = in.scanAz;
    p.refractedEl = in.scanEl;
    p.imageAz = in.beamAz;
    p.imageEl = in.beamEl;
    p.range = in.range;
    p.saturated = in.saturated;
    p.valid = 1;
    p.intensity = static_cast<int16_t>(std::clamp(in.intensity, -32768.0f, 32767.0f));
    p.line = in.lineNum;
    p.intensityF = static_cast<float>(p.intensity);
    return p;
}

}  // namespace

// The controller's log: its errors reach the queue, its progress lines stay out of it. A line an
// engine cannot read is counted instead: every engine says so for every line past a cut, and the
// run says it once when it is over.
class ImageController::Sink final : public MessageSink {
public:
    explicit Sink(ImageController& owner) : m_owner(owner) {}

protected:
    void PostText(std::string_view) override {}
    void PostTextLevel(uint8_t level, std::string_view text) override
    {
        if (level != kLevelError)
            return;
        if (text.starts_with(kLineReadFailure))
            m_owner.NoteReadFailure(text);
        else
            m_owner.Post(std::string(text));
    }

private:
    ImageController& m_owner;
};

void SplitLines(uint32_t lines, int engines, int engine, int32_t& first, int32_t& last)
{
    ProcessingMCoreThread::SplitLines(lines, engines, engine, first, last);
}

ImageController::ImageController(ControllerOptions options)
    : m_options(options), m_sink(std::make_unique<Sink>(*this)), m_main(std::make_unique<::PtArray>()),
      m_core(std::make_unique<ProcessingMCoreThread>(m_sink.get(), std::vector<std::unique_ptr<PointOutput>>{}))
{
    // The direct peak search needs no matched-filter pulse.
    m_core->SetTemplateRequired(false);
    // The merged points go straight from the engines into the window's records; no filters.
    m_core->SetMergeStep([this](std::span<const MergedRun> runs, uint32_t count) { Publish(runs, count); });
    m_core->SetFilterStep([](::PtArray&, const FilterParams&) {});
}

ImageController::~ImageController()
{
    m_core.reset();  // stops and joins the engines and the controller thread
}

bool ImageController::StartProcessingEngines(PtArray& target)
{
    m_target = &target;
    const int engines = ProcessingMCoreThread::ResolveEngineCount(m_options.engines);
    const uint64_t room =
        uint64_t{ProcessingMCoreThread::EngineRoom(engines, m_options.maxLines, m_options.maxWaveforms)};
    // One record per pulse in the direct peak search: the merge array takes every engine's.
    const uint64_t mainRoom = std::min<uint64_t>(room * static_cast<uint64_t>(engines) + 1, UINT32_MAX);
    if (!m_main->Build(static_cast<uint32_t>(mainRoom)) ||
        !m_core->StartEngines(*m_main, engines, m_options.maxLines, m_options.maxWaveforms)) {
        Post("ERROR: Initializing Processing Engines!");
        return false;
    }
    return true;
}

int ImageController::EngineCount() const
{
    return m_core->EngineCount();
}

bool ImageController::ProcessFile(const std::filesystem::path& path, float start, float end)
{
    HeldRecording recording;
    if (!recording.Open(path)) {
        if (m_target)
            Post(HeaderMessage(HeaderRead::CannotOpen, path));
        return false;
    }
    return ProcessFile(std::move(recording), start, end);
}

bool ImageController::ProcessFile(HeldRecording recording, float start, float end)
{
    if (!m_target)
        return false;
    const std::filesystem::path path = recording.Path();
    if (m_options.handedOver)
        m_options.handedOver(path);
    RecordingHeader header;
    const HeaderRead read = ReadRecordingHeader(recording.ReadPath(), header);
    if (read != HeaderRead::Ok) {
        Post(HeaderMessage(read, path));
        return false;
    }
    // The lines the file held when it was loaded, not the header's count: an interrupted scan
    // keeps its header.
    TakeLinesTheFileHolds(path, recording.SizeAtOpen(), header);
    const std::string fits = CheckRecordingFits(header, m_target->Capacity() ? m_target->Capacity() - 1 : 0);
    if (!fits.empty()) {
        Post(fits);
        return false;
    }
    ProcessingParams params;
    params.engine.minRange = start;
    params.engine.maxRange = end;
    params.engine.returns = 1;
    params.engine.rawPeakPauseMs = m_options.pauseMs;
    params.filter.minRange = start;
    params.filter.maxRange = end;
    // Every engine reads the file held since the load, whatever becomes of its name.
    const std::filesystem::path readFrom = recording.ReadPath();
    {
        std::lock_guard lock(m_lock);
        m_leftOut = 0;
        m_unread = 0;
        m_firstFailure.clear();
        m_run.recording = std::move(recording);
        m_run.lines = header.scanner.Lines;
    }
    const HandOverResult result = m_core->ProcessHeldFile(path, readFrom, params, kFlagClearEngines | kFlagRawPeak);
    if (result == HandOverResult::Started)
        return true;
    {
        std::lock_guard lock(m_lock);
        m_run = RunFile{};
    }
    if (result == HandOverResult::Busy) {
        Post("Unable to start, Processing Cores are busy!");
    } else {
        const ProcessResult last = m_core->LastResult();
        Post("Unable to process " + path.string() + (last.reason.empty() ? std::string() : ": " + last.reason));
    }
    return false;
}

bool ImageController::IsBusy() const
{
    return m_core->IsBusy() || m_core->IsAnyEngineBusy();
}

void ImageController::Progress(float& fraction, double& seconds) const
{
    fraction = 0.0f;
    seconds = 0.0;
    if (!IsBusy() || m_core->EngineCount() == 0)
        return;
    fraction = 1.0f;
    for (int e = 0; e < m_core->EngineCount(); ++e) {
        const EngineProgress p = m_core->Engine(e).Progress();
        fraction = std::min(fraction, p.fraction);
        seconds = std::max(seconds, p.seconds);
    }
}

void ImageController::Stop()
{
    m_core->Stop();
}

bool ImageController::WaitUntilIdle(uint32_t timeoutMs)
{
    return m_core->WaitUntilIdle(timeoutMs);
}

uint32_t ImageController::LeftOut() const
{
    std::lock_guard lock(m_lock);
    return m_leftOut;
}

void ImageController::NoteReadFailure(std::string_view text)
{
    std::lock_guard lock(m_lock);
    if (m_unread++ == 0)
        m_firstFailure = std::string(text.substr(kLineReadFailure.size()));
}

uint32_t ImageController::UnreadLines() const
{
    std::lock_guard lock(m_lock);
    return m_unread;
}

uint32_t ImageController::LinesRead() const
{
    uint64_t read = 0;
    for (int e = 0; e < m_core->EngineCount(); ++e)
        read += m_core->Engine(e).LinesRead();
    return static_cast<uint32_t>(std::min<uint64_t>(read, UINT32_MAX));
}

uint64_t ImageController::LinesOfSightRead() const
{
    uint64_t read = 0;
    for (int e = 0; e < m_core->EngineCount(); ++e)
        read += m_core->Engine(e).LinesOfSightRead();
    return read;
}

uint64_t ImageController::NonFiniteTimeOffsetsRead() const
{
    uint64_t count = 0;
    for (int e = 0; e < m_core->EngineCount(); ++e)
        count += m_core->Engine(e).NonFiniteTimeOffsets();
    return count;
}

std::string ImageController::ReadNote() const
{
    const uint64_t read = LinesRead();
    // The bytes the engines read, to judge a change by: a touch or the same bytes renamed over
    // the recording is none.
    const std::string digest = m_core->LastResult().digest;
    std::lock_guard lock(m_lock);
    if (!m_run.recording.IsOpen())
        return {};
    const HeldRecording::Change change = m_run.recording.Compare(digest);
    // What the engines read is what the picture shows; every other line of the recording as it
    // was loaded is lost, whether an engine failed to read it or found the file ended before it.
    const uint64_t lines = m_run.lines;
    const uint64_t shown = std::min(read, lines);
    const uint64_t lost = lines - shown;
    if (change.kind == HeldRecording::Kind::Unchanged && lost == 0)
        return {};
    const std::string sizes =
        " (" + std::to_string(change.sizeThen) + " bytes when it was loaded, " + std::to_string(change.sizeNow) + " now)";
    std::string text = "The recording " + m_run.recording.Path().string();
    switch (change.kind) {
        case HeldRecording::Kind::Cut: text += " was cut while it was read" + sizes; break;
        case HeldRecording::Kind::Grown: text += " grew while it was read" + sizes; break;
        case HeldRecording::Kind::Rewritten: text += " was written to while it was read"; break;
        case HeldRecording::Kind::WrittenBeforeRead:
            text += " was written to after it was loaded, before it was read" + sizes;
            break;
        case HeldRecording::Kind::Replaced: text += " was replaced by another file while it was read"; break;
        case HeldRecording::Kind::Deleted: text += " was deleted while it was read"; break;
        case HeldRecording::Kind::Unchanged: text += " could not be read whole"; break;
    }
    text += ": the picture shows " + std::to_string(shown) + " of its " + Count(lines, "scan line", "scan lines") +
            ", " + std::to_string(lost) + (lost == 1 ? " is" : " are") + " lost";
    if (!m_firstFailure.empty())
        text += " (first failure: " + m_firstFailure + ")";
    if (change.kind == HeldRecording::Kind::Grown)
        text += "; what was added after it was loaded is not in the picture";
    else if (change.kind == HeldRecording::Kind::Rewritten)
        text += "; the lines read may mix the recording before and after the change";
    else if (change.kind == HeldRecording::Kind::WrittenBeforeRead)
        text += "; they are the recording as it was written then, not as it was loaded";
    return text + ".";
}

bool ImageController::TakeMessage(std::string& text)
{
    std::lock_guard lock(m_lock);
    if (m_messages.empty())
        return false;
    text = std::move(m_messages.front());
    m_messages.pop_front();
    return true;
}

void ImageController::Post(std::string text)
{
    std::lock_guard lock(m_lock);
    m_messages.push_back(std::move(text));
}

// On the controller thread with the merge array locked: the recording's points (runs of the
// engines' arrays, `count` places, in line order) straight into the window's array, as many as
// it holds. The conversion of a whole scan (up to 2,250,000 points) is shared out over as many
// threads as there are engines, on the controller's waiting merge threads: on the controller's
// thread alone it was the longest step of a pass after the engines were done, and starting and
// joining threads for it cost a few milliseconds a pass.
void ImageController::Publish(std::span<const MergedRun> runs, uint32_t count)
{
    if (!m_target)
        return;
    uint32_t left = 0;
    {
        std::lock_guard lock(m_target->Mutex());
        const uint32_t fit = std::min(count, m_target->Capacity());
        m_target->Clear();
        m_target->SetCountAndWritePos(fit);
        const std::span<ProcessedPoint> to = m_target->Points();
        const auto engines = static_cast<std::size_t>(std::max(m_core->EngineCount(), 1));
        ForEachMergedPart(runs, static_cast<uint32_t>(to.size()), engines,
                          [to](std::span<const ::ProcessedPoint> part, uint32_t at) {
                              for (std::size_t i = 0; i < part.size(); ++i)
                                  to[at + i] = ToImagePoint(part[i]);
                          },
                          kPointsPerChunk, m_core->MergeWorkers());
        left = count - static_cast<uint32_t>(to.size());
        m_target->SetLineCount(m_main->LineCount());
    }
    std::filesystem::path path;
    {
        std::lock_guard lock(m_lock);
        m_leftOut = left;
        if (left)
            m_messages.push_back("The window holds " + std::to_string(m_target->Capacity()) + " points: " +
                                 std::to_string(left) + " processed points did not fit and are not shown");
        path = m_run.recording.Path();
        // The engines have read all they will: a write from now on changed no line drawn.
        m_run.recording.EndRead();
    }
    if (m_options.readDone)
        m_options.readDone(path);
}

}  // namespace lumetta
