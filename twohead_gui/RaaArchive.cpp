/*
 * Writes the scan lines of both heads into one archive file at a time. ArchiveLine drives it: it
 * ends the open file when the master head's line reaches the set length or the return count
 * changes, and lets the master's line open the next through OpenFor. WriteRecord lays out each
 * line directly in space reserved in the writer. One lock guards settings, tallies, file and
 * failure state, and the private helpers expect it to be held. A failure switches both heads off
 * until SetArchiving(true) or StopArchive(false) arms them again.
 */
#include "twohead_gui/RaaArchive.h"

#include "protocol/ScanLineRecord.h"
#include "twohead_gui/CalibrationStore.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kLevelArchive = 3;
constexpr uint8_t kLevelArchiveError = 5;

int HeadIndex(int head) { return head == 1 ? 0 : 1; }

// The per-LOS part of a record. It runs for every line of both heads, so it copies straight
// from the record's storage with P fixed at compile time: the per-return arrays of a LOS lie
// side by side in the packed block and are copied whole. LOS are gathered a few dozen at a
// time in a local block first: stores into the caller's bytes could alias the record, and the
// compiler would then reload every array after every store.
template <uint32_t P>
uint8_t* WriteLinesOfSight(uint8_t* p, const ScanLineRecord& record)
{
    // Per LOS there are 16 bytes of angles, 4 of time offset, then 4 + 2 + 1 bytes per return.
    // With P = 2 that makes 34 bytes: ranges at 20, intensities at 28, widths at 32.
    constexpr uint32_t kLosBytes = 20 + 7 * P;
    constexpr uint32_t kChunk = 64;
    const ScanLineLayout& layout = record.Layout();
    const uint8_t* block = record.Block().data();
    const uint32_t los = layout.linesOfSight;
    const uint8_t* timeOffsets = block + layout.timeOffset;
    const uint8_t* intensities = block + layout.intensity;
    const uint8_t* widths = block + layout.fwhm;
    uint8_t local[kChunk * kLosBytes];
    for (uint32_t first = 0; first < los; first += kChunk) {
        // The last block may be shorter: 150 lines of sight go out as 64, 64 and 22.
        const uint32_t count = std::min(kChunk, los - first);
        uint8_t* q = local;
        for (uint32_t i = first; i < first + count; ++i) {
            const float angles[4] = {record.CrossTrackAz(i), record.ForwardTrackEl(i), record.CrossTrackAzOffset(i),
                                     record.ForwardTrackElOffset(i)};
            std::memcpy(q, angles, 16);
            std::memcpy(q + 16, timeOffsets + 4u * i, 4);
            for (uint32_t k = 0; k < P; ++k) {
                const float range = record.Range(i, k);
                std::memcpy(q + 20 + 4 * k, &range, 4);
            }
            std::memcpy(q + 20 + 4 * P, intensities + 2u * P * i, 2u * P);
            std::memcpy(q + 20 + 6 * P, widths + P * i, P);
            q += kLosBytes;
        }
        std::memcpy(p, local, size_t{count} * kLosBytes);
        p += size_t{count} * kLosBytes;
    }
    return p;
}

}  // namespace

bool IsSinglePathComponent(const std::string& text)
{
    if (text == "." || text == "..")
        return false;
    // An empty text passes, since all_of is true for no characters; ArchivePath relies on that for
    // an empty job folder. Other texts must be printable ASCII without separators or colon, so
    // "run 1" passes and "a/b" does not.
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7F && c != '/' && c != '\\' && c != ':';
    });
}

std::optional<fs::path> ArchivePath(const ArchiveSettings& settings, const TimeTag& wire)
{
    if (settings.dataFolder.empty() || !IsSinglePathComponent(settings.jobFolder) ||
        !IsSinglePathComponent(settings.fileTag))
        return std::nullopt;
    const fs::path base = settings.dataFolder.lexically_normal();
    fs::path path = base;
    if (!settings.jobFolder.empty())
        path /= settings.jobFolder;
    path /= raa::FileName(wire, settings.fileTag);
    path = path.lexically_normal();
    // The components were checked one by one; this guards the joined result as well.
    const fs::path relative = path.lexically_relative(base);
    // Seen from /data, /data/job/x gives job/x and is accepted, while /other/x gives ../other/x
    // and is refused. The test works on the path text alone and does not look at the disk.
    if (relative.empty() || *relative.begin() == "..")
        return std::nullopt;
    return path;
}

RaaArchive::RaaArchive(MessageSink* log, const CalibrationStore* calibration, const std::atomic<bool>* debugMessages)
    : log_(log), calibration_(calibration), debug_(debugMessages)
{
}

RaaArchive::~RaaArchive()
{
    std::lock_guard lock(lock_);
    CloseLocked(true);
}

void RaaArchive::SetSettings(const ArchiveSettings& settings)
{
    std::lock_guard lock(lock_);
    // The file length is compared on the master's lines and so takes effect in the open file;
    // folder, tag and scan width are used only by OpenFor and wait for the next one.
    settings_ = settings;
    settings_.fileLengthSeconds =
        std::clamp(settings.fileLengthSeconds, ArchiveSettings::kMinFileLength, ArchiveSettings::kMaxFileLength);
}

ArchiveSettings RaaArchive::Settings() const
{
    std::lock_guard lock(lock_);
    return settings_;
}

void RaaArchive::SetArchiving(bool on)
{
    std::lock_guard lock(lock_);
    enabled_[0] = enabled_[1] = on;
    if (on)
        failed_ = false;
    if (!on && writer_.IsOpen()) {
        Debug("%s", "Archive disabled.");
        CloseLocked(true);
    }
}

bool RaaArchive::ArchivingEnabled(int head) const
{
    std::lock_guard lock(lock_);
    return enabled_[HeadIndex(head)];
}

bool RaaArchive::StopArchive(bool stopped)
{
    std::lock_guard lock(lock_);
    // The close comes first because it can itself set failed_. With stopped false such a failure
    // is then cleared, both heads are armed again and true is returned; with stopped true it stays
    // recorded for a later call.
    CloseLocked(true);
    stopped_ = stopped;
    if (stopped || !failed_)
        return false;
    failed_ = false;
    enabled_[0] = enabled_[1] = true;
    return true;
}

ArchiveTally RaaArchive::Tally(int head) const
{
    std::lock_guard lock(lock_);
    return tally_[HeadIndex(head)];
}

ArchiveState RaaArchive::State() const
{
    std::lock_guard lock(lock_);
    if (writer_.IsOpen())
        return ArchiveState::Writing;
    if (failed_)
        return ArchiveState::Failed;
    return enabled_[0] || enabled_[1] ? ArchiveState::Armed : ArchiveState::Off;
}

void RaaArchive::SetArchiveMaster(int head)
{
    std::lock_guard lock(lock_);
    master_ = head == 2 ? 2 : 1;
}

void RaaArchive::SetSwitchOffHandler(std::function<void()> handler)
{
    std::lock_guard lock(lock_);
    switchOff_ = std::move(handler);
}

bool RaaArchive::FileOpen() const
{
    std::lock_guard lock(lock_);
    return writer_.IsOpen();
}

std::string RaaArchive::FileNameOfHead(int head) const
{
    std::lock_guard lock(lock_);
    return lastFile_[HeadIndex(head)];
}

std::string RaaArchive::CurrentFile() const
{
    std::lock_guard lock(lock_);
    return currentFile_;
}

void RaaArchive::Debug(const char* format, const std::string& text)
{
    if (debug_ && debug_->load())
        Log(log_, kLevelArchive, format, text.c_str());
}

bool RaaArchive::ArchiveLine(int head, const ScanLineRecord& record)
{
    std::function<void()> switchOff;
    bool ok = true;
    {
        std::lock_guard lock(lock_);
        ArchiveTally& tally = tally_[HeadIndex(head)];
        if (!enabled_[HeadIndex(head)] || stopped_) {
            // Lines dropped after a failure count as failed, unless a stop is in force; the others
            // count as not archiving.
            ++(failed_ && !stopped_ ? tally.failed : tally.notArchiving);
            return true;
        }
        uint16_t los = 0;
        uint8_t points = 0;
        record.GetDimensions(los, points);
        // Only the master's line ends a file by length. Once the writer is closed, the same line
        // goes on to OpenFor and becomes the first record of the next file, so no line is lost at
        // the change.
        if (writer_.IsOpen() && head == master_ && raa::FileLengthReached(fileStart_, record.GetTimeTag(), settings_.fileLengthSeconds)) {
            Debug("Completed writing file --> %s", currentFile_);
            CloseLocked(true);
        }
        // Every record of a file has the header's P: a line of another P ends the file, and the
        // master's line opens the next one.
        if (writer_.IsOpen() && points != filePoints_)
            CloseLocked(true);
        if (failed_) {
            ok = false;  // the close could not write the end of the file: archiving went off
        } else if (writer_.IsOpen()) {
            ok = WriteRecord(head, record);
        } else if (head == master_) {
            ok = OpenFor(head, record);
        } else {
            ++tally.beforeFile;
        }
        if (!ok) {
            // The refused line was never counted as written, so it is added here; CloseLocked
            // moves only lines already counted.
            ++tally.failed;
            // Copied under the lock and called after its release, so the handler can use this
            // object's locking methods without blocking on this call.
            switchOff = switchOff_;
        }
    }
    if (switchOff)
        switchOff();
    return ok;
}

bool RaaArchive::OpenFor(int head, const ScanLineRecord& record)
{
    const TimeTag start = record.GetTimeTag();
    const auto path = ArchivePath(settings_, start);
    if (!path) {
        FailOpening(EINVAL, (settings_.dataFolder / settings_.jobFolder / raa::FileName(start, settings_.fileTag)).string());
        return false;
    }
    // Set before the file is opened, so FileNameOfHead names the intended file even when opening
    // fails; the name really used replaces it below.
    lastFile_[HeadIndex(head)] = path->string();
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    const fs::space_info space = fs::space(path->parent_path(), ec);
    // The call to space overwrites ec, so a folder that could not be made shows up as the failure
    // to measure it. Free space exactly equal to minFreeBytes is refused too.
    if (ec || space.available <= settings_.minFreeBytes) {
        FailOpening(ec ? ec.value() : kErrorNoSpace, path->string());
        return false;
    }
    // A name already taken (a file of the same second, from before a reconnection or a restart)
    // is kept as it is: the next free name with a counter is used instead.
    fs::path chosen = *path;
    int error = writer_.Open(chosen);
    // With A.x taken the loop tries A-2.x, A-3.x and so on; an error other than EEXIST ends it at
    // once. If the last counter is taken too, EEXIST remains and is reported as a failure to open.
    for (int n = 2; error == EEXIST && n <= kMaxNameCounter; ++n) {
        chosen = path->parent_path() / (path->stem().string() + "-" + std::to_string(n) + path->extension().string());
        error = writer_.Open(chosen);
    }
    if (error != 0) {
        FailOpening(error, chosen.string());
        return false;
    }
    lastFile_[HeadIndex(head)] = chosen.string();
    currentFile_ = chosen.string();
    // The file's length is measured from the time tag of this line, not from the clock at opening.
    fileStart_ = start;
    enabled_[HeadIndex(head)] = true;
    Log(log_, kLevelArchive, "Archiving data to file --> %s", currentFile_.c_str());

    uint16_t los = 0;
    uint8_t points = 0;
    record.GetDimensions(los, points);
    filePoints_ = points;
    raa::Header header;
    header.azimuthStart = -settings_.scanWidthDeg;
    header.azimuthEnd = settings_.scanWidthDeg;
    header.linesOfSight = los;
    header.pointsPerLos = points;
    if (calibration_) {
        header.head1Calibration = calibration_->Calibration(1);
        header.head2Calibration = calibration_->Calibration(2);
    }
    std::array<uint8_t, raa::kHeaderSize> bytes{};
    header.Write(bytes);
    writer_.Append(bytes, RaaFileWriter::Block::Header);
    return WriteRecord(head, record);
}

bool RaaArchive::WriteRecord(int head, const ScanLineRecord& record)
{
    uint16_t los = 0;
    uint8_t points = 0;
    record.GetDimensions(los, points);
    // The size asked for must equal what WriteRaaRecord produces, since the record is laid out
    // directly in this space.
    uint8_t* to = writer_.Reserve(raa::RecordSize(los, points));
    if (!to) {
        // The file keeps its whole records and their counts; the close says why it ended and
        // switches archiving off.
        CloseLocked(true);
        return false;
    }
    writer_.Commit(WriteRaaRecord(to, head, record),
                   head == 1 ? RaaFileWriter::Block::Head1 : RaaFileWriter::Block::Head2);
    // This count is provisional: if the file loses the line at the end, CloseLocked takes it back.
    ++tally_[HeadIndex(head)].written;
    return true;
}

ArchiveFailure RaaArchive::LastFailure() const
{
    std::lock_guard lock(lock_);
    return failure_;
}

std::string ArchiveFailure::Reason() const
{
    if (error == RaaArchive::kErrorNoSpace)
        return "not enough free disk space to open a file";
    return std::strerror(error);
}

void RaaArchive::SwitchOffAfter(int error, bool writing, const std::string& path)
{
    // Both heads share the file, so both go off. The handler is not called from here, because the
    // lock is held; ArchiveLine does that after releasing it.
    enabled_[0] = enabled_[1] = false;
    failed_ = true;
    failure_ = {error, writing, path};
}

void RaaArchive::FailOpening(int error, const std::string& path)
{
    SwitchOffAfter(error, false, path);
    switch (error) {
    case EACCES:
        Log(log_, kLevelArchiveError, "ERROR - Unable to open archive file, permission denied! --> %s", path.c_str());
        break;
    case EINVAL:
        Log(log_, kLevelArchiveError, "ERROR - Invalid argument opening archive file! --> %s", path.c_str());
        break;
    case kErrorNoSpace:
    case ENOSPC:
        Log(log_, kLevelArchiveError, "ERROR - Not enough disk space to archive data!");
        break;
    default:
        Log(log_, kLevelArchiveError, "ERROR - Couldn't open archive file! --> %s", path.c_str());
        break;
    }
}

void RaaArchive::CloseArchive(bool rewriteCounts)
{
    std::lock_guard lock(lock_);
    CloseLocked(rewriteCounts);
}

void RaaArchive::CloseLocked(bool rewriteCounts)
{
    // Without an open file nothing happens, so callers need not check first and lost lines are not
    // subtracted twice.
    if (!writer_.IsOpen())
        return;
    const int error = writer_.Close(rewriteCounts);
    for (int i = 0; i < 2; ++i) {
        // With 1000 records committed and 990 held in the file, 10 move from written to failed, so
        // the sum of the two tallies stays the same.
        const uint64_t lost = writer_.Committed(i) - writer_.Held(i);
        tally_[i].written -= lost;
        tally_[i].failed += lost;
    }
    if (error == 0)
        return;
    SwitchOffAfter(error, true, currentFile_);
    Log(log_, kLevelArchiveError, "ERROR - Couldn't write archive file! --> %s (%s)", currentFile_.c_str(),
        std::strerror(error));
    Log(log_, kLevelArchiveError, "The file keeps its whole lines: head 1 %llu, head 2 %llu%s",
        static_cast<unsigned long long>(writer_.Held(0)), static_cast<unsigned long long>(writer_.Held(1)),
        writer_.CutBytes() > 0 ? "; the line the disk cut off was removed" : "");
}

size_t WriteRaaRecord(uint8_t* out, int head, const ScanLineRecord& record)
{
    uint16_t los = 0;
    uint8_t points = 0;
    record.GetDimensions(los, points);
    uint8_t* p = out;
    // Copies at the value's own width and moves p on, so the order of the put calls is the
    // record's layout.
    auto put = [&p](const auto& value) {
        std::memcpy(p, &value, sizeof value);
        p += sizeof value;
    };
    put(raa::RecordId(head));
    const TimeTag time = raa::ToFileTime(record.GetTimeTag());
    std::memcpy(p, &time, sizeof time);
    p += sizeof time;
    const ScanLineValues& v = record.GetLineValues();
    put(v.gain);
    const float values[7] = {v.fDigTemp_C,        v.CTD_temperature_C, v.CTD_salinity_psu, v.CTD_pressure_dbar,
                             static_cast<float>(record.RefractiveIndex()), v.startProcessing_m, v.endProcessing_m};
    put(values);
    put(uint32_t{los});
    // Turns the run-time return count into the template's fixed P. Five returns take the default
    // branch, so points has to lie within 1 to 5.
    switch (points) {
    case 1: return static_cast<size_t>(WriteLinesOfSight<1>(p, record) - out);
    case 2: return static_cast<size_t>(WriteLinesOfSight<2>(p, record) - out);
    case 3: return static_cast<size_t>(WriteLinesOfSight<3>(p, record) - out);
    case 4: return static_cast<size_t>(WriteLinesOfSight<4>(p, record) - out);
    default: return static_cast<size_t>(WriteLinesOfSight<5>(p, record) - out);
    }
}

void AppendRaaRecord(std::vector<uint8_t>& out, int head, const ScanLineRecord& record)
{
    uint16_t los = 0;
    uint8_t points = 0;
    record.GetDimensions(los, points);
    const size_t start = out.size();
    out.resize(start + raa::RecordSize(los, points));
    // The pointer is taken after resize, which may move the vector's storage; start is an index
    // and stays valid.
    WriteRaaRecord(out.data() + start, head, record);
}
