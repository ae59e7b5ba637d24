#pragma once
// The small helpers the job thread's files share (private to ProcessingMainThread*.cpp).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "processing_app/NameCase.h"
#include "processing_app/ProcessingMainThread.h"
#include "processing_app/QuillomatSettings.h"

namespace job_thread {

using name_case::Lower;

// The output files of one recording of a folder job (the endings OutputsExist looks for).
inline int FilesPerRecording(const ProcessingSettings& job)
{
    int las = 2, klr = 2, e57 = 1;
    switch (job.OutputVariants) {
    case 0: las = 1; klr = 1; e57 = 1; break;
    case 1: e57 = 2; break;
    case 2: las = 1; klr = 1; e57 = 1; break;
    default: break;
    }
    return (job.WriteLas ? las : 0) + (job.WriteKlr ? klr : 0) + (job.WriteE57 ? e57 : 0);
}

// What the tries of a recording are counted under: the recording in a folder job; in a script
// job the recording with the script line's folder (each line writes results of its own, and one
// line's failures do not keep another from its result).
inline std::string HandedKey(const std::string& recording, const ProcessingSettings& job, uint8_t kind)
{
    return kind == ProcessingMainThread::kScriptJob ? recording + '\n' + TextField(job.TargetFolder) : recording;
}

}  // namespace job_thread
