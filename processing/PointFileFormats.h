#pragma once
// The point files of a processed recording, whatever their format, and the processing
// program's rules for which files a recording gets.
//
// A PointFileSink is one file being written from a whole point array: it is handed the array
// and which of its points to keep, because each format also records something about the array
// itself (LAS marks its first and last record as edge points, KLR groups the points by the runs
// of one scan line). The format is picked by the file's extension: ".las" or ".KLR" in any case.
//
// WriteSplitPointFiles is the processing program's output rule: the output name's ".raw"
// replaced by "<ending>", in the target folder at the recording's place below the source folder;
// a selector of 0 writes the plain file with every valid point, 2 "_u" with the unsaturated ones
// alone, any other value "_u" and "_s" (the saturated ones). Every file is written before any
// appears under its name, so a failed write leaves none of them. The files are written and
// synced side by side, each on a thread of its own.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "processing/PointScale.h"
#include "processing/ProcessedPoint.h"
#include "processing/RawFormat.h"

class MessageSink;

enum class PointSelection : uint8_t {
    Valid,        // every valid point
    Unsaturated,  // valid and not saturated
    Saturated,    // valid and saturated
};

class PointFileSink {
public:
    virtual ~PointFileSink() = default;
    // "LAS" or "KLR", named in messages.
    virtual const char* Format() const = 0;
    virtual bool Open(const std::filesystem::path& path) = 0;
    virtual bool WriteArray(std::span<const ProcessedPoint> points, PointSelection keep) = 0;
    virtual bool Commit() = 0;
    virtual const std::string& Error() const = 0;
};

// The writer for the format of `path`'s extension (RecordingOutputs) with the given full scale
// (KLR files repeat `rawHeader`); null for a format written whole by its own output (E57) and
// for any other extension.
std::unique_ptr<PointFileSink> MakePointFileSink(const std::filesystem::path& path, PointScale scale,
                                                 const RawFileHeader& rawHeader, MessageSink* sink = nullptr);

std::unique_ptr<PointFileSink> MakeLasSink(PointScale scale, MessageSink* sink = nullptr);
std::unique_ptr<PointFileSink> MakeKlrSink(PointScale scale, const RawFileHeader& rawHeader, MessageSink* sink = nullptr);

// The processing program's LAS or KLR files of one recording (`format` ".las" or ".KLR").
bool WriteSplitPointFiles(const std::filesystem::path& outputName, const std::filesystem::path& sourceFolder,
                          const std::filesystem::path& targetFolder, std::string_view format, uint32_t selector,
                          std::span<const ProcessedPoint> points, const RawFileHeader& rawHeader, PointScale scale,
                          MessageSink* sink = nullptr);
