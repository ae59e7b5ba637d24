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

// What the tries of a recording are counted under: the recording in a folder job; in a script
// job the recording with the script line's folder (each line writes results of its own, and one
// line's failures do not keep another from its result).
inline std::string HandedKey(const std::string& recording, const ProcessingSettings& job, uint8_t kind)
{
    return kind == ProcessingMainThread::kScriptJob ? recording + '\n' + TextField(job.TargetFolder) : recording;
}

}  // namespace job_thread
