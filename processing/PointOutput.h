#pragma once
// The one seam every point-file output of a processed recording sits behind: the controller's
// output step hands each enabled output the same context and the filtered main array, in the
// order LAS, KLR, E57, and holds the array's lock until every output has returned, so the
// points stay as they are while any output reads them. An output's Write is called on the
// controller thread, but it need not do its work there: the processing program's E57 output
// writes its file on a thread of its own, started with the first output, and its Write waits
// for that file (ProcessingPipeline).
#include <filesystem>
#include <string>

#include "processing/ProcessingSettings.h"
#include "processing/PtArray.h"
#include "processing/RawFormat.h"

class PlaybackFile;

struct OutputContext {
    std::filesystem::path outputName;     // the recording's path with the operator's suffix, ".raw"
    std::filesystem::path recordingPath;  // the recording being processed
    ProcessingSettings settings{};        // the controller's copy for this hand-over
    RawFileHeader header{};               // the recording's header as the reader holds it
    double startSeconds = 0.0;            // PlaybackFile::GetStartSeconds
    float pan = 0.0f;                     // degrees, from the recording's pan-tilt block
    float tilt = 0.0f;
    bool scriptJob = false;               // a script job runs
    bool aggregate = false;               // ... and aggregates its E57 files
    std::string aggregationSuffix;        // output suffix during aggregation, else empty
};

class PointOutput {
public:
    virtual ~PointOutput() = default;
    // "LAS", "KLR", "E57": named in messages.
    virtual const char* Name() const = 0;
    // Whether the settings ask for this output.
    virtual bool Enabled(const ProcessingSettings& settings) const = 0;
    // True when every file of the output was written completely.
    virtual bool Write(const OutputContext& context, const PtArray& points) = 0;
};

// The raw header the point files repeat, rebuilt from the reader's copy (blocks in file order,
// the processing block after the reader's refractive-index rule).
RawFileHeader RawHeaderOf(const PlaybackFile& file);
