/*
 * Plays an archive file back as if its scan lines were arriving from the heads. Open checks the
 * header and sizes record_; then the thread in Loop reads one record per pass while the mode is
 * playing or resumed, rebuilds it in record_ and hands it to the sink. SeekReplay pauses and shows
 * the line at the new place. The file, its position and record_ are shared under lock_, and the
 * methods ending in Locked, like RecordAt and FindRecordAfter, expect the caller to hold it.
 */
#include "twohead_gui/RaaReplay.h"

#include "twohead_gui/GuiMessageLevels.h"
#include "twohead_gui/HeadLineSink.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace {

template <typename T>
T Get(const uint8_t* bytes)
{
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

constexpr size_t kScanChunk = 1 << 16;

}  // namespace

RaaReplay::RaaReplay(MessageSink* log, HeadLineSink* sink, const std::atomic<bool>* debugMessages)
    : log_(log), sink_(sink), debug_(debugMessages)
{
}

RaaReplay::~RaaReplay()
{
    // The thread is joined before lock_ is taken: Loop takes the same lock, so joining while
    // holding it could wait forever.
    thread_.RequestStop();
    thread_.Join();
    std::lock_guard lock(lock_);
    CloseLocked();
}

bool RaaReplay::StartThread()
{
    return thread_.Start(&RaaReplay::Entry, this);
}

void RaaReplay::SetEndHandler(std::function<void()> handler)
{
    std::lock_guard lock(lock_);
    endHandler_ = std::move(handler);
}

// The previous file is closed first, so after a failure no file is open. On success the position
// is just past the header, at the first record. The play mode is left as it is: if it is already
// playing, the thread starts on the new file at its next pass.
RaaReplay::OpenResult RaaReplay::Open(const std::string& path)
{
    std::lock_guard lock(lock_);
    CloseLocked();
    bytesRead_ = 0;
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_)
        return OpenResult::CannotOpen;
    path_ = path;
    std::fseek(file_, 0, SEEK_END);
    // Measured once; reading ends at this size even if the file grows afterwards.
    fileSize_ = std::ftell(file_);
    if (!ReadHeaderLocked()) {
        CloseLocked();
        return OpenResult::Invalid;
    }
    return OpenResult::Ok;
}

void RaaReplay::Close()
{
    std::lock_guard lock(lock_);
    CloseLocked();
}

void RaaReplay::CloseLocked()
{
    if (file_)
        std::fclose(file_);
    file_ = nullptr;
}

bool RaaReplay::IsOpen() const
{
    std::lock_guard lock(lock_);
    return file_ != nullptr;
}

raa::Header RaaReplay::FileHeader() const
{
    std::lock_guard lock(lock_);
    return header_;
}

int64_t RaaReplay::Position() const
{
    std::lock_guard lock(lock_);
    return file_ ? std::ftell(file_) : 0;
}

bool RaaReplay::ReadHeaderLocked()
{
    std::array<uint8_t, raa::kHeaderSize> bytes{};
    std::fseek(file_, 0, SEEK_SET);
    if (std::fread(bytes.data(), 1, bytes.size(), file_) != bytes.size())
        return false;
    bytesRead_ += bytes.size();
    header_ = raa::Header::Read(bytes);
    if (!header_.Valid())
        return false;
    // A missing elevation angle keeps the record from converting: replayed lines carry their
    // angles and ranges already converted.
    record_.SetDimensions(header_.linesOfSight, header_.pointsPerLos, ScanLineRecord::kMissing, 2.0f, 2.0f, 1.0);
    block_.assign(record_.PackedSize(), 0);
    return true;
}

// Tells whether a believable record starts at `offset` and returns its full size. Two id bytes can
// turn up by chance inside the data, so the time tag, the LOS count and the room left in the file
// must fit as well. It moves the file position, so callers seek again before they read.
std::optional<size_t> RaaReplay::RecordAt(int64_t offset)
{
    if (offset < 0 || offset + static_cast<int64_t>(raa::kRecordFixedSize) > fileSize_)
        return std::nullopt;
    std::array<uint8_t, raa::kRecordFixedSize> fixed{};
    if (std::fseek(file_, offset, SEEK_SET) != 0 || std::fread(fixed.data(), 1, fixed.size(), file_) != fixed.size())
        return std::nullopt;
    if (!raa::HeadOfRecordId(Get<uint16_t>(fixed.data())))
        return std::nullopt;
    TimeTag time;
    std::memcpy(&time, fixed.data() + 2, sizeof time);
    // The file's time convention applies here: full year, month from 1. Second 60 is let through
    // for a leap second.
    if (time.GetYearField() < 1900 || time.GetMonthField() < 1 || time.GetMonthField() > 12 || time.GetDay() < 1 ||
        time.GetDay() > 31 || time.GetHour() > 23 || time.GetMinute() > 59 || time.GetSecond() > 60)
        return std::nullopt;
    const uint32_t los = Get<uint32_t>(fixed.data() + raa::kRecordLosCountOffset);
    if (los < 1 || los > raa::kMaxLinesOfSight)
        return std::nullopt;
    // The record stores its own L but no P, so P comes from the header: L = 100 and P = 5 give 49
    // + 100 * 55 = 5549 bytes. A record cut off by the end of the file is refused below.
    const size_t size = raa::RecordSize(los, header_.pointsPerLos);
    if (offset + static_cast<int64_t>(size) > fileSize_)
        return std::nullopt;
    return size;
}

// Searches for the next offset that passes RecordAt, or returns the file size when there is none.
// The result is always beyond a starting offset inside the file, so callers that loop on it make
// progress.
int64_t RaaReplay::FindRecordAfter(int64_t offset)
{
    std::vector<uint8_t> chunk(kScanChunk);
    // Each step is one byte shorter than the chunk, so an id split between two chunks is seen
    // whole in the second.
    for (int64_t base = offset + 1; base + 1 < fileSize_; base += static_cast<int64_t>(kScanChunk) - 1) {
        if (std::fseek(file_, base, SEEK_SET) != 0)
            break;
        const size_t n = std::fread(chunk.data(), 1, chunk.size(), file_);
        for (size_t j = 0; j + 1 < n; ++j) {
            // Both record ids, 0x3D53 and 0x3D54, are stored low byte first.
            if ((chunk[j] != 0x53 && chunk[j] != 0x54) || chunk[j + 1] != 0x3D)
                continue;
            const int64_t candidate = base + static_cast<int64_t>(j);
            if (RecordAt(candidate))
                return candidate;
        }
        if (n < chunk.size())
            break;
    }
    return fileSize_;
}

std::optional<int> RaaReplay::ReadRaaRecord()
{
    std::lock_guard lock(lock_);
    return ReadRecordLocked();
}

// Reads the record at the file position into record_ and returns its head, leaving the position at
// the following record. Over a damaged stretch it skips to the next record RecordAt accepts.
std::optional<int> RaaReplay::ReadRecordLocked()
{
    if (!file_)
        return std::nullopt;
    int64_t position = std::ftell(file_);
    if (position >= fileSize_)
        return std::nullopt;
    std::optional<size_t> size = RecordAt(position);
    if (!size) {
        const int64_t next = FindRecordAfter(position);
        ++resyncs_;
        Log(log_, guilevel::kWarning, "Replay: no record at byte %lld of %s, went on at byte %lld",
            static_cast<long long>(position), path_.c_str(), static_cast<long long>(next));
        position = next;
        size = RecordAt(position);
        if (!size) {
            // Standing at the end lets Loop see that the file is finished instead of trying the
            // same stretch again.
            std::fseek(file_, 0, SEEK_END);
            return std::nullopt;
        }
    }
    bytes_.resize(*size);
    if (std::fseek(file_, position, SEEK_SET) != 0 || std::fread(bytes_.data(), 1, *size, file_) != *size)
        return std::nullopt;
    bytesRead_ += *size;

    const uint8_t* p = bytes_.data();
    const int head = *raa::HeadOfRecordId(Get<uint16_t>(p));
    TimeTag fileTime;
    std::memcpy(&fileTime, p + 2, sizeof fileTime);
    const TimeTag wire = raa::ToWireTime(fileTime);
    // The record takes its time from a packed block, so one is made up that is zero except for the
    // time tag at its front, turned back to the wire convention.
    std::fill(block_.begin(), block_.end(), 0);
    std::memcpy(block_.data(), &wire, sizeof wire);
    record_.Unpack(block_);
    ScanLineValues values;
    // The fixed part is 2 bytes of id and 14 of time, so the gain sits at 16 and the floats follow
    // from 17 in steps of 4. The one at 33, the refractive index, is not passed on.
    values.gain = p[16];
    values.fDigTemp_C = Get<float>(p + 17);
    values.CTD_temperature_C = Get<float>(p + 21);
    values.CTD_salinity_psu = Get<float>(p + 25);
    values.CTD_pressure_dbar = Get<float>(p + 29);
    values.startProcessing_m = Get<float>(p + 37);
    values.endProcessing_m = Get<float>(p + 41);
    record_.SetLineValues(values);

    const uint32_t los = Get<uint32_t>(p + raa::kRecordLosCountOffset);
    const uint32_t points = header_.pointsPerLos;
    p += raa::kRecordFixedSize;
    LineOfSight line;
    line.azimuthOffset = 0.0f;
    line.elevationOffset = 0.0f;
    line.widths = std::array<uint8_t, 5>{};
    // LOS beyond the header's L do not fit the replay record and are dropped; LOS the record
    // lacks stay empty.
    for (uint32_t i = 0; i < std::max<uint32_t>(los, header_.linesOfSight); ++i) {
        line = LineOfSight{};
        // Needed before the widths are filled in through the dereference below.
        line.widths = std::array<uint8_t, 5>{};
        if (i < los) {
            line.azimuth = Get<float>(p);
            line.elevation = Get<float>(p + 4);
            line.azimuthOffset = Get<float>(p + 8);
            line.elevationOffset = Get<float>(p + 12);
            line.timeOffset = Get<float>(p + 16);
            p += raa::kLosFixedSize;
            for (uint32_t k = 0; k < points; ++k, p += 4)
                line.ranges[k] = Get<float>(p);
            for (uint32_t k = 0; k < points; ++k, p += 2)
                line.intensities[k] = Get<uint16_t>(p);
            for (uint32_t k = 0; k < points; ++k, ++p)
                (*line.widths)[k] = *p;
        } else {
            line.azimuthOffset = 0.0f;
            line.elevationOffset = 0.0f;
        }
        record_.SetLineOfSight(i, line);
    }
    return head;
}

// Moves to about `percent` of the records and leaves replay paused there; false only when no file
// is open. The walk reads the fixed part of every record on the way, so a far target in a long
// file takes longer.
bool RaaReplay::SeekReplay(double percent)
{
    std::lock_guard lock(lock_);
    bytesRead_ = 0;
    if (!file_)
        return false;
    mode_ = kModePaused;
    const auto p0 = static_cast<int64_t>(raa::kHeaderSize);
    const std::optional<size_t> first = RecordAt(p0);
    if (!first) {
        std::fseek(file_, p0, SEEK_SET);
        return true;
    }
    // Whole records of the first record's size, as the slider reads the file...
    const int64_t recordSize = static_cast<int64_t>(*first);
    const int64_t records = (fileSize_ - p0) / recordSize;
    const double fraction = std::clamp(percent, 0.0, 100.0) / 100.0;
    // With 200 records of 5549 bytes, 25 percent gives 50 * 5549 + 923 = 278373. At 100 percent of
    // such a file the target is its end, and no line is shown.
    const int64_t target = static_cast<int64_t>(std::floor(static_cast<double>(records) * fraction)) * recordSize + p0;
    // ... but landed on a real record boundary: walk the records, so records of another size
    // or a damaged stretch cannot put the reader mid-record.
    int64_t position = p0;
    // Ends for damaged files too: each pass moves forward, and the target is never beyond the file
    // size.
    while (position < target) {
        if (const auto size = RecordAt(position)) {
            position += static_cast<int64_t>(*size);
        } else {
            position = FindRecordAfter(position);
            ++resyncs_;
        }
    }
    bytesRead_ = static_cast<uint64_t>(position);
    std::fseek(file_, position, SEEK_SET);
    if (const auto head = ReadRecordLocked(); head && sink_)
        sink_->OnScanLine(*head, record_, true);
    // Back to the start of the line just shown, so playing on begins with it.
    std::fseek(file_, position, SEEK_SET);
    return true;
}

void RaaReplay::Entry(void* self)
{
    static_cast<RaaReplay*>(self)->Loop();
}

void RaaReplay::Loop()
{
    while (!thread_.StopRequested()) {
        const int mode = mode_.load();
        if (mode != kModePlaying && mode != kModeResumed) {
            thread_.SleepFor(100);
            continue;
        }
        std::function<void()> ended;
        {
            std::lock_guard lock(lock_);
            if (file_) {
                // The sink is called under lock_, so a seek, open or close from another thread
                // cannot change record_ while it is being delivered.
                if (const auto head = ReadRecordLocked(); head && sink_)
                    sink_->OnScanLine(*head, record_, true);
                // Checked right after the read, so the file closes in the same pass as its last
                // record; playing it again needs a new Open.
                if (std::ftell(file_) >= fileSize_) {
                    CloseLocked();
                    if (debug_ && debug_->load())
                        Log(log_, guilevel::kGui, "Finished replaying file.");
                    mode_ = kModePaused;
                    ended = endHandler_;
                }
            }
        }
        // Called from a copy after lock_ is released, so a slow handler does not hold up the other
        // methods.
        if (ended)
            ended();
        thread_.SleepFor(kRecordPauseMs);
    }
}
