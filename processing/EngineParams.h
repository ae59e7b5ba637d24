#pragma once
// What a program tells the processing core about one recording: what the engines make of a
// waveform (EngineParams), which points the filter step keeps (FilterParams), and what its
// outputs read. Each program fills these from its own settings once; the engines and filters
// know no settings file.
#include <cstdint>

#include "processing/ProcessingSettings.h"
#include "processing/WaveformVariant.h"

struct EngineParams {
    // The range gate handed to the waveform processor instead of the recording's own, metres.
    float minRange = 2.5f;
    float maxRange = 30.0f;
    // Returns of one pulse that become points in the multi-return pass (1 to 5; 0 keeps none).
    int returns = 1;
    // The peak search and message texts of the program's processor.
    WaveformProcessorVariant variant = WaveformProcessorVariant::ProcessingProgram();
    // Pause between the raw-peak pass's batches of five lines, so the pass leaves the disk to
    // the other engines; 0 for a program that wants the preview as fast as it can be had.
    uint32_t rawPeakPauseMs = 70;
    // The scanner block's record multiplier counts: a recording holds L x M line records (M = 0
    // counts as 1), not L.
    bool multipliedLineRecords = false;
};

struct FilterParams {
    // The range gate on the points' measured range, metres, both bounds kept.
    float minRange = 2.5f;
    float maxRange = 30.0f;
    bool lowIntensityOn = false;
    int32_t lowIntensityLevel = 25;  // see LowIntensityFilter
    bool clutterOn = false;
    double clutterMinDistance = static_cast<double>(0.05f);  // metres
};

// One recording's hand-over to the controller.
struct ProcessingParams {
    EngineParams engine;
    FilterParams filter;
    // What the outputs read: folders, the operator's file suffix and which files to write.
    ProcessingSettings outputs{};
};
