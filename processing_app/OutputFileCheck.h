#pragma once
// Whether a finished output file is whole, so a folder job takes a recording as done only when
// each of its outputs could be read back, and makes a damaged one again. A copy cut short, a
// disk that filled up, a file emptied or appended to by some other program: each leaves a file
// that exists but that no reader accepts.
//
// The checks are cheap: each reads the header and sets the lengths it declares against the
// file's own.
//   LAS  "LASF", header size, point offset and record length as the writer puts them; offset +
//        record count x record length = the file's length
//   KLR  the format word and version; the line blocks, walked by their markers and point counts,
//        end exactly at the end of the file, and their points add up to the header's count
//   E57  "ASTM-E57", version 1, 1024-byte pages; the physical length in the header is the
//        file's length, the XML section lies inside it, and every page's CRC-32C holds
//        (this one reads the whole file: OutputFileChecks remembers its verdict)
// The kind is the format of RecordingOutputs.h whose extension the file has; any other ending
// counts as whole once the file exists.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

// Why `file` is not whole ("cut short: 297 + 1,200 records of 20 bytes are 24,297 bytes, the file
// has 12,000"); empty when it is. The kind is taken from the file's ending, in any case.
std::string OutputFileFault(const std::filesystem::path& file);

// OutputFileFault with a memory: a file found whole or damaged before and unchanged since (same
// length, same modification time) is not read again. One object serves a job for its lifetime,
// so a folder looked at every few seconds reads each finished E57 file once.
class OutputFileChecks {
public:
    std::string Fault(const std::filesystem::path& file);

    // What lies under an output's name: a folder (no fault is looked for), or a file and its
    // fault as Fault gives it. A folder job looks at every output of every recording in its
    // folder again and again: one look costs one status of the file while it stays unchanged.
    struct Look {
        bool folder = false;
        std::string fault;
    };
    Look LookAt(const std::filesystem::path& file);

private:
    struct Stamp {
        uintmax_t size = 0;
        int64_t seconds = 0;  // the modification time
        int64_t nanoseconds = 0;
        bool operator==(const Stamp&) const = default;
    };
    struct Verdict {
        Stamp stamp;
        std::string fault;
    };
    std::map<std::filesystem::path, Verdict> seen_;
};
