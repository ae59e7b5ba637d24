#pragma once
// The processing pipeline as every front end of the processing program runs it - the dialog's
// job controller, the windowless folder run and quillomat_cli: the controller with its engines
// and filters, a writer of each format of RecordingOutputs in its order (written side by side,
// each on a thread of its own but the first, which the controller's thread writes), and the main point
// array, all logging to one sink. Made in one place, so the three cannot drift apart.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "processing/ProcessingMCoreThread.h"
#include "processing/PtArray.h"
#include "processing/RawFormat.h"

class E57Output;
class E57ScanFiles;
class MessageSink;

// What the engines and the main array are sized for.
struct PipelineSizes {
    uint32_t mainPoints = 0;                    // the main point array; 0: room for every point the engines hold
    int engines = 0;                            // 0: one per processor the run may use, at most 20
    uint32_t maxLines = kMaxRecordingLines;     // largest recording the engines' arrays are sized for
    uint32_t maxWaveforms = kMaxLineWaveforms;
    std::filesystem::path pulseFile;            // empty: the program's mf_pulse.bin
};

class ProcessingPipeline {
public:
    ProcessingPipeline(MessageSink& log, E57ScanFiles& files, PipelineSizes sizes);
    ~ProcessingPipeline();
    ProcessingPipeline(const ProcessingPipeline&) = delete;
    ProcessingPipeline& operator=(const ProcessingPipeline&) = delete;

    // The main array's room: the sizes' own, else every point the engines can hold.
    uint64_t MainPoints() const;
    // Allocates the main array; false when its room exceeds 32 bits or the memory is missing.
    bool BuildMain();
    // Makes and starts the engines (after BuildMain); false when a thread, the memory or the
    // matched-filter pulse is missing.
    bool StartEngines();

    ProcessingMCoreThread& Controller() { return *controller_; }
    const ProcessingMCoreThread& Controller() const { return *controller_; }

    // The names of the outputs the controller writes, in its order.
    std::vector<const char*> OutputNames() const;

    // The folders an aggregating script job's E57 files went to, and a fresh, empty list (only
    // while no recording is being processed).
    std::vector<std::filesystem::path> AggregationFolders() const;
    void ClearAggregationFolders();

private:
    class SideBySideOutput;
    class RenewableE57Output;

    PipelineSizes sizes_;
    std::vector<SideBySideOutput*> sideBySide_;  // the outputs, in the controller's order; owned by it
    RenewableE57Output* e57_ = nullptr;          // owned by the controller
    PtArray main_;
    std::unique_ptr<ProcessingMCoreThread> controller_;
};
