#pragma once
// One streamed recording on its way into the archive. The file reception hands it to the
// file-link pull (protocol/RecordingPull) as the place the parts go: it refuses an announcement
// or a header that no legal recording has before anything is written, writes the recording to
// RAW_ARCHIVE_PATH/DEFAULT_XFER.raw as it arrives (the final pitch/roll block patched into the
// header), reports the progress, and moves the finished file to
// RAW_ARCHIVE_PATH/<JobName>/<SubFolder>/MMDDYYYY_HHMMSS[_FileTag].raw.
//
// The three names come from the controller, so from the network: they are read bounded to
// their 24-byte fields and must be plain names (letters, digits, '_', '-', '.', blanks; not "."
// or ".."), checked when the header arrives and again where they become a path, and the path
// must lie under the archive folder. An archived file is never replaced. A finished recording
// that cannot be archived (its names refused, no line records, a line without its record
// markers among the reasons) is kept under a unique name of
// plain characters in RAW_ARCHIVE_PATH/QUARANTINE, never left where the next transfer would
// delete it.
#include "processing/RawFormat.h"
#include "protocol/RecordingPull.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

class MessageSink;

class XferFile final : public RecordingTarget {
public:
    // The largest line record the scan form can ask for (1,450 waveforms of 1,790 samples and
    // 1,450 points: 5,214,222 bytes) fits the element buffer of this size.
    static constexpr uint32_t kMaxElementSize = 5'223'001;
    // The most lines a recording holds.
    static constexpr uint64_t kMaxLines = kMaxRecordingLines;
    static constexpr uint64_t kMaxTransferLength =
        sizeof(RawFileHeader) + kMaxLines * kMaxElementSize + sizeof(RawTrailer);
    static constexpr std::size_t kNameField = 24;
    static constexpr const char* kTransferFileName = "DEFAULT_XFER.raw";
    static constexpr const char* kQuarantineFolderName = "QUARANTINE";

    XferFile(std::filesystem::path archiveFolder, MessageSink* logger);
    ~XferFile() override;
    XferFile(const XferFile&) = delete;
    XferFile& operator=(const XferFile&) = delete;

    // Told the percentage received (header and records against the announced length without
    // the trailer) whenever it changes.
    void SetProgress(std::function<void(int percent)> progress) { progress_ = std::move(progress); }

    bool Begin(const TransferOpening& opening) override;
    std::span<uint8_t> Buffer(Part part, uint64_t index, std::size_t size) override;
    bool Commit(Part part, uint64_t index) override;

    // Closes and deletes the transfer file (a cancelled or failed transfer leaves nothing).
    void Discard();
    bool Complete() const { return file_ && file_->Complete(); }
    uint64_t BytesReceived() const { return received_; }
    const TransferOpening& Opening() const { return opening_; }
    // Why the announcement, the header or the file was refused (empty when nothing was).
    const std::string& Refusal() const { return refusal_; }
    const std::filesystem::path& ArchiveFolder() const { return archive_; }
    std::filesystem::path TransferPath() const { return archive_ / kTransferFileName; }
    std::filesystem::path QuarantineFolder() const { return archive_ / kQuarantineFolderName; }

    // A 24-byte name field as text: up to its first zero, at most 24 characters.
    static std::string FieldText(const char (&field)[kNameField]);
    // True for a name that can be one folder or file-name part: 1 to 24 characters of letters,
    // digits, '_', '-', '.' and blanks, not "." or "..".
    static bool IsValidName(std::string_view name);
    // Checks the header's JobName, SubFolder and FileTag (FileTag may be empty); the reason in
    // `why`.
    static bool CheckNames(const EnvCFG& env, std::string* why);
    // "MMDDYYYY_HHMMSS.raw", or "MMDDYYYY_HHMMSS_<FileTag>.raw", from the header's time tag.
    static std::string ArchiveName(const RawFileHeader& header);
    // archive/JobName/SubFolder/name, or nothing (reason in `why`) when a name is not valid or
    // the result would not lie under the archive folder.
    std::optional<std::filesystem::path> MakeArchivePath(const RawFileHeader& header, std::string* why) const;

    struct MoveResult {
        bool archived = false;          // in the job folder under its name
        std::filesystem::path path;     // where the recording is now
        std::string why;                // why it is not in the job folder
    };
    // Moves the finished transfer file into the archive. When that fails the recording is kept
    // in the quarantine folder under a unique name (path) and the reason is given.
    MoveResult MoveToArchive();

private:
    bool Refuse(std::string why);
    MoveResult Quarantine(const std::string& baseName, std::string why);

    std::filesystem::path archive_;
    MessageSink* logger_;
    std::function<void(int)> progress_;
    std::unique_ptr<RawFileTarget> file_;
    TransferOpening opening_;
    RawFileHeader header_;
    uint64_t received_ = 0;
    int lastPercent_ = -1;
    std::span<uint8_t> pending_;
    std::string refusal_;
    std::string damage_;  // why the received recording is kept aside (a line without markers)
};
