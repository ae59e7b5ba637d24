#pragma once
// The job thread's controller in the program: the processing controller (ProcessingMCoreThread)
// with the engines on every core, the program's main point array and the LAS, KLR and E57
// outputs. The main array takes every point the engines can hold, so no merge has to leave
// points out (about 11,260,000 for recordings of 1,500 x 1,500); tests may lower it.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "processing/RawFormat.h"
#include "processing_app/JobController.h"

class E57FileManager;
class StatusThread;

struct McoreOptions {
    uint32_t mainPoints = 0;         // the main point array; 0: room for every point the engines hold
    int engines = 0;                 // 0: one per processor core, at most 20
    uint32_t maxLines = kMaxRecordingLines;  // largest recording the engines' arrays are sized for
    uint32_t maxWaveforms = kMaxLineWaveforms;
    std::filesystem::path pulseFile; // empty: the program's mf_pulse.bin
};

std::unique_ptr<JobController> MakeMcoreJobController(StatusThread& log, E57FileManager& manager,
                                                      McoreOptions options = {});
