#pragma once
// Which raw recordings of a source folder a job takes, and whether a recording's outputs are
// there already.
//
// Only complete recordings are taken: the file name ends in ".raw" (any case; "a.raw.bak" is
// not a recording), it is not the topside GUI's transfer file "DEFAULT_XFER.raw" (written
// element by element while a scan streams in), and its header is a readable version-3 header
// followed by whole line records and the trailer with its 0F 0F end marker. A recording still
// being written or copied has no trailer yet and is taken at a later rescan.
//
// An output counts only when it is whole: one cut short, emptied or appended to is made again.
//
// Output files are looked for without regard to letter case: the KLR writer names its files
// "_u.KLR" while the check has always spelled them "_u.klr", and a case-sensitive file system
// would otherwise never find them and reprocess every recording at every rescan.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "processing/ProcessingSettings.h"
#include "processing_app/OutputFileCheck.h"

inline constexpr const char* kTransferFileName = "DEFAULT_XFER.raw";

// The file is a complete recording (see above).
bool IsCompleteRecording(const std::filesystem::path& path);
// The name alone qualifies: ".raw" extension in any case, not the transfer file.
bool IsRecordingName(const std::filesystem::path& path);

// Why outputs cannot be written into the target folder (it cannot be created, is no folder, or
// no file can be made in it: read-only, no room, no right to), with the system's reason; empty
// when it can take them. The folder is created when missing; nothing is left in it.
std::string TargetFolderFault(const std::filesystem::path& folder);

// The recording's file name without its ".raw" ending: the one name rule of the aggregated
// file and of the recording's aggregation folder.
std::string RecordingStem(const std::filesystem::path& recording);
// The aggregated E57 file of a recording: <target>/<pattern>/<stem>.e57.
std::filesystem::path AggregatedFilePath(const std::filesystem::path& target, const std::string& pattern,
                                         const std::string& stem);


// Which recording made each output of a folder. A name tells only which recordings could have
// made a file ("scan.raw" and "Scan.RAW" give the same outputs to a check that ignores letter
// case); the job that made it records it, in the hidden file ".quillomat-outputs" of the output's
// folder. The folder job and quillomat_cli record every recording whose outputs are complete; a
// file no line names was made by no recording this program knows of (an older run, another
// program).
//
// The record is text, one line per output:
//   <output file name><TAB><recording's absolute path><LF>
//   <TAB>digest <size> <digest> <change time><LF>
// the second line (the recording's identity, RecordingIdentity) belonging to the line before it:
// its size, the digest of every one of its bytes (RecordingDigest, 32 hex digits) and its change
// time (ctime, "<seconds>.<9 digits of nanoseconds>") when it was recorded. A recording made an
// output only when all its bytes are those the output was made from: at the recorded path, of
// that size and unchanged since, it is taken as such; anywhere else, or changed, it is read whole
// and its digest compared. So a survey folder moved, renamed, copied or mounted elsewhere is still
// the maker of its outputs, and a recording of the same size with other bytes never is.
//
// A name or path holding a tab or a line break (which would end its field or line) is written
// escaped: the output's line begins with '/' (no file name holds one, so no other line begins
// with it), and in both of its fields each backslash, tab and line break is written "\\", "\t"
// and "\n":
//   /<output file name, escaped><TAB><recording's absolute path, escaped><LF>
// Every other line is written, and read, byte for byte as it stands.
//
// Lines of older versions stay readable: the first line alone (credited by its path), and
// "<TAB>content <size> <hash>", a hash of sampled bytes only (credited by its path while the
// samples stay, never elsewhere). Both get the digest of the recording at their path once it is
// credited or the record is written again (the recording read whole once).
//
// A record that cannot be read - a line that is no such line, no regular file (a folder, a pipe, a
// link), unreadable - or whose lock is no regular file is damaged: it is never taken for a maker,
// and no outputs are written beside it until it is removed or mended (DamagedRecordText). Its last
// line unfinished (no LF) is no line yet: a writer's being written, or what a writer killed
// mid-write left, which the next writer removes.
//
// Many writers at once (jobs on several hosts sharing the target folder), under the lock of the
// hidden file ".quillomat-outputs.lock" beside it (an advisory lock of open file description,
// which holds across hosts on a network file system; the holder removes the lock file as it lets
// go): each writer appends its lines at the end of the record, the later line of an output
// counting, so a record costs the same to write however many outputs it names. When more of its
// lines were replaced by later ones than it names outputs, the writer makes it compact: written
// whole under a temporary name renamed over it, one line per output. Readers take no lock: a
// process reads a record once, and then only what was appended since (a record replaced whole is
// read whole again); one that has not read it looks its outputs up through the record's index
// (OutputsIndex.h), which every writer brings up to date.
inline constexpr const char* kOutputMakersFileName = ".quillomat-outputs";
inline constexpr const char* kOutputMakersLockName = ".quillomat-outputs.lock";

// What a recording is, wherever it lies: "digest <size> <digest> <change time>" (see above), with
// `digest` the one the processing took as it read the recording (RecordingDigest), or, when none
// is given, the recording read whole (once per process while its size, times and inode stay).
// Empty when it is no regular file or cannot be read.
std::string RecordingIdentity(const std::filesystem::path& recording, const std::string& digest = {});
// An older version's identity: "content <size> <hash>", the hash (64-bit FNV-1a, 16 hex digits)
// over the size, the first and the last 64 KiB and 16 blocks of 4 KiB spread evenly between. Only
// to check the lines it wrote.
std::string SampledIdentity(const std::filesystem::path& recording);

// Records `recording` as the maker of `outputs` (each in its own folder's record), with the digest
// the processing took of it (RecordingDigest; empty: a line that names it as it still is keeps its
// identity, else it is read whole). Empty when done; else why not (the record is damaged, a file
// cannot be written).
std::string RecordOutputsMade(const std::filesystem::path& recording, const std::vector<std::filesystem::path>& outputs,
                              const std::string& digest = {});
// Outputs of `recording` found complete that no line of their record names - a job killed after it
// wrote them and before it recorded them, an older version's, another program's - are recorded as
// its, with its identity taken now (the recording read whole), where each was written after the
// recording last changed (true). Otherwise (it changed since, cannot be read, or the record cannot
// be written) nothing is recorded (false) and the recording is to be processed again: outputs
// are never taken for done without a line that names their recording, or a later change of it
// would go unseen.
bool RecordOutputsFound(const std::filesystem::path& recording, const std::vector<std::filesystem::path>& outputs);
// Adds the identity of their recordings to the lines of `folder`'s record an older version wrote
// (a recording that is no longer at its path gets none). Empty when done or nothing to do.
std::string UpgradeOutputMakers(const std::filesystem::path& folder);

// The identity is a digest of every byte (not an older version's).
bool IsDigestIdentity(const std::string& identity);

// Why nothing is written beside a damaged record, with its path and how to mend it.
std::string DamagedRecordText(const std::filesystem::path& folder, const std::string& damage);

struct OutputMaker {
    std::filesystem::path recording;  // as recorded: its absolute path when made
    std::string identity;             // as recorded (RecordingIdentity, or an older version's; empty: by path alone)
};

// Why a recording is refused the outputs `maker` made: another recording made them.
std::string OtherMakerText(const std::filesystem::path& recording, const OutputMaker& maker);
// What is said of a recording changed since it made its outputs (OutputMakers::ChangedSince), which
// are made again from it.
std::string ChangedSinceText(const std::filesystem::path& recording);

// The makers recorded for outputs; remembers each folder's record, so one object serves one look
// at the folders (like CaseFreeFiles).
class OutputMakers {
public:
    // The recording recorded as the output's maker (the output's name in any letter case); none
    // when no line names it or the record is damaged (Damage says so).
    std::optional<OutputMaker> Maker(const std::filesystem::path& output);
    // Why the record of `folder` cannot be read whole, or its lock (".quillomat-outputs.lock")
    // never be taken (no regular file lies under its name); empty when neither.
    std::string Damage(const std::filesystem::path& folder);
    // `recording` made what `maker` names: all its bytes are those the outputs were made from
    // (see above; an older version's line by its path).
    static bool Made(const std::filesystem::path& recording, const OutputMaker& maker);
    // `recording` lies where the outputs' maker lay (its path, or the same file) but is no longer
    // what they were made from: changed in place since, it makes them again.
    static bool ChangedSince(const std::filesystem::path& recording, const OutputMaker& maker);

private:
    // Why the folder's record is damaged, as this object first saw it (the record itself is known
    // to the process, read only where it grew since it was last read).
    const std::string& Load(const std::filesystem::path& folder);
    std::map<std::filesystem::path, std::string> damage_;
};

// Existence of files, ignoring letter case, without reading a whole folder for each recording: a
// file is looked for by name, as asked and with its name's part before the extension and its
// extension each in lower and in upper case; a file of another spelling still is found when the
// folder's record of its outputs' makers (OutputMakers) names an output of that name, the folder
// then listed once for the object. So one object serves one rebuild of the file list (files
// appearing meanwhile are seen at the next), and a recording costs the same however many files
// the folder holds. A file of a mixed spelling (neither as asked, nor lower, nor upper case) that
// no record names is not found.
class CaseFreeFiles {
public:
    bool Exists(const std::filesystem::path& file) { return Find(file).has_value(); }
    // The file as it is named in its folder (`file` itself when that exists).
    std::optional<std::filesystem::path> Find(const std::filesystem::path& file);

private:
    std::map<std::filesystem::path, std::map<std::string, std::string>> folders_;  // lower case -> name
    OutputMakers makers_;
};

struct OutputsCheck {
    bool complete = false;  // every output asked for is there and whole
    std::string reason;     // why not: the first output missing, or each damaged one and why
    std::vector<std::filesystem::path> damaged;  // outputs there but not whole
};

// Where the job puts a recording's outputs: the target folder at the recording's place below the
// source folder, and the recording's name with the job's suffix, each output's ending
// (RecordingOutputs.h) to follow; no value when the recording does not lie in the source folder
// (it gets no outputs).
std::optional<std::filesystem::path> OutputBase(const std::filesystem::path& recording, const ProcessingSettings& job);
// The output files the job's switches ask for a recording (OutputEndings, as the checks spell
// them); no value when the recording does not lie in the source folder.
std::optional<std::vector<std::filesystem::path>> OutputFiles(const std::filesystem::path& recording,
                                                              const ProcessingSettings& job);
// What two outputs must differ in not to be one file to this program: the folder, and the file
// name in any letter case (outputs are looked for without regard to case, see above).
std::string OutputFileKey(const std::filesystem::path& output);

// The outputs the job's switches ask for (OutputFiles), or,
// with E57 on and an aggregated file given, that file alone (the recording's own files are then
// temporary, and a placeholder among them must not pass for the result that was not written):
// complete when each is there and whole (OutputFileCheck.h).
// Complete when no output is switched on. A recording that does not lie in the source folder
// has no outputs.
OutputsCheck CheckOutputs(const std::filesystem::path& recording, const ProcessingSettings& job,
                          const std::optional<std::filesystem::path>& aggregatedFile, CaseFreeFiles& files,
                          OutputFileChecks& checks);
// CheckOutputs(...).complete, every file read afresh.
bool OutputsExist(const std::filesystem::path& recording, const ProcessingSettings& job,
                  const std::optional<std::filesystem::path>& aggregatedFile, CaseFreeFiles& files);
