#pragma once
// Ysolde's .raa writer, shared by the data threads of both heads. Every scan line received while
// archiving is on goes through ArchiveLine; the archive master's lines open and roll the files,
// the other head's lines are written only while a file is open. One lock guards the file, its
// line counts and the switches, so a close never splits a record and the counts in a closed
// file are the records it holds.
//
// Paths: <data folder>/<job folder>/<YYYYMMDD_hhmmss>[_<tag>].raa; when that name is taken (a
// file opened again within the same second) the next free one of <name>-2.raa, <name>-3.raa ...
// is used: an existing file is never replaced. The job folder and the tag
// are single path components of printable characters (no separators, no "." or ".."), so the
// file always lands under the data folder; folders are made with create_directories, the
// working directory is never changed.
#include "twohead_gui/RaaFileWriter.h"
#include "twohead_gui/RaaFormat.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class CalibrationStore;
class MessageSink;
class ScanLineRecord;

struct ArchiveSettings {
    static constexpr uint32_t kMinFileLength = 10;
    static constexpr uint32_t kMaxFileLength = 600;
    static constexpr uint64_t kDefaultMinFreeBytes = 20'000'000'000ull;

    std::filesystem::path dataFolder;
    std::string jobFolder;
    std::string fileTag;
    uint32_t fileLengthSeconds = 60;  // clamped to 10..600
    float scanWidthDeg = 0.0f;        // the header's azimuth start is minus this, the end this
    // A file is opened only while more than this many bytes are free for the program.
    uint64_t minFreeBytes = kDefaultMinFreeBytes;
};

// A job folder or file tag that can stand as one component of a path: printable ASCII without
// '/', '\\' or ':', not "." or "..". Empty passes (no job folder, no tag).
bool IsSinglePathComponent(const std::string& text);
// The archive path of a file opened by a line stamped `wire`; nothing when the job folder or
// tag is not a single component or the result leaves the data folder.
std::optional<std::filesystem::path> ArchivePath(const ArchiveSettings& settings, const TimeTag& wire);

// Appends the record of one line of `head` (1 or 2) to `out`: the wire time converted to the
// file's convention, the line values, then per LOS angles, offsets, time offset, P ranges,
// P intensities and P pulse widths.
void AppendRaaRecord(std::vector<uint8_t>& out, int head, const ScanLineRecord& record);
// The same into `out`, which has room for the record (raa::RecordSize); the bytes written.
size_t WriteRaaRecord(uint8_t* out, int head, const ScanLineRecord& record);

// What the archive does now, for the Archive lamp: switched off; switched on and waiting for
// the line that opens a file (or for the next start); writing a file; or switched off because
// a file could not be opened or written (it is tried again at the next start).
enum class ArchiveState { Off, Armed, Writing, Failed };

// What became of the lines one head handed to the archive since it was made.
struct ArchiveTally {
    uint64_t written = 0;
    // Lines of the head that does not open files, with no file open: the other head's line that
    // opens the scan's file had not come yet.
    uint64_t beforeFile = 0;
    // Lines while archiving was off or stopped (between a stop and the next start).
    uint64_t notArchiving = 0;
    // Lines lost to a file that could not be opened or written (a full disk): those whose records
    // the file could not take whole, and those that came while archiving stayed off after it.
    uint64_t failed = 0;
};

// Why archiving went off by itself: the errno (or RaaArchive::kErrorNoSpace for the free-space
// gate), whether it was a write into an open file rather than its opening, and the file.
struct ArchiveFailure {
    int error = 0;
    bool writing = false;
    std::string file;
    // "No space left on device" and the like; the free-space gate's own words for its failure.
    std::string Reason() const;
};

class RaaArchive {
public:
    static constexpr int kErrorNoSpace = 1313;
    // Names tried for one file: the plain one, then <name>-2 up to <name>-kMaxNameCounter.
    static constexpr int kMaxNameCounter = 999;

    RaaArchive(MessageSink* log, const CalibrationStore* calibration, const std::atomic<bool>* debugMessages = nullptr);
    ~RaaArchive();  // closes an open file with its counts
    RaaArchive(const RaaArchive&) = delete;
    RaaArchive& operator=(const RaaArchive&) = delete;

    void SetSettings(const ArchiveSettings& settings);
    ArchiveSettings Settings() const;

    // Both heads; switching off closes an open file with its counts. Switching on clears a
    // failure.
    void SetArchiving(bool on);
    bool ArchivingEnabled(int head) const;
    // Closes an open file with its counts and sets "stopped" (no writing until cleared): a stop
    // ends a file, and the first line after the next start opens a new one. A start (false)
    // after a failure switches archiving on again for both heads, so the scan tries anew; true
    // when it did.
    bool StopArchive(bool stopped);
    void SetArchiveMaster(int head);
    // Called when opening (or writing) a file failed and archiving went off: the control
    // panel turns its archive switch off. CommSubsystem takes it for itself.
    void SetSwitchOffHandler(std::function<void()> handler);
    ArchiveState State() const;
    ArchiveTally Tally(int head) const;
    // The last time archiving went off by itself (error 0 before).
    ArchiveFailure LastFailure() const;

    // One received line of `head`; false when archiving failed and was switched off.
    bool ArchiveLine(int head, const ScanLineRecord& record);
    // Closes the open file; with `rewriteCounts` the records it holds per head go to offsets 19
    // and 21 first. A file a write failed on is cut back to its last whole record first.
    void CloseArchive(bool rewriteCounts);

    bool FileOpen() const;
    // The file the head opened last (empty before).
    std::string FileNameOfHead(int head) const;
    std::string CurrentFile() const;

private:
    bool OpenFor(int head, const ScanLineRecord& record);
    void FailOpening(int error, const std::string& path);
    void SwitchOffAfter(int error, bool writing, const std::string& path);
    bool WriteRecord(int head, const ScanLineRecord& record);
    // The file's records that did not reach it whole count as lost to the failure.
    void CloseLocked(bool rewriteCounts);
    void Debug(const char* format, const std::string& text);

    MessageSink* log_;
    const CalibrationStore* calibration_;
    const std::atomic<bool>* debug_;
    std::function<void()> switchOff_;

    mutable std::mutex lock_;
    ArchiveSettings settings_;
    RaaFileWriter writer_;
    std::string currentFile_;
    TimeTag fileStart_;
    uint8_t filePoints_ = 0;
    bool enabled_[2] = {false, false};
    bool stopped_ = false;
    bool failed_ = false;
    int master_ = 1;
    ArchiveTally tally_[2];
    ArchiveFailure failure_;
    std::string lastFile_[2];
};
