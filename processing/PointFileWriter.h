#pragma once
// Writes the .KLR point files of a processed recording: `_u.KLR` with the valid unsaturated
// points and `_s.KLR` with the valid saturated ones, each grouped by scan line.
//
// Each file goes through AtomicFileWriter: written under a temporary name and renamed only when
// every byte is on disk, so a crash or a full disk never leaves a file that looks finished.
// Runs on the processing controller's thread, which holds the point array's lock.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "processing/PtArray.h"
#include "processing/RawFormat.h"

class MessageSink;

enum class KlrSelection : uint8_t {
    All,          // every valid point (the plain .KLR)
    Unsaturated,  // valid and not saturated (_u.KLR)
    Saturated,    // valid and saturated (_s.KLR)
};

class PointFileWriter {
public:
    explicit PointFileWriter(MessageSink* logger = nullptr) : logger_(logger) {}

    // The settings' source and target folders, stored before each write: the outputs go below
    // the target folder at the recording's place below the source folder.
    void SetFolders(std::filesystem::path sourceFolder, std::filesystem::path targetFolder)
    {
        sourceFolder_ = std::move(sourceFolder);
        targetFolder_ = std::move(targetFolder);
    }

    // The KLR files of a processed recording whose output name (the recording's path with the
    // operator's suffix, ending in ".raw") is `name`. Selector (low byte of OutputVariants):
    // 0 the plain ".KLR" with every valid point, 2 "_u.KLR" alone, any other value the pair
    // "_u.KLR" then "_s.KLR". False when a path cannot be formed (nothing is written then) or a
    // file fails.
    bool WriteKlrFiles(const std::filesystem::path& name, const RawFileHeader& header, const PtArray& points,
                       uint8_t selector);

    // Writes one KLR file of the selected points. False, with the reason logged, when the file
    // could not be created or written; the final path is then left as it was.
    bool WriteKlrFile(const std::filesystem::path& path, const RawFileHeader& header,
                      const PtArray& points, KlrSelection selection);
    // The pair the processing program writes: `_u` first, then `_s`; true when both were written.
    bool WriteKlrPair(const std::filesystem::path& unsaturatedPath, const std::filesystem::path& saturatedPath,
                      const RawFileHeader& header, const PtArray& points);

private:
    MessageSink* logger_;
    std::filesystem::path sourceFolder_;
    std::filesystem::path targetFolder_;
};
