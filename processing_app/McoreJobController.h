#pragma once
// The job thread's controller in the program: the processing controller (ProcessingMCoreThread)
// with the engines on every core, the program's main point array and the LAS, KLR and E57
// outputs. Capacities can be lowered for tests (the program's array holds 11,250,000 points).
#include <cstdint>
#include <filesystem>
#include <memory>

#include "processing_app/JobController.h"

class E57FileManager;
class StatusThread;

struct McoreOptions {
    uint32_t mainPoints = 11250000;  // the main point array
    int engines = 0;                 // 0: one per processor core, at most 20
    uint32_t maxLines = 1500;        // largest recording the engines' arrays are sized for
    uint32_t maxWaveforms = 1500;
    std::filesystem::path pulseFile; // empty: the program's mf_pulse.bin
};

std::unique_ptr<JobController> MakeMcoreJobController(StatusThread& log, E57FileManager& manager,
                                                      McoreOptions options = {});
