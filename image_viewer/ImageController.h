#pragma once
// An image window's processing: the shared processing controller and its engines (one per
// core, at most 20) run the direct peak search over a raw recording's lines (five lines at a
// time, a pause after each group so the disk stays shared), and the merged points become the
// window's 64-byte points. The controller writes no point files and runs no filters here.
//
// Nothing is dropped silently: a recording whose lines are wider than the engines' buffers or
// whose points would not fit the window is refused before any engine reads it, and points the
// window cannot hold are counted and said. Every message (refusals, engine errors) goes to one
// queue that the window's owner drains on the GUI thread. A line the engines fail to read is not
// one message per engine and line: such failures of a run are counted, and once the run is over
// (ReadNote) the recording that was cut, grew, was replaced or deleted while it was read is told
// once, with the lines shown and lost as the engines read them. The engines read the file held
// since the load (never by its name), and a change is judged by the bytes they read: a touch, or
// the same bytes renamed over the recording, is none.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "processing/HeldRecording.h"
#include "image_viewer/ImagePoint.h"
#include "image_viewer/RecordingHeader.h"

class ProcessingMCoreThread;
struct MergedRun;
class MessageSink;
class PtArray;

namespace lumetta {

struct ControllerOptions {
    int engines = 0;              // 0: one per processor, at most 20
    uint32_t maxLines = 1500;     // the largest scan the engines are sized for
    uint32_t maxWaveforms = 1500;
    uint32_t pauseMs = 70;        // after each group of five lines
    // Called with the recording as the window hands it to the controller, before the controller
    // reads anything of it, and on the controller's thread once the engines have read all they
    // will of it, before the picture is built (for tests that change it at those moments).
    std::function<void(const std::filesystem::path&)> handedOver;
    std::function<void(const std::filesystem::path&)> readDone;
};

class ImageController {
public:
    explicit ImageController(ControllerOptions options = {});
    ~ImageController();
    ImageController(const ImageController&) = delete;
    ImageController& operator=(const ImageController&) = delete;

    // Starts the engines and the controller thread; the window's points receive each
    // recording's points. False (with a queued message) when the engines cannot be had.
    bool StartProcessingEngines(PtArray& target);
    int EngineCount() const;

    // Hands a recording to the engines with returns sought from `start` to `end` metres. False
    // with a queued message when it is refused (busy, unreadable, too large, unsupported).
    bool ProcessFile(const std::filesystem::path& path, float start, float end);
    // The same for a recording held open since it was loaded: its lines are those it held then,
    // and what became of it since is told against that.
    bool ProcessFile(HeldRecording recording, float start, float end);
    bool IsBusy() const;
    // While busy: the smallest fraction of lines done over the engines and the largest estimate
    // of the whole run in seconds; 0 and 0 otherwise.
    void Progress(float& fraction, double& seconds) const;
    // Stops the engines at their next line (their points are discarded) and waits for them.
    void Stop();
    bool WaitUntilIdle(uint32_t timeoutMs);

    // Points of the last recording the window could not hold (said in the queue too).
    uint32_t LeftOut() const;
    // After a run: the one message for a recording that was cut, grew, was replaced, deleted or
    // written to since it was loaded, or whose lines the engines could not all read (its name,
    // what happened, the lines shown and lost as the engines read them); empty when it stayed as
    // it was loaded and every line was read.
    std::string ReadNote() const;
    // Lines of the last run the engines failed to read (each failure counted once).
    uint32_t UnreadLines() const;
    // Lines the engines have read whole of the running or last run.
    uint32_t LinesRead() const;
    // Of those lines, as the engines read them: their lines of sight, and those whose time
    // offset is not a finite number.
    uint64_t LinesOfSightRead() const;
    uint64_t NonFiniteTimeOffsetsRead() const;
    bool TakeMessage(std::string& text);
    void Post(std::string text);

private:
    class Sink;
    void Publish(std::span<const MergedRun> runs, uint32_t count);

    ControllerOptions m_options;
    std::unique_ptr<Sink> m_sink;
    std::unique_ptr<::PtArray> m_main;
    std::unique_ptr<ProcessingMCoreThread> m_core;
    PtArray* m_target = nullptr;

    // The recording as it was loaded, held open to tell whether it changed while it was read.
    struct RunFile {
        HeldRecording recording;
        uint64_t lines = 0;  // whole lines it held (at most its header's count)
    };
    void NoteReadFailure(std::string_view text);

    mutable std::mutex m_lock;  // messages, left-out count, the run's file and its failed reads
    std::deque<std::string> m_messages;
    uint32_t m_leftOut = 0;
    RunFile m_run;
    uint32_t m_unread = 0;
    std::string m_firstFailure;
};

// The engines' split of L lines among N engines: engine e gets lines e(k + 1) to
// min(e(k + 1) + k, L - 1) with k = trunc(L / N + 0.5); an empty range has last < first.
void SplitLines(uint32_t lines, int engines, int engine, int32_t& first, int32_t& last);

}  // namespace lumetta
