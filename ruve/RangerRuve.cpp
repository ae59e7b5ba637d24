/*
 * Fills display layers with points on a thread of its own and phrases the messages about what went
 * wrong on the way. The window thread opens a file, which stores a command, and then starts a
 * build, which wakes the thread; the thread carries out the stored command through the point
 * builder and reports back. Every open and start first waits until the thread is idle, because
 * paths, readers and settings are shared without a lock. The mutex guards the request and running
 * state, while layer settings are read and written under the store's lock. The free functions turn
 * a build's tally into the reason a layer is empty or incomplete.
 */
#include "ruve/RangerRuve.h"

#include <algorithm>
#include <cmath>

#include "utils/NumberText.h"

namespace ruve {

// Layers are counted from 0 in the code and from 1 in the text, here and in the other messages:
// index 0 reads as "layer 1".
std::string CutRecordingMessage(const std::filesystem::path& path, uint64_t held, uint64_t announced, unsigned layer)
{
    return "WARNING: the recording " + path.string() + " holds " + std::to_string(held) + " whole scan lines of the " +
           std::to_string(announced) + " its header announces (the file was cut short); layer " +
           std::to_string(layer + 1) + " shows the lines it holds.";
}

namespace {

// Gives the number with the matching word form: 1 takes `one`, while 0 and everything above 1 take
// `many`.
std::string Count(uint64_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A recording cut, changed, replaced or deleted while its lines were read: one message that names
// it and counts the lines the layer took and the lines lost. Empty when its bytes stayed as they
// were opened (a touch, or the same bytes renamed over it, is no change) and every line was read.
std::string ChangedWhileBuiltMessage(const HeldRecording& held, const std::string& readDigest,
                                     const ScanPointBuilder& b, uint64_t built, uint64_t lines, unsigned layer)
{
    using Kind = HeldRecording::Kind;
    const HeldRecording::Change change = held.Compare(readDigest);
    // A read failure is worth a message even when the comparison finds the bytes unchanged, so
    // both conditions must be clear before the function stays silent.
    const bool failed = !b.ReadFailure().empty();
    if (!failed && change.kind == Kind::Unchanged)
        return {};
    const char* what = " changed while";
    // Each phrase ends so that " layer N was built from it" completes the sentence; a new kind
    // needs a phrase that fits the same way.
    switch (change.kind) {
        case Kind::Cut: what = " was cut while"; break;
        case Kind::Replaced: what = " was replaced by another file while"; break;
        case Kind::Deleted: what = " was deleted while"; break;
        case Kind::WrittenBeforeRead: what = " was written to after it was opened, before"; break;
        default: break;
    }
    std::string text = "The recording " + held.Path().string() + what + " layer " + std::to_string(layer + 1) +
                       " was built from it";
    if (change.sizeNow != change.sizeThen)
        text += " (" + std::to_string(change.sizeThen) + " bytes then, " + std::to_string(change.sizeNow) + " now)";
    const uint64_t lost = failed ? lines - built : 0;
    text += ": the layer holds the points of " + std::to_string(built) + " of its " +
            Count(lines, "scan line", "scan lines") + ", " + std::to_string(lost) + (lost == 1 ? " is" : " are") + " lost";
    if (failed) {
        std::string why = b.ReadFailure();
        // The reader's text goes in brackets inside this sentence, so its own prefix is cut off:
        // "ERROR: bad line" becomes "bad line". The test for position 0 leaves the same words
        // alone further inside the text.
        for (const std::string prefix : {"ERROR, playback file: ", "ERROR: "})
            if (why.rfind(prefix, 0) == 0)
                why.erase(0, prefix.size());
        text += " (" + why + ")";
    } else if (change.kind == Kind::Replaced || change.kind == Kind::Deleted) {
        text += "; they are the recording's as it was opened";
    } else if (change.kind == Kind::WrittenBeforeRead) {
        text += "; they are the recording's as it was written then, not as it was opened";
    } else {
        text += "; the lines read may mix the recording before and after the change";
    }
    return text + ".";
}

// Infinities are listed as well as NaN, since the test is for a finite value. Callers pass fields
// in a fixed order, which is the order the message names them in.
template <typename T>
void NoteIfNotANumber(std::vector<std::string>& out, const char* name, T value)
{
    if (!std::isfinite(value))
        out.push_back(std::string(name) + " = " + numtext::Fixed(static_cast<double>(value), 2));
}

std::string Joined(const std::vector<std::string>& parts)
{
    std::string out;
    for (const std::string& p : parts)
        out += (out.empty() ? "" : ", ") + p;
    return out;
}

std::string WindowText(const ReturnWindow& w)
{
    return numtext::Fixed(w.start, 2) + " to " + numtext::Fixed(w.end, 2) + " m";
}

}  // namespace

std::vector<std::string> NonFiniteRangeValues(const RawFileHeader& h)
{
    std::vector<std::string> out;
    NoteIfNotANumber(out, "refractive index", h.Processing.RefractiveIndex);
    NoteIfNotANumber(out, "T1", h.Calibration.T1);
    NoteIfNotANumber(out, "FF", h.Calibration.FF);
    NoteIfNotANumber(out, "temperature compensation c2", h.Calibration.TEMP_COMP_POLY2);
    NoteIfNotANumber(out, "temperature compensation c1", h.Calibration.TEMP_COMP_POLY1);
    NoteIfNotANumber(out, "temperature compensation c0", h.Calibration.TEMP_COMP_POLY);
    return out;
}

std::vector<std::string> NonFinitePositionValues(const RawFileHeader& h)
{
    std::vector<std::string> out;
    const CalibrationCFG& c = h.Calibration;
    NoteIfNotANumber(out, "AZ_AI_NEG_V_TO_DEG", c.AZ_AI_NEG_V_TO_DEG);
    NoteIfNotANumber(out, "AZ_AI_POS_V_TO_DEG", c.AZ_AI_POS_V_TO_DEG);
    NoteIfNotANumber(out, "EL_AI_NEG_V_TO_DEG", c.EL_AI_NEG_V_TO_DEG);
    NoteIfNotANumber(out, "EL_AI_POS_V_TO_DEG", c.EL_AI_POS_V_TO_DEG);
    NoteIfNotANumber(out, "X_OFFSET_M", c.X_OFFSET_M);
    NoteIfNotANumber(out, "Y_OFFSET_M", c.Y_OFFSET_M);
    NoteIfNotANumber(out, "Z_OFFSET_M", c.Z_OFFSET_M);
    NoteIfNotANumber(out, "FRONT_GLASS_TO_FRONT_SENSOR_M", c.FRONT_GLASS_TO_FRONT_SENSOR_M);
    NoteIfNotANumber(out, "pan", h.PanTiltPosition.Pan);
    NoteIfNotANumber(out, "tilt", h.PanTiltPosition.Tilt);
    return out;
}

// Goes through the stages a waveform passes and returns the first that accounts for the loss:
// lines, waveforms, finite ranges, returns, window, SNR, scanner angle, position. The order
// matters, as later tests rely on earlier ones having been ruled out. An empty result means either
// that there are points or that no stage explains their absence.
std::string EmptyBuildReason(const BuildTally& t, const ReturnWindow& w, const RawFileHeader& header)
{
    if (t.points > 0)
        return {};
    if (t.lines == 0)
        return "the recording holds no scan line that could be read";
    if (t.waveforms == 0)
        return "its scan lines hold no waveforms (its header gives 0 waveforms a line)";
    // Returns dropped for a bad time offset or range are counted apart from `returns`, so
    // `returns` can be 0 although echoes were found. With 5 bad offsets and 3 bad ranges the text
    // speaks of 8 returns.
    const uint64_t notANumber = t.nanTimeOffset + t.nanRange;
    if (t.returns == 0 && notANumber > 0) {
        // The more frequent cause is the one named, and a tie goes to the time offsets. Header
        // values are listed only for the range case.
        if (t.nanTimeOffset >= t.nanRange)
            return "the time offsets of its waveforms are not numbers, so none of the " +
                   Count(notANumber, "return found has a range", "returns found has a range");
        const std::vector<std::string> values = NonFiniteRangeValues(header);
        return "none of the " + Count(notANumber, "return found has a range that is a number",
                                      "returns found has a range that is a number") +
               (values.empty() ? std::string() : ": its header holds " + Joined(values));
    }
    // Not a single return was found here, not even one with a bad range. Non-finite header values
    // are still named as the cause if there are any.
    if (t.returns == 0) {
        if (const std::vector<std::string> values = NonFiniteRangeValues(header); !values.empty())
            return "no waveform of its " + Count(t.lines, "line", "lines") + " gave a return: its header holds " +
                   Joined(values);
        return {};  // no echo at all: said by the build's own message
    }
    // `returns` is above 0 from here on, so equality means that the window really rejected every
    // return and not that 0 equals 0.
    if (t.outsideWindow == t.returns)
        return "none of its " + Count(t.returns, "return lies", "returns lies") + " in the range window " +
               WindowText(w);
    // The SNR minimum is blamed only when no return was lost for want of an angle or a finite
    // position. The count leaves out what the window rejected: 50 returns with 20 outside give
    // "none of its 30 returns in the range window".
    if (t.belowSnr > 0 && t.unplaced == 0 && t.nonFinitePosition == 0)
        return "none of its " + Count(t.returns - t.outsideWindow, "return", "returns") + " in the range window " +
               WindowText(w) + " reaches the SNR minimum of " + numtext::Fixed(w.snrMinimum, 1);
    if (t.unplaced > 0 && t.nonFinitePosition == 0)
        return "its header gives " + std::to_string(header.Scanner.PointsPerLine) +
               " points a line, so none of its " + Count(t.unplaced, "return has", "returns has") +
               " a scanner angle to place it";
    // A non-finite position outranks a missing scanner angle when both occur. If all the listed
    // header values are finite, the line angles are what is left to name.
    if (t.nonFinitePosition > 0) {
        const std::vector<std::string> values = NonFinitePositionValues(header);
        return "the positions of its " + Count(t.nonFinitePosition, "return are", "returns are") +
               " not numbers: " +
               (values.empty() ? std::string("its line angles are not numbers") : "its header holds " + Joined(values));
    }
    return {};
}

// Tests a header's scan mode against the file's length: the record size is worked out as if the
// mode were raster, and the file must have exactly the length that `lines` such records give.
bool HoldsRasterLines(const std::filesystem::path& path, const RawFileHeader& header, uint64_t lines)
{
    // A copy is changed, so the caller's header keeps the scan mode it was read with.
    ScannerCFG raster = header.Scanner;
    raster.ScanMode = SCAN_MODE_STABLE_RASTER;
    const uint64_t record = RawLineLayout::FromBlocks(raster, header.Digitizer).RecordSize();
    std::error_code error;
    const uint64_t size = std::filesystem::file_size(path, error);
    // file_size returns the largest possible value on failure, hence the check of the error first.
    // A record size of 0 is refused because a file holding nothing but a header would then match
    // any number of lines.
    return !error && record > 0 && (size == RawFileLength(lines, record) || size == sizeof(RawFileHeader) + lines * record);
}

std::string NonFiniteMessage(const std::filesystem::path& path, const BuildTally& t, unsigned layer)
{
    // Silent when no point was left, because the closing words count the points the layer does
    // show; an empty layer gets its reason from EmptyBuildReason or PointFileLoaded instead.
    if (t.NonFinite() == 0 || t.points == 0)
        return {};
    std::vector<std::string> parts;
    if (t.nanTimeOffset > 0)
        parts.push_back(std::to_string(t.nanTimeOffset) + " with a time offset that is not a number");
    if (t.nanRange > 0)
        parts.push_back(std::to_string(t.nanRange) + " with a range that is not a number");
    if (t.nonFinitePosition > 0)
        parts.push_back(std::to_string(t.nonFinitePosition) + " with a position that is not a number");
    return "WARNING: " + Count(t.NonFinite(), "return", "returns") + " of " + path.string() +
           (t.NonFinite() == 1 ? " was" : " were") + " left out of layer " + std::to_string(layer + 1) + ": " + Joined(parts) + ". The layer shows its " +
           Count(t.points, "other point", "other points") + ".";
}

// The settings and the builder's run flag are set before the thread starts, since the thread uses
// both without a lock. A thread that fails to start is only reported, and only if `reports` was
// given here.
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
    // The builder gets the address of the same flag that StopAndWait clears, so its own work can
    // see a stop request too.
    builder_->SetRunFlag(&run_);
    if (!thread_.Start(&RangerRuve::Entry, this))
        Report("ERROR starting the Processing Thread");
}

// Clearing the run flag lets a running command end early, and the join then keeps the members
// alive until the thread has left them.
RangerRuve::~RangerRuve()
{
    run_ = 0;
    {
        std::lock_guard hold(mutex_);
        // Set under the mutex so that the thread cannot test its wait condition, miss the change
        // and then sleep through the notification.
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.Join();
}

// The pointer is plain and the thread reads it without a lock, so it must not be changed while a
// command runs. The builder holds its own copy and has to be told as well.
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
    // A waiting request counts as work: between Wake and the moment the thread takes the request,
    // `running_` is still false.
    return !running_ && !pending_;
}

// Leaves the run flag at 0, so whoever starts new work has to set it again, as SetCommand and
// StartBuild do. A request that is still waiting is taken up and ends early rather than being
// discarded. Must not be called from the builder's thread, which would wait for its own command to
// finish.
void RangerRuve::StopAndWait()
{
    run_ = 0;
    std::unique_lock hold(mutex_);
    idle_.wait(hold, [this] { return (!running_ && !pending_) || stopping_; });
}

void RangerRuve::SetFilePath(const std::filesystem::path& path)
{
    StopAndWait();
    // Another name is another recording: the one held is of no concern any more.
    if (path != path_)
        held_.Close();
    path_ = path;
}

// Reads only the header here; the lines are read later, when StartBuild wakes the thread and
// ProcessRawFile opens the recording again.
bool RangerRuve::OpenRawFile()
{
    StopAndWait();
    // This is the reader the build uses as well, which is why the thread must be idle before it is
    // closed and reopened.
    PlaybackFile& raw = builder_->Reader();
    raw.Close();
    run_ = 0;
    // From here on the recording is the file held open now: its header and every build's lines
    // are read from it, whatever becomes of its name.
    const bool held = held_.Open(path_);
    // When the recording cannot be held open, it is read by its name instead. ProcessRawFile makes
    // the same choice.
    if (!raw.Open(held ? held_.ReadPath() : path_, path_)) {
        held_.Close();
        return false;
    }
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
        // `::LayerSettings` is the stored record inside the store's own `LayerSettings`, so the
        // leading colons matter. The layer is the one last given to StartBuild, or 0 before the
        // first build.
        const ::LayerSettings& layer = store_.GetSettings(layer_).stored;
        header_.Processing.ProcessingStart = layer.RangeMin;
        header_.Processing.ProcessingEnd = layer.RangeMax;
        header_.Processing.Reserved8 = layer.SnrLimit;
        values_.snrMinimum = layer.SnrLimit;
    }
    // These are the counts of the record the dialog shows. PrepareSettings replaces both in the
    // build's own copy, where LineCount comes from the scanner block and WaveformCount from
    // NumWaveforms.
    settings_.WaveformCount = header_.Digitizer.NumSamples;
    settings_.LineCount = header_.Digitizer.NumWaveforms;
    raw.Close();
    SetCommand(kProcessRaw);
    return true;
}

// Unlike a raw recording, the .KLR reader stays open after this call: LoadKlrFile reads its points
// and closes it.
bool RangerRuve::OpenKlrFile()
{
    StopAndWait();
    klr_.CloseRead();
    held_.Close();
    run_ = 0;
    if (!klr_.OpenRead(path_)) {
        Report(klr_.Error());
        return false;
    }
    fileOpen_ = true;
    // A file that brings no raw header leaves the earlier blocks of `header_` in place, apart from
    // the range taken from the layer below.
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

// Leaves `header_` and the counts in the settings record untouched. The reader stays open until
// LoadLasFile has read the points.
bool RangerRuve::OpenLasFile()
{
    StopAndWait();
    las_.CloseRead();
    held_.Close();
    run_ = 0;
    if (!las_.OpenRead(path_)) {
        Report(las_.Error());
        return false;
    }
    fileOpen_ = true;
    SetCommand(kLoadLas);
    return true;
}

// Only one command is kept, so a later one replaces it.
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
    // StopAndWait has just cleared the flag; without this line the build would stop before its
    // first scan line.
    run_ = 1;
    FillLaserScanCfg(settings_, values_);
    WriteLaserScanCfg(settings_, settingsFile_);  // a settings file that cannot be written is skipped
    if (reports_)
        reports_->StatusText(path_.string());
    // Stored before the wake, so the thread finds the right layer when it takes the request.
    layer_ = LayerStore::Clamp(layer);
    Wake();
}

// Does not stop a running build. If a raw build is under way, the thread finds the new command
// right after it, and the waiting request then causes one more pass.
void RangerRuve::RequestRebuild()
{
    SetCommand(kRebuildLayers);
    Wake();
}

// The request is a flag and not a counter: two calls during one command lead to a single further
// pass.
void RangerRuve::Wake()
{
    {
        std::lock_guard hold(mutex_);
        pending_ = true;
    }
    wake_.notify_one();
}

void RangerRuve::Entry(void* self) { static_cast<RangerRuve*>(self)->ProcessingThreadLoop(); }

// Sleeps until there is a request, carries out the stored command, then announces itself idle. The
// mutex is held only around the state changes, never during a command, so the window thread can
// ask for the state or a stop at any time.
void RangerRuve::ProcessingThreadLoop()
{
    for (;;) {
        {
            std::unique_lock hold(mutex_);
            wake_.wait(hold, [this] { return pending_ || stopping_; });
            // Tested before the request, so a request still waiting at shutdown is dropped.
            if (stopping_)
                break;
            // Both flags change under one lock, so IsIdle cannot catch a moment in which neither
            // is set.
            pending_ = false;
            running_ = true;
        }
        // A raw build is not a case of the switch below, so an unchanged command 1 falls through
        // to its default. If a rebuild was requested meanwhile, the second read finds 4 and the
        // layers are refreshed in the same pass.
        if (command_ == kProcessRaw)
            ProcessRawFile();
        // Read again: a command changed while a raw build ran is carried out right after it.
        switch (command_.load()) {
        case kLoadKlr: LoadKlrFile(); break;
        case kLoadLas: LoadLasFile(); break;
        case kRebuildLayers: RebuildLayers(); break;
        default: break;
        }
        // Announced while the thread still counts as running, so whoever waits for idle continues
        // only after this call has returned.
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
    // Wakes a caller still inside StopAndWait, whose condition also accepts `stopping_`; otherwise
    // a request dropped at shutdown would keep it waiting.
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

// Builds one layer from the recording: open, check the scan mode and template, read the lines,
// explain what is missing, store the result, draw, and only then report the collected notes. The
// run flag is tested before each line, and a stopped build still goes through the later steps with
// the lines it has.
void RangerRuve::ProcessRawFile()
{
    // Taken once, so that the points, the stored settings and the messages all concern the same
    // layer.
    const unsigned layer = layer_;
    builder_->SetLayer(layer);
    PrepareSettings();
    // The file held since the open, whatever became of its name since.
    const std::filesystem::path readFrom = held_.IsOpen() ? held_.ReadPath() : path_;
    held_.BeginRead();
    if (!builder_->OpenRaw(readFrom, path_))
        return;
    ScanPointBuilder& b = *builder_;
    // What the build has to say of its recording is said once its layer is drawn: a box before
    // it would stand over a view that does not show the recording yet.
    std::vector<std::string> notes;
    // A recording cut short (an interrupted scan keeps its whole header) holds fewer lines than
    // its header announces: the build takes the lines it holds and says so once.
    const uint32_t announced = b.Lines();
    // A header announcing 500 lines over a file that holds 320 gives 320 and a note; surplus lines
    // in the file are not read.
    const uint32_t lines = static_cast<uint32_t>(std::min<uint64_t>(announced, b.LinesInFile()));
    const bool bowtie = b.Header().Scanner.ScanMode == SCAN_MODE_BOW_TIE;
    // The length is compared only when the file seems too short for its bowtie records. A
    // recording with all its bowtie lines is taken at its word.
    if (bowtie && lines < announced && HoldsRasterLines(readFrom, b.Header(), announced)) {
        b.CloseRaw();
        const std::string why = "the recording says it is a moving-bowtie scan (scan mode 4), but its line records are "
                                "those of a raster scan: its header's scan mode is wrong";
        Report("ERROR: " + path_.string() + ": " + why + ", so layer " + std::to_string(layer + 1) + " stays empty.");
        NoteEmpty(layer, why);
        return;
    }
    if (lines < announced)
        notes.push_back(CutRecordingMessage(path_, lines, announced, layer));
    if (bowtie) {
        // The lines are run through the builder although they yield no points; the loop ends at
        // the first one it refuses or when the run flag is cleared.
        for (uint32_t i = 0; i < lines && run_; ++i)
            if (!b.ProcessBowtieLine(i))
                break;
        b.CloseRaw();
        for (const std::string& note : notes)
            Report(note);
        Report("The recording " + path_.string() +
               " is a moving-bowtie scan (scan mode 4): it gives no points, so layer " + std::to_string(layer + 1) +
               " stays empty.");
        NoteEmpty(layer, "the recording is a moving-bowtie scan (scan mode 4), which gives no points");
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
        // Counts the line about to be read: with 8 lines the first shows 12 (12.5 cut down) and
        // the last 100. `lines` cannot be 0 inside the loop.
        Progress(static_cast<unsigned>((i + 1.0) / lines * 100.0));
        if (!b.ProcessLine(i))
            break;  // unreadable line (said below, once) or full layer (the builder has said so)
        // Reached only after a line succeeded, so `built` leaves out the one that ended the loop.
        ++built;
    }
    held_.EndRead();
    // The digest of what the build read is compared with the recording as it was opened, so this
    // has to come after the last line.
    if (const std::string note = ChangedWhileBuiltMessage(held_, b.FinishDigest(readFrom), b, built, lines, layer);
        !note.empty())
        notes.push_back(note);
    // An empty range window also leaves every waveform without a return (the processing range is
    // the window); the view names that case, so only a usable window makes this a surprise.
    const bool usableWindow = b.Window().end > b.Window().start;
    const BuildTally& tally = b.Tally();
    std::string why = processable ? EmptyBuildReason(tally, b.Window(), b.Header()) : std::string();
    // Without the test for returns above 0, a build with no returns at all would also pass as
    // emptied by the window, as 0 equals 0.
    const bool windowTookAll = tally.returns > 0 && tally.outsideWindow == tally.returns;
    // The last resort: lines were read through a usable window, nothing came back, and
    // EmptyBuildReason found no cause. The same reason goes to the view through `why` and to the
    // user as a note.
    if (processable && built > 0 && usableWindow && tally.returns == 0 && why.empty()) {
        why = "no waveform gave a return: the pulse template " + b.PulseFile().string() +
              " may not hold the sensor's pulse, or the recording holds no echoes";
        notes.push_back("No waveform of the " + std::to_string(built) + " lines read from " + path_.string() +
               " gave a return, so layer " + std::to_string(layer + 1) + " stays empty: the pulse template " +
               b.PulseFile().string() + " may not hold the sensor's pulse, or the recording holds no echoes.");
    } else if (processable && built > 0 && usableWindow && !why.empty() && !windowTookAll &&
               tally.belowSnr == 0) {
        // The window and the SNR minimum are the user's own and the view names them; anything
        // else that emptied the layer is the recording's and gets its one message.
        notes.push_back("Layer " + std::to_string(layer + 1) + " stays empty: " + why + " (" + path_.string() + ").");
    }
    if (const std::string note = NonFiniteMessage(path_, tally, layer); processable && !note.empty())
        notes.push_back(note);
    {
        // Keeps the window the points were really built with, next to the reason for an empty
        // layer. `emptyWhy` is written on every build that gets here, so an old reason is cleared
        // when the new build gives points.
        std::lock_guard hold(store_.Lock());
        LayerSettings& s = store_.GetSettings(layer);
        s.builtFromRecording = true;
        s.builtRangeMin = b.Window().start;
        s.builtRangeMax = b.Window().end;
        s.emptyWhy = processable ? why : "the pulse template " + b.PulseFile().string() + " cannot be used";
    }
    Progress(0);
    b.UpdateLayerVisibility(layer);
    b.BuildColorTables(layer);
    Changed();
    {
        std::lock_guard hold(store_.Lock());
        // Marks the layer for the RebuildLayers call below, which also applies the clutter filter.
        // A disabled layer is passed over there and keeps its mark.
        store_.GetSettings(layer).rebuild = 1;
    }
    RebuildLayers();
    // Held back until here because the layer has been drawn and filtered by now.
    for (const std::string& note : notes)
        Report(note);
    busy_ = false;
    b.CloseRaw();
}

void RangerRuve::NoteEmpty(unsigned layer, const std::string& why)
{
    std::lock_guard hold(store_.Lock());
    LayerSettings& s = store_.GetSettings(layer);
    s.builtFromRecording = false;
    s.emptyWhy = why;
}

void RangerRuve::PointFileLoaded(unsigned layer)
{
    const BuildTally& t = builder_->Tally();
    // Says nothing when no point was kept; that case is dealt with below.
    if (const std::string note = NonFiniteMessage(path_, t, layer); !note.empty())
        Report(note);
    if (t.points > 0)
        return;
    if (t.nonFinitePosition > 0) {
        const std::string why = "the positions of its " + Count(t.nonFinitePosition, "point are", "points are") +
                                " not numbers";
        Report("Layer " + std::to_string(layer + 1) + " stays empty: " + why + " (" + path_.string() + ").");
        NoteEmpty(layer, why);
    } else {
        // A file without points raises no message: the reason is only stored with the layer.
        NoteEmpty(layer, "the file holds no points");
    }
}

// Loads from the reader OpenKlrFile left open, and closes it at the end, so another load needs
// another open.
void RangerRuve::LoadKlrFile()
{
    const unsigned layer = layer_;
    builder_->SetLayer(layer);
    PrepareSettings();
    busy_ = true;
    builder_->LoadKlrPoints(klr_);
    PointFileLoaded(layer);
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

// Does without PrepareSettings, as opening a LAS file fills in no header to take the counts from.
void RangerRuve::LoadLasFile()
{
    builder_->SetLayer(layer_);
    busy_ = true;
    builder_->LoadLasPoints(las_);
    PointFileLoaded(layer_);
    las_.CloseRead();
    busy_ = false;
}

// Refreshes the enabled layers marked for rebuild. If there are none, it recomputes just the
// colour tables of every enabled layer, so a request is never without effect while a layer is
// enabled.
void RangerRuve::RebuildLayers()
{
    bool refreshed = false;
    for (unsigned layer = 0; layer < kLayerCount; ++layer) {
        bool flagged = false;
        {
            std::lock_guard hold(store_.Lock());
            LayerSettings& s = store_.GetSettings(layer);
            // A marked layer that is disabled keeps its mark and is refreshed by the first rebuild
            // after it is enabled. The lock is released before the builder starts its work.
            flagged = s.rebuild && s.stored.Enabled;
            if (flagged)
                s.rebuild = 0;
        }
        if (!flagged)
            continue;
        builder_->UpdateLayerVisibility(layer);
        builder_->BuildColorTables(layer);
        // The view hears of the layer before the clutter filter runs; the filtered state is
        // announced by a later call, at the latest when the command ends.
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
        // The switch and the distance are copied under the lock, and the filter then works with
        // the copies after the lock is released.
        std::lock_guard hold(store_.Lock());
        const ::LayerSettings& s = store_.GetSettings(layer).stored;
        on = s.Enabled && s.ClutterOn;
        distance = s.ClutterMinDistance;
    }
    if (!on)
        return;
    builder_->FilterLayer(layer, distance);
    // RebuildLayers made the tables before the filter ran, so they are made again from the
    // filtered layer.
    builder_->BuildColorTables(layer);
    std::lock_guard hold(store_.Lock());
    store_.GetSettings(layer).rebuild = 0;
}

}  // namespace ruve
