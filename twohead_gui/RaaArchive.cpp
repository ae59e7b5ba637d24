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
constexpr size_t kFileBufferBytes = 1 << 20;

int HeadIndex(int head) { return head == 1 ? 0 : 1; }

}  // namespace

bool IsSinglePathComponent(const std::string& text)
{
    if (text == "." || text == "..")
        return false;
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
    if (relative.empty() || *relative.begin() == "..")
        return std::nullopt;
    return path;
}

RaaArchive::RaaArchive(MessageSink* log, const CalibrationStore* calibration, const std::atomic<bool>* debugMessages)
    : log_(log), calibration_(calibration), debug_(debugMessages), fileBuffer_(kFileBufferBytes)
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
    if (!on && file_) {
        Debug("%s", "Archive disabled.");
        CloseLocked(true);
    }
}

bool RaaArchive::ArchivingEnabled(int head) const
{
    std::lock_guard lock(lock_);
    return enabled_[HeadIndex(head)];
}

void RaaArchive::StopArchive(bool stopped)
{
    std::lock_guard lock(lock_);
    CloseLocked(true);
    stopped_ = stopped;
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
    return file_ != nullptr;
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
        if (!enabled_[HeadIndex(head)] || stopped_)
            return true;
        uint16_t los = 0;
        uint8_t points = 0;
        record.GetDimensions(los, points);
        if (file_ && head == master_ && raa::FileLengthReached(fileStart_, record.GetTimeTag(), settings_.fileLengthSeconds)) {
            Debug("Completed writing file --> %s", currentFile_);
            CloseLocked(true);
        }
        // Every record of a file has the header's P: a line of another P ends the file, and the
        // master's line opens the next one.
        if (file_ && points != filePoints_)
            CloseLocked(true);
        if (file_) {
            ok = WriteRecord(head, record);
        } else if (head == master_) {
            ok = OpenFor(head, record);
        }
        if (!ok)
            switchOff = switchOff_;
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
        Fail(EINVAL, (settings_.dataFolder / settings_.jobFolder / raa::FileName(start, settings_.fileTag)).string());
        return false;
    }
    lastFile_[HeadIndex(head)] = path->string();
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    const fs::space_info space = fs::space(path->parent_path(), ec);
    if (ec || space.available <= settings_.minFreeBytes) {
        Fail(ec ? ec.value() : kErrorNoSpace, path->string());
        return false;
    }
    std::FILE* file = std::fopen(path->c_str(), "wb+");
    if (!file) {
        Fail(errno, path->string());
        return false;
    }
    std::setvbuf(file, fileBuffer_.data(), _IOFBF, fileBuffer_.size());
    file_ = file;
    currentFile_ = path->string();
    fileStart_ = start;
    lines_[0] = lines_[1] = 0;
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
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
        const int error = errno;
        CloseLocked(false);
        Fail(error, lastFile_[HeadIndex(head)]);
        return false;
    }
    return WriteRecord(head, record);
}

bool RaaArchive::WriteRecord(int head, const ScanLineRecord& record)
{
    record_.clear();
    AppendRaaRecord(record_, head, record);
    if (std::fwrite(record_.data(), 1, record_.size(), file_) != record_.size()) {
        const int error = errno;
        const std::string name = currentFile_;
        CloseLocked(true);
        Fail(error, name);
        return false;
    }
    uint32_t& count = lines_[HeadIndex(head)];
    count = std::min<uint32_t>(count + 1, UINT16_MAX);
    return true;
}

void RaaArchive::Fail(int error, const std::string& path)
{
    enabled_[0] = enabled_[1] = false;
    switch (error) {
    case EACCES:
        Log(log_, kLevelArchiveError, "ERROR - Unable to open archive file, permission denied! --> %s", path.c_str());
        break;
    case EINVAL:
        Log(log_, kLevelArchiveError, "ERROR - Invalid argument opening archive file! --> %s", path.c_str());
        break;
    case kErrorNoSpace:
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
    if (!file_)
        return;
    if (rewriteCounts) {
        const uint16_t counts[2] = {static_cast<uint16_t>(lines_[0]), static_cast<uint16_t>(lines_[1])};
        if (std::fseek(file_, static_cast<long>(raa::kHead1CountOffset), SEEK_SET) != 0 ||
            std::fwrite(counts, sizeof counts, 1, file_) != 1)
            Log(log_, kLevelArchiveError, "ERROR - Couldn't write the line counts of archive file! --> %s",
                currentFile_.c_str());
    }
    if (std::fclose(file_) != 0)
        Log(log_, kLevelArchiveError, "ERROR - Couldn't close archive file! --> %s", currentFile_.c_str());
    file_ = nullptr;
    lines_[0] = lines_[1] = 0;
}

void AppendRaaRecord(std::vector<uint8_t>& out, int head, const ScanLineRecord& record)
{
    uint16_t los = 0;
    uint8_t points = 0;
    record.GetDimensions(los, points);
    const size_t start = out.size();
    out.resize(start + raa::RecordSize(los, points));
    uint8_t* p = out.data() + start;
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
    for (float value : {v.fDigTemp_C, v.CTD_temperature_C, v.CTD_salinity_psu, v.CTD_pressure_dbar,
                        static_cast<float>(record.RefractiveIndex()), v.startProcessing_m, v.endProcessing_m})
        put(value);
    put(uint32_t{los});
    for (uint32_t i = 0; i < los; ++i) {
        put(record.CrossTrackAz(i));
        put(record.ForwardTrackEl(i));
        put(record.CrossTrackAzOffset(i));
        put(record.ForwardTrackElOffset(i));
        put(record.TimeOffset(i));
        for (uint32_t k = 0; k < points; ++k)
            put(record.Range(i, k));
        for (uint32_t k = 0; k < points; ++k)
            put(record.Intensity(i, k));
        for (uint32_t k = 0; k < points; ++k)
            put(record.Fwhm(i, k));
    }
}
