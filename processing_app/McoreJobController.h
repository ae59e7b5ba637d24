#pragma once
// The job thread's controller in the program: the processing controller (ProcessingMCoreThread)
// with the engines on every core, the program's main point array and the LAS, KLR and E57
// outputs. The main array takes every point the engines can hold, so no merge has to leave
// points out (about 11,260,000 for recordings of 1,500 x 1,500); tests may lower it.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "processing_app/JobController.h"
#include "processing_app/ProcessingPipeline.h"

class E57ScanFiles;
class StatusThread;

// The engines' and the main array's sizes (ProcessingPipeline's).
using McoreOptions = PipelineSizes;

std::unique_ptr<JobController> MakeMcoreJobController(StatusThread& log, E57ScanFiles& files,
                                                      McoreOptions options = {});
