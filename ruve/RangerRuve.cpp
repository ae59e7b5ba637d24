#include "ruve/RangerRuve.h"

#include <algorithm>
#include <cmath>

namespace ruve {

std::string CutRecordingMessage(const std::filesystem::path& path, uint64_t held, uint64_t announced, unsigned layer)
{
    return "WARNING: the recording " + path.string() + " holds " + std::to_string(held) + " whole scan lines of the " +
           std::to_string(announced) + " its header announces (the file was cut short); layer " +
           std::to_string(layer + 1) + " shows the lines it holds.";
}

RangerRuve::RangerRuve(LayerStore& store, BuilderReports* reports, const std::filesystem::path& settingsFile,
                       const std::filesystem::path& pulseFile)
    : store_(store),
      reports_(reports),
      settingsFile_(settingsFile),
      builder_(std::make_unique<ScanPointBuilder>(store, reports, pulseFile)),
      thread_(kThreadName, 0, Thread::kDefaultStackSize)
{
    settings_ = ReadLaserScanCfg(settingsFile_);
    values_.averageCount = settings_.AverageCount;
    values_.rangeStart = settings_.RangeStart;
    values_.rangeEnd = settings_.RangeEnd;
    values_.snrMinimum = 0.0f;
    builder_->SetRunFlag(&run_);
    if (!thread_.Start(&RangerRuve::Entry, this))
        Report("ERROR starting the Processing Thread");
}

RangerRuve::~RangerRuve()
{
    run_ = 0;
    {
        std::lock_guard hold(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.Join();
}

void RangerRuve::SetReports(BuilderReports* reports)
{
    reports_ = reports;
    builder_->SetReports(reports);
}

void RangerRuve::Report(const std::string& text)
{
    if (reports_)
        reports_->Message(text);
}

void RangerRuve::Changed()
{
    if (reports_)
        reports_->LayersChanged();
}

void RangerRuve::Progress(unsigned percent)
{
    if (reports_)
        reports_->Progress(percent);
}

bool RangerRuve::IsIdle() const
{
    std::lock_guard hold(mutex_);
    return !running_ && !pending_;
}

void RangerRuve::StopAndWait()
{
    run_ = 0;
    std::unique_lock hold(mutex_);
    idle_.wait(hold, [this] { return (!running_ && !pending_) || stopping_; });
}

void RangerRuve::SetFilePath(const std::filesystem::path& path)
{
    StopAndWait();
    path_ = path;
}

bool RangerRuve::OpenRawFile()
{
    StopAndWait();
    PlaybackFile& raw = builder_->Reader();
    raw.Close();
    run_ = 0;
    if (!raw.Open(path_))
        return false;
    fileOpen_ = true;
    const PlaybackHeader& h = raw.Header();
    header_.Scanner = h.Scanner;
    header_.Digitizer = h.Digitizer;
    header_.Processing = h.Processing;
    header_.Env = h.Env;
    header_.Calibration = h.Calibration;
    header_.PanTiltPosition = h.PanTilt;
    header_.PitchRoll = h.PitchRoll;
    {
        std::lock_guard hold(store_.Lock());
        const ::LayerSettings& layer = store_.GetSettings(layer_).stored;
        header_.Processing.ProcessingStart = layer.RangeMin;
        header_.Processing.ProcessingEnd = layer.RangeMax;
        header_.Processing.Reserved8 = layer.SnrLimit;
        values_.snrMinimum = layer.SnrLimit;
    }
    settings_.WaveformCount = header_.Digitizer.NumSamples;
    settings_.LineCount = header_.Digitizer.NumWaveforms;
    raw.Close();
    SetCommand(kProcessRaw);
    return true;
}

bool RangerRuve::OpenKlrFile()
{
    StopAndWait();
    klr_.CloseRead();
    run_ = 0;
    if (!klr_.OpenRead(path_)) {
        Report(klr_.Error());
        return false;
    }
    fileOpen_ = true;
    if (const RawFileHeader* h = klr_.RawHeader())
        header_ = *h;
    {
        std::lock_guard hold(store_.Lock());
        const ::LayerSettings& layer = store_.GetSettings(layer_).stored;
        header_.Processing.ProcessingStart = layer.RangeMin;
        header_.Processing.ProcessingEnd = layer.RangeMax;
    }
    settings_.WaveformCount = header_.Digitizer.NumSamples;
    settings_.LineCount = header_.Digitizer.NumWaveforms;
    SetCommand(kLoadKlr);
    return true;
}

bool RangerRuve::OpenLasFile()
{
    StopAndWait();
    las_.CloseRead();
    run_ = 0;
    if (!las_.OpenRead(path_)) {
        Report(las_.Error());
        return false;
    }
    fileOpen_ = true;
    SetCommand(kLoadLas);
    return true;
}

void RangerRuve::SetCommand(uint8_t code)
{
    command_ = code;
    run_ = 1;
}

void RangerRuve::StartBuild(unsigned layer)
{
    if (!fileOpen_) {
        Report("ERROR: no file open for processing!");
        return;
    }
    // A build still running (started without a new open) ends before the record changes.
    StopAndWait();
    run_ = 1;
    FillLaserScanCfg(settings_, values_);
    WriteLaserScanCfg(settings_, settingsFile_);  // a settings file that cannot be written is skipped
    if (reports_)
        reports_->StatusText(path_.string());
    layer_ = LayerStore::Clamp(layer);
    Wake();
}

void RangerRuve::RequestRebuild()
{
    SetCommand(kRebuildLayers);
    Wake();
}

void RangerRuve::Wake()
{
    {
        std::lock_guard hold(mutex_);
        pending_ = true;
    }
    wake_.notify_one();
}

void RangerRuve::Entry(void* self) { static_cast<RangerRuve*>(self)->ProcessingThreadLoop(); }

void RangerRuve::ProcessingThreadLoop()
{
    for (;;) {
        {
            std::unique_lock hold(mutex_);
            wake_.wait(hold, [this] { return pending_ || stopping_; });
            if (stopping_)
                break;
            pending_ = false;
            running_ = true;
        }
        if (command_ == kProcessRaw)
            ProcessRawFile();
        // Read again: a command changed while a raw build ran is carried out right after it.
        switch (command_.load()) {
        case kLoadKlr: LoadKlrFile(); break;
        case kLoadLas: LoadLasFile(); break;
        case kRebuildLayers: RebuildLayers(); break;
        default: break;
        }
        Changed();
        {
            std::lock_guard hold(mutex_);
            running_ = false;
            ++finished_;
        }
        idle_.notify_all();
    }
    {
        std::lock_guard hold(mutex_);
        running_ = false;
    }
    idle_.notify_all();
}

void RangerRuve::PrepareSettings()
{
    // The thread's own copy: the window thread may show the record meanwhile.
    LaserScanCfg settings = settings_;
    settings.LineCount = header_.Scanner.Lines;
    settings.WaveformCount = header_.Digitizer.NumWaveforms;
    builder_->SetSettings(settings);
}

void RangerRuve::ProcessRawFile()
{
    const unsigned layer = layer_;
    builder_->SetLayer(layer);
    PrepareSettings();
    if (!builder_->OpenRaw(path_))
        return;
    ScanPointBuilder& b = *builder_;
    // A recording cut short (an interrupted scan keeps its whole header) holds fewer lines than
    // its header announces: the build takes the lines it holds and says so once.
    const uint32_t announced = b.Lines();
    const uint32_t lines = static_cast<uint32_t>(std::min<uint64_t>(announced, b.LinesInFile()));
    if (lines < announced)
        Report(CutRecordingMessage(path_, lines, announced, layer));
    if (b.Header().Scanner.ScanMode == SCAN_MODE_BOW_TIE) {
        for (uint32_t i = 0; i < lines && run_; ++i)
            if (!b.ProcessBowtieLine(i))
                break;
        b.CloseRaw();
        Report("The recording " + path_.string() +
               " is a moving-bowtie scan (scan mode 4): it gives no points, so layer " + std::to_string(layer + 1) +
               " stays empty.");
        return;
    }
    // Without the whole pulse template every waveform would come back without a return: the
    // layer ends empty, as such a build would leave it, but the user hears why and the lines
    // are not read for nothing.
    const bool processable = b.TemplateLoaded();
    if (!processable)
        Report("ERROR: the pulse template " + b.PulseFile().string() +
               " is missing, holds fewer than 100 values or holds no pulse: no waveform can give a return, so layer " +
               std::to_string(layer + 1) + " stays empty. Put the file in place and start the program again.");
    busy_ = true;
    Progress(0);
    uint32_t built = 0;
    for (uint32_t i = 0; processable && i < lines && run_; ++i) {
        Progress(static_cast<unsigned>((i + 1.0) / lines * 100.0));
        if (!b.ProcessLine(i))
            break;  // unreadable line or full layer: the reader or the builder has said so
        ++built;
    }
    // An empty range window also leaves every waveform without a return (the processing range is
    // the window); the view names that case, so only a usable window makes this a surprise.
    if (processable && built > 0 && b.ReturnsFound() == 0 && b.Window().end > b.Window().start)
        Report("No waveform of the " + std::to_string(built) + " lines read from " + path_.string() +
               " gave a return, so layer " + std::to_string(layer + 1) + " stays empty: the pulse template " +
               b.PulseFile().string() + " may not hold the sensor's pulse, or the recording holds no echoes.");
    Progress(0);
    b.UpdateLayerVisibility(layer);
    b.BuildColorTables(layer);
    Changed();
    {
        std::lock_guard hold(store_.Lock());
        store_.GetSettings(layer).rebuild = 1;
    }
    RebuildLayers();
    busy_ = false;
    b.CloseRaw();
}

void RangerRuve::LoadKlrFile()
{
    const unsigned layer = layer_;
    builder_->SetLayer(layer);
    PrepareSettings();
    busy_ = true;
    builder_->LoadKlrPoints(klr_);
    Progress(0);
    builder_->UpdateLayerVisibility(layer);
    builder_->BuildColorTables(layer);
    Changed();
    {
        // Refreshed (and filtered) by the next rebuild.
        std::lock_guard hold(store_.Lock());
        store_.GetSettings(layer).rebuild = 1;
    }
    busy_ = false;
    klr_.CloseRead();
}

void RangerRuve::LoadLasFile()
{
    builder_->SetLayer(layer_);
    busy_ = true;
    builder_->LoadLasPoints(las_);
    las_.CloseRead();
    busy_ = false;
}

void RangerRuve::RebuildLayers()
{
    bool refreshed = false;
    for (unsigned layer = 0; layer < kLayerCount; ++layer) {
        bool flagged = false;
        {
            std::lock_guard hold(store_.Lock());
            LayerSettings& s = store_.GetSettings(layer);
            flagged = s.rebuild && s.stored.Enabled;
            if (flagged)
                s.rebuild = 0;
        }
        if (!flagged)
            continue;
        builder_->UpdateLayerVisibility(layer);
        builder_->BuildColorTables(layer);
        Changed();
        FilterLayer(layer);
        refreshed = true;
    }
    if (refreshed)
        return;
    for (unsigned layer = 0; layer < kLayerCount; ++layer) {
        bool enabled = false;
        {
            std::lock_guard hold(store_.Lock());
            enabled = store_.GetSettings(layer).stored.Enabled != 0;
        }
        if (enabled) {
            builder_->BuildColorTables(layer);
            Changed();
        }
    }
}

void RangerRuve::FilterLayer(unsigned layer)
{
    bool on = false;
    double distance = 0.0;
    {
        std::lock_guard hold(store_.Lock());
        const ::LayerSettings& s = store_.GetSettings(layer).stored;
        on = s.Enabled && s.ClutterOn;
        distance = s.ClutterMinDistance;
    }
    if (!on)
        return;
    builder_->FilterLayer(layer, distance);
    builder_->BuildColorTables(layer);
    std::lock_guard hold(store_.Lock());
    store_.GetSettings(layer).rebuild = 0;
}

}  // namespace ruve
