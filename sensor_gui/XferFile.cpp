/*
 * Receives one raw recording part by part into a single transfer file, then gives it a lasting
 * name in the archive. Begin judges the announced sizes and opens the file. For each part the
 * caller asks Buffer for space, fills it and calls Commit, which checks the part and counts
 * progress; only the latest buffer is remembered, so each must be committed before the next is
 * asked for. MoveToArchive files the result and Discard drops it. A recording that cannot be filed
 * goes to Quarantine with the reason.
 */
#include "sensor_gui/XferFile.h"

#include "sensor_gui/RawScanFile.h"
#include "utils/MessageSink.h"
#include "utils/NumberText.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Places `from` under the name `to` without ever replacing a file there (a rename would), then
// removes the old name. Both lie in the archive, on one file system.
bool MoveNoReplace(const fs::path& from, const fs::path& to, std::string& why)
{
    // Testing the name and claiming it are one step in link, so no file can slip in between.
    // Linking before unlinking means that a stop halfway leaves the recording under two names, not
    // under none.
    if (::link(from.c_str(), to.c_str()) != 0) {
        // Quarantine compares this exact text to decide whether to try another number, so both
        // places must change together.
        why = errno == EEXIST ? "a file of that name exists" : std::strerror(errno);
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

// Both paths are resolved first, so a symbolic link that leads out of the archive is noticed.
// Against /data/arch, /data/arch/job gives "job" and passes; /data/arch2 gives "../arch2" and
// fails, though a comparison of text prefixes would accept it.
bool IsUnder(const fs::path& root, const fs::path& path)
{
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(root, ec);
    if (ec)
        return false;
    const fs::path full = fs::weakly_canonical(path, ec);
    if (ec)
        return false;
    const fs::path relative = full.lexically_relative(base);
    return !relative.empty() && *relative.begin() != ".." && relative.is_relative();
}

}  // namespace

XferFile::XferFile(fs::path archiveFolder, MessageSink* logger) : archive_(std::move(archiveFolder)), logger_(logger)
{
}

XferFile::~XferFile() = default;

std::string XferFile::FieldText(const char (&field)[kNameField])
{
    // A name that fills the whole field has no closing zero, so the search for the end is bounded
    // by the field.
    return std::string(field, strnlen(field, kNameField));
}

// The name must serve as one path component, so slashes are not among the characters allowed. Dots
// inside a name, as in "a..b", pass.
bool XferFile::IsValidName(std::string_view name)
{
    if (name.empty() || name.size() > kNameField || name == "." || name == "..")
        return false;
    for (const char c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || c == '.' || c == ' ';
        if (!plain)
            return false;
    }
    return true;
}

bool XferFile::CheckNames(const EnvCFG& env, std::string* why)
{
    // An empty file tag passes because ArchiveName leaves it out, while an empty job or subfolder
    // would lose a folder level. Checking stops at the first bad name, the one `why` describes.
    auto check = [&](const char* what, const std::string& name, bool mayBeEmpty) {
        if ((mayBeEmpty && name.empty()) || IsValidName(name))
            return true;
        if (why)
            *why = std::string(what) + " \"" + name + "\" is not a valid name";
        return false;
    };
    return check("JobName", FieldText(env.JobName), false) && check("SubFolder", FieldText(env.SubFolder), false) &&
           check("FileTag", FieldText(env.FileTag), true);
}

std::string XferFile::ArchiveName(const RawFileHeader& header)
{
    const TimeTag& t = header.Time;
    char stamp[64];
    // Zero padding keeps the stamp's width even: 9:05:07 gives 090507, and a tag "dock" adds
    // "_dock". Two recordings of the same second and tag get the same name, which MoveNoReplace
    // then catches.
    std::snprintf(stamp, sizeof stamp, "%02d%02d%04d_%02d%02d%02d", t.GetMonth(), t.GetDay(), t.GetYear(),
                  t.GetHour(), t.GetMinute(), t.GetSecond());
    const std::string tag = FieldText(header.Env.FileTag);
    return tag.empty() ? std::string(stamp) + ".raw" : std::string(stamp) + "_" + tag + ".raw";
}

std::optional<fs::path> XferFile::MakeArchivePath(const RawFileHeader& header, std::string* why) const
{
    if (!CheckNames(header.Env, why))
        return std::nullopt;
    const fs::path path =
        archive_ / FieldText(header.Env.JobName) / FieldText(header.Env.SubFolder) / ArchiveName(header);
    // Valid names cannot climb out by themselves, but a folder already in the archive may be a
    // link to another place.
    if (!IsUnder(archive_, path)) {
        if (why)
            *why = path.string() + " does not lie under the archive folder";
        return std::nullopt;
    }
    return path;
}

bool XferFile::Refuse(std::string why)
{
    refusal_ = std::move(why);
    return false;
}

bool XferFile::Begin(const TransferOpening& opening)
{
    // Deletes what an earlier transfer left, so a recording worth keeping must be moved before the
    // next Begin.
    Discard();
    refusal_.clear();
    damage_.clear();
    opening_ = opening;
    received_ = 0;
    // No percentage equals -1, so the first part counted reports even when it comes to 0.
    lastPercent_ = -1;
    // Sizes from the network are judged before a byte is stored or a buffer sized from them.
    if (opening.elementSize == 0 || opening.elementSize > kMaxElementSize)
        return Refuse("element size " + std::to_string(opening.elementSize) + " bytes (at most " +
                      std::to_string(kMaxElementSize) + ")");
    if (opening.transferLength > kMaxTransferLength || opening.elements > kMaxLines)
        return Refuse("file length " + std::to_string(opening.transferLength) + " bytes of " +
                      std::to_string(opening.elements) + " lines (at most " + std::to_string(kMaxLines) + " lines)");
    std::error_code ec;
    fs::create_directories(archive_, ec);
    file_ = std::make_unique<RawFileTarget>(TransferPath());
    if (!file_->Begin(opening)) {
        // Copied before the reset destroys the object that reported it.
        const std::string error = file_->Error();
        file_.reset();
        return Refuse(error);
    }
    if (logger_) {
        const TimeTag& t = opening.time;
        logger_->LogMessageLevel(kLevelInfo,
                                 "Receiving File from QX Sensor, time tag %02d%02d%04d_%02d%02d%02d, size: %s MB ...",
                                 t.GetMonth(), t.GetDay(), t.GetYear(), t.GetHour(), t.GetMinute(), t.GetSecond(),
                                 numtext::Fixed(double(opening.transferLength) / 1'000'000.0, 2).c_str());
    }
    if (progress_)
        progress_(0);
    return true;
}

std::span<uint8_t> XferFile::Buffer(Part part, uint64_t index, std::size_t size)
{
    if (!file_)
        return {};
    pending_ = file_->Buffer(part, index, size);
    return pending_;
}

bool XferFile::Commit(Part part, uint64_t index)
{
    if (!file_)
        return false;
    if (part == Part::Header) {
        std::memcpy(&header_, pending_.data(), sizeof header_);
        if (header_.MajorVersion != RawFileHeader::kMajorVersion)
            return Refuse("raw format version " + std::to_string(header_.MajorVersion) + " (only 3 is read)");
        const uint64_t recordSize = RawLineLayout::FromHeader(header_).RecordSize();
        if (recordSize != opening_.elementSize)
            return Refuse("element size " + std::to_string(opening_.elementSize) + " bytes where the header's lines are " +
                          std::to_string(recordSize) + " bytes");
        // Names that cannot become a path do not refuse the recording: it is received whole and
        // kept in the quarantine folder (MoveToArchive checks them where they become a path).
        // The streamed scan has no other copy.
    }
    // Only the first damaged line is noted and the transfer goes on; MoveToArchive later
    // quarantines the recording with this text.
    if (part == Part::Element && damage_.empty() && pending_.size() >= 4) {
        uint16_t markers[2];
        std::memcpy(markers, pending_.data(), sizeof markers);
        if (markers[0] != kRawRecordMarker1 || markers[1] != kRawRecordMarker2)
            damage_ = "line " + std::to_string(index) + " has no record markers";
    }
    if (!file_->Commit(part, index))
        return Refuse(file_->Error());
    if (part == Part::Header || part == Part::Element) {
        received_ += pending_.size();
        // The trailer is left out of both sums, so the last line brings the count to 100. With
        // 1000 bytes expected, 255 received give 25, and nothing is reported again until 26.
        const uint64_t expected = opening_.transferLength - sizeof(RawTrailer);
        const int percent = static_cast<int>(double(received_) / double(expected) * 100.0);
        if (percent != lastPercent_ && progress_)
            progress_(percent);
        lastPercent_ = percent;
    }
    return true;
}

void XferFile::Discard()
{
    file_.reset();  // closes
    pending_ = {};
    std::error_code ec;
    fs::remove(TransferPath(), ec);
}

XferFile::MoveResult XferFile::Quarantine(const std::string& baseName, std::string why)
{
    MoveResult result;
    result.why = std::move(why);
    result.path = TransferPath();
    std::error_code ec;
    fs::create_directories(QuarantineFolder(), ec);
    // The base name holds the file tag, which may be what was refused: only plain characters
    // of it are kept.
    std::string stem = baseName;
    if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".raw") == 0)
        stem.resize(stem.size() - 4);
    // Dots turn into '_' as well, since "." alone is not a valid name. A tag "a/b" ends up as
    // "a_b".
    for (char& c : stem)
        if (!IsValidName(std::string_view(&c, 1)) || c == ' ')
            c = '_';
    if (stem.empty() || stem.find_first_not_of('.') == std::string::npos)
        stem = "recording";
    for (int n = 1; n <= 9999; ++n) {
        const fs::path target = QuarantineFolder() / (stem + "_" + std::to_string(n) + ".raw");
        std::string error;
        if (MoveNoReplace(TransferPath(), target, error)) {
            result.path = target;
            return result;
        }
        // Any failure but a taken name would meet the next number too, so the search ends at once.
        if (error != "a file of that name exists") {
            result.why += "; the quarantine folder refused it too (" + error + ")";
            break;
        }
    }
    // Nothing better: the transfer file is renamed so that the next transfer cannot delete it.
    const fs::path kept = archive_ / (stem + "_kept.raw");
    std::string error;
    if (MoveNoReplace(TransferPath(), kept, error))
        result.path = kept;
    return result;
}

XferFile::MoveResult XferFile::MoveToArchive()
{
    // The file is closed before it is opened again for reading.
    file_.reset();
    // The names are taken again from the file that is moved, through the one raw reader.
    RawScanFile scan;
    if (!scan.ReadHeader(TransferPath()))
        return Quarantine("unreadable", "the received header cannot be read: " + scan.Error());
    const RawFileHeader header = scan.Header();
    const uint64_t lines = scan.RecordCount();
    scan.Close();
    const std::string name = ArchiveName(header);
    std::string why;
    const std::optional<fs::path> target = MakeArchivePath(header, &why);
    if (!target)
        return Quarantine(name, why);
    std::error_code ec;
    fs::create_directories(target->parent_path(), ec);
    if (ec)
        return Quarantine(name, "Error Creating Directory: " + target->parent_path().string() + " (" + ec.message() + ")");
    // Checked again now that the folders exist and every link among them can be resolved.
    if (!IsUnder(archive_, target->parent_path()))
        return Quarantine(name, target->parent_path().string() + " does not lie under the archive folder");
    // Received whole, but no recording a reader can take: kept aside, never "Created".
    if (lines == 0)
        return Quarantine(name, "the recording holds no line records");
    if (!damage_.empty())
        return Quarantine(name, damage_);
    // A name already taken in the archive ends in quarantine, so both recordings are kept.
    if (!MoveNoReplace(TransferPath(), *target, why))
        return Quarantine(name, "Error Moving File: " + target->string() + " (" + why + ")");
    MoveResult result;
    result.archived = true;
    result.path = *target;
    return result;
}
