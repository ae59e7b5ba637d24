#pragma once
// The point viewer's KLR point files: the processing core's KLR format (processing/KlrWriter.h,
// processing/KlrReader.h) with the viewer's intensity full scale of 875 counts.
//
// The viewer writes a block for every run of one scan line, even one without points, and stores
// ranges and angles the packed point cannot hold at the nearest limit instead of letting them
// wrap; how many were held is reported. Files go through AtomicFileWriter: a failed write is
// reported and leaves nothing under the final name. Reading is bounded: every size in the file
// is checked against the file, and a file cut inside a record gives its whole records and one
// message naming the cut.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "processing/KlrReader.h"
#include "processing/KlrWriter.h"
#include "processing/RawFormat.h"

class MessageSink;

namespace pollenar {

// The texts of the recording's environment block, each cut at its field's end.
struct KlrHeaderTexts {
    std::string subFolder, jobName, fileTag, scanNote, serialNumber;
};

class KlrFile {
public:
    explicit KlrFile(MessageSink* sink = nullptr);
    ~KlrFile();
    KlrFile(const KlrFile&) = delete;
    KlrFile& operator=(const KlrFile&) = delete;

    // The folders the output paths come from: a recording below `source` gets its files at the
    // same place below `target`.
    void SetFolders(std::filesystem::path source, std::filesystem::path target);

    // The ".KLR" file of the valid points of the recording at `rawPath` and, when asked and the
    // first was written, the "_uns.KLR" file of the valid unsaturated ones. True when the
    // ".KLR" file was written.
    bool WriteScanFiles(const std::filesystem::path& rawPath, const RawFileHeader& header,
                        std::span<const KlrScanPoint> points, bool alsoUnsaturated);
    // "<name>_sat.KLR" (every valid point) in "Saturated/" and "<name>_unsat.KLR" (the valid
    // unsaturated ones) in "Unsaturated/" beside the recording, without line blocks. Nothing
    // for a path that does not end in ".raw". True when either file was written.
    bool WriteSaturationFiles(const std::filesystem::path& rawPath, const RawFileHeader& header,
                              std::span<const KlrScanPoint> points);

    // Opens a KLR file for reading; a file that cannot be opened or is not format 48 version 1
    // gets one message and false.
    bool OpenRead(const std::filesystem::path& path);
    void CloseRead();
    // Up to out.size() records in file order; 0 at the end. A cut or damaged file stops after
    // its whole records with one message.
    std::size_t Read(std::span<KlrRecord> out);
    // Digitizer counts back from a stored intensity with the open file's scale: intensity /
    // scale + 0.5, truncated.
    int32_t UnpackAmplitude(uint8_t intensity) const;

    // The open file's recording header and its texts; empty with no file open.
    const RawFileHeader* RawHeader() const;
    KlrHeaderTexts HeaderTexts() const;
    uint32_t DeclaredPoints() const;

private:
    enum class Layout : uint8_t { Lines, Bare };
    bool WriteFile(const std::filesystem::path& path, const RawFileHeader& header,
                   std::span<const KlrScanPoint> points, bool unsaturatedOnly, Layout layout);

    MessageSink* sink_;
    std::filesystem::path source_;
    std::filesystem::path target_;
    std::unique_ptr<KlrReader> reader_;  // null while no file is open for reading
    bool reported_ = false;              // the open file's fault has been reported
};

}  // namespace pollenar
