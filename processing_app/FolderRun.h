#pragma once
// The processing program without its window: one pass of a folder job. The job thread, the
// processing controller and the outputs are the ones the main dialog drives; the logger's
// messages go to a text stream instead of the message window, and the job's status texts and
// time estimates become a progress line. Every complete recording of the source folder that
// lacks its outputs is processed once; the run then ends, where the dialog's job would keep
// looking for new recordings every 5 s.
//
// A recording's outputs are made by one job at a time (OutputsLock): a run that comes to a
// recording another job is processing waits, after saying for whom, until that job is done with
// it; runs on other recordings of the target folder never wait for each other.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "processing/ProcessingSettings.h"

class E57Files;
class StatusThread;

enum class FolderRunState {
    Complete,        // every output the settings ask for is there and whole
    Refused,         // the controller refused it, or another recording takes its output
                     // names: no outputs (reason says why)
    Incomplete,      // points were left out: no outputs; the next run takes it again
    OutputsMissing,  // processed, but an output is missing or damaged
    NotComplete,     // no trailer (or no readable header): skipped, not processed
};

struct FolderRunResult;

struct FolderRunOptions {
    ProcessingSettings settings{};        // source and target folder, outputs, filters
    std::filesystem::path pulseFile;      // empty: the program's mf_pulse.bin
    int engines = 0;                      // 0: one per processor the run may use
    uint32_t mainPoints = 0;              // the main array; 0: room for every point the engines hold
    uint32_t progressMs = 1000;           // between two progress lines
    std::FILE* messages = stdout;         // the logger's messages
    std::FILE* progress = stderr;         // the progress line (null: none)
    E57Files* e57 = nullptr;              // the E57 manager; null: the module beside the program
                                          // (E57Module), loaded while the engines process
    // Called with the result once the pass is over (the job's thread ended, every message passed
    // on, the target folder let go of), before the engines are stopped and their memory given
    // back: a program that ends with the run ends here, leaving that work to the end of its
    // process. Not called when the run ends before its job starts (the result's error says why).
    std::function<void(const FolderRunResult&)> finished;
};

struct FolderRunRecording {
    std::filesystem::path recording;
    bool outputsComplete = false;         // every output the settings ask for is there and whole
    FolderRunState state = FolderRunState::OutputsMissing;
    std::string reason;                   // why it is refused, incomplete or missing outputs
};

struct FolderRunResult {
    bool started = false;                 // the engines started and the job ran
    std::string error;                    // why not (the E57 module)
    std::vector<FolderRunRecording> recordings;  // the folder's complete recordings, by name
    std::vector<FolderRunRecording> skipped;     // recordings that are not complete (NotComplete)
};

// The result line of a recording ("<recording>: outputs complete", "...: refused: <why>").
std::string FolderRunLine(const FolderRunRecording& r);

// Runs the pass; returns when every recording the job listed was processed (or when the
// engines could not be started).
FolderRunResult RunFolderOnce(const FolderRunOptions& options);

// Moves the logger's waiting messages to `out`, a continuing message on its line (or, when that
// line was ended meanwhile, on a new one after "    ..."); returns the number moved.
int DrainMessages(StatusThread& log, std::FILE* out, bool& lineOpen);
