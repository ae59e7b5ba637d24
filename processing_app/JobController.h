#pragma once
// What the job thread needs of the processing controller: start the engines once, hand over
// one recording at a time, see whether it is still busy, read the engines' progress for the
// time estimates, and, for script jobs that aggregate, the folders the E57 output wrote into.
// The program plugs in the real controller (McoreJobController); tests may plug in their own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "processing/ProcessingSettings.h"

struct EngineEstimate {
    double fraction = 0.0;        // of the engine's range done
    double minutes = 0.0;         // estimated for the engine's whole range
    double minutesPerByte = 0.0;  // of the recording
};

// What became of the recording handed over last, once the controller is idle again.
struct JobFileResult {
    bool refused = false;   // not processed, no outputs; reason says why
    bool complete = false;  // every point merged and every output written
    std::string reason;     // why it was refused or is incomplete
    std::string digest;     // of every byte of the recording as processing read it; empty: none taken
};

// A recording the controller is done with: its result and its valid points.
struct FinishedRecording {
    JobFileResult result;
    uint64_t validPoints = 0;
};

class JobController {
public:
    virtual ~JobController() = default;

    // Builds the main point array and starts the engines; false when memory or a thread is
    // missing.
    virtual bool StartEngines() = 0;
    // Hands one recording over. flags: 3 reads and processes the recording, 128 filters and
    // writes the points already in memory again with the new settings. True when the
    // controller took it; false when it refused (busy, unsupported recording, not started).
    virtual bool ProcessFile(const std::filesystem::path& recording, const ProcessingSettings& settings, uint32_t flags,
                             const std::string& outputSuffix, uint8_t jobKind, bool aggregate) = 0;
    virtual bool IsBusy() const = 0;
    // Waits until the recording handed over last is finished, at most timeoutMs; true when the
    // controller is idle. The real controller wakes the caller the moment it goes idle; this
    // default, for controllers that cannot tell, looks every 10 ms.
    virtual bool WaitUntilIdle(uint32_t timeoutMs);
    // Whether the controller takes a hand-over now: idle, or writing the outputs of the
    // recording handed over last while the next one's engines may start (busy all the same).
    // The default, for controllers that cannot: idle.
    virtual bool IsFree() const { return !IsBusy(); }
    // Waits until IsFree, at most timeoutMs; true when it is.
    virtual bool WaitUntilFree(uint32_t timeoutMs) { return WaitUntilIdle(timeoutMs); }
    // Waits until `recording`, handed over last or the one before, is finished, at most
    // timeoutMs; true when it is. Its result then (none while it is not finished).
    virtual bool WaitUntilFinished(const std::filesystem::path& recording, uint32_t timeoutMs)
    {
        (void)recording;
        return WaitUntilIdle(timeoutMs);
    }
    virtual std::optional<FinishedRecording> Finished(const std::filesystem::path& recording) const
    {
        (void)recording;
        if (IsBusy())
            return std::nullopt;
        return FinishedRecording{LastResult(), LastValidPoints()};
    }
    // Read while IsBusy() is false; the default knows nothing of the recording.
    virtual JobFileResult LastResult() const { return {}; }
    virtual std::vector<EngineEstimate> EngineEstimates() const = 0;
    // Valid points of the recording finished last (0 when the controller cannot tell).
    virtual uint64_t LastValidPoints() const { return 0; }
    // The job has checked and recorded the outputs of `recording` (a folder job's; the next
    // recording may be processing meanwhile): a controller that holds anything for them lets go.
    virtual void OutputsRecorded(const std::filesystem::path& recording) { (void)recording; }
    // Read only while no recording is being processed.
    virtual std::vector<std::filesystem::path> AggregationFolders() const = 0;
    virtual void ClearAggregationFolders() = 0;
    // Ends the controller's and the engines' threads (before the job thread frees anything).
    virtual void Stop() = 0;
};
