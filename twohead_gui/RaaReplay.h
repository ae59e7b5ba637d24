#pragma once
// Replays a .raa archive through the heads' line sink: the "Replay Thread" reads one record
// every 50 ms while the mode is playing and hands it on as the head's latest line. Pause,
// resume and seek (percent of the file) come from the control panel.
//
// The reader trusts nothing in the file: a header beyond the record's limits (more than 5
// points per LOS, more than 2500 LOS, or none) is refused; every record's id, time tag and LOS
// count are checked, and where they do not fit the reader searches forward for the next record
// that does (records of different L make any position arithmetic land mid-record, and a file cut
// or damaged in the middle must not turn the rest into garbage lines).
//
// Threads: the replay thread and the GUI thread (Open, Seek, SetMode) share the file under the
// replay lock; the mode is an atomic.
#include "protocol/ScanLineRecord.h"
#include "twohead_gui/RaaFormat.h"
#include "utils/Thread.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class HeadLineSink;
class MessageSink;

enum ReplayMode : int { kModeLive = 0, kModePaused = 1, kModePlaying = 2, kModeResumed = 3 };

class RaaReplay {
public:
    static constexpr uint32_t kRecordPauseMs = 50;
    static constexpr uint32_t kIdleMs = 1000;

    enum class OpenResult : uint8_t { Ok, CannotOpen, Invalid };

    RaaReplay(MessageSink* log, HeadLineSink* sink, const std::atomic<bool>* debugMessages = nullptr);
    ~RaaReplay();
    RaaReplay(const RaaReplay&) = delete;
    RaaReplay& operator=(const RaaReplay&) = delete;

    // Starts the replay thread (the owner does so once).
    bool StartThread();

    // Opens a file and reads its header; a file with an unusable header is closed again.
    OpenResult Open(const std::string& path);
    void Close();
    bool IsOpen() const;
    raa::Header FileHeader() const;

    void SetMode(int mode) { mode_ = mode; }
    int Mode() const { return mode_.load(); }
    // Called by the replay thread when the file has ended (the control panel stops the replay).
    void SetEndHandler(std::function<void()> handler);

    // The next record into the replay record; the head it belongs to, or nothing at the end of
    // the file. Public for tests and the converter's reader.
    std::optional<int> ReadRaaRecord();
    // Positions at whole records: percent 0..100 of the records after the header. Pauses the
    // replay and shows the record at the new position. False when no file is open.
    bool SeekReplay(double percent);
    // Byte position of the next record to read.
    int64_t Position() const;
    uint64_t BytesRead() const { return bytesRead_.load(); }
    // Records skipped over while resynchronising.
    uint64_t Resyncs() const { return resyncs_.load(); }
    const ScanLineRecord& Record() const { return record_; }

private:
    static void Entry(void* self);
    void Loop();
    bool ReadHeaderLocked();
    std::optional<int> ReadRecordLocked();
    // Whether a plausible record starts at `offset`; its size when it does.
    std::optional<size_t> RecordAt(int64_t offset);
    // The first plausible record start after `offset`, or the end of the file.
    int64_t FindRecordAfter(int64_t offset);
    void CloseLocked();

    MessageSink* log_;
    HeadLineSink* sink_;
    const std::atomic<bool>* debug_;
    std::function<void()> endHandler_;

    mutable std::mutex lock_;
    std::FILE* file_ = nullptr;
    std::string path_;
    int64_t fileSize_ = 0;
    raa::Header header_;
    std::vector<uint8_t> bytes_;
    std::vector<uint8_t> block_;
    ScanLineRecord record_;
    std::atomic<int> mode_{kModeLive};
    std::atomic<uint64_t> bytesRead_{0};
    std::atomic<uint64_t> resyncs_{0};
    Thread thread_{"Replay Thread", 0, 0x40000};
};
