#pragma once
// The raw archive ("Archive Object"): turns the pieces of a scan (header blocks, line records,
// the final pitch/roll block and the trailer) into a raw recording, either on the sensor disk or
// streamed to the GUI.
//
// Stream mode: the header and the records go into memory; the link server's Write Data Thread
// sends them over the file link as the GUI asks. Records are built in place in a ring of slots
// of one large buffer (allocated once), which the scan fills and the link drains; each slot is
// free (1) -> in use (2, filling) -> ready (4) -> in use (2, sending) -> free.
//
// Disk mode: a folder RAW_ARCHIVE_PATH\JobName\SubFolder per job (names from the GUI made safe,
// so nothing lands outside the archive folder) and one file per recording; a continuous scan is
// split into files of MOTION_SCANS_PER_FILE records.
//
// Every streamed recording gets a new stream number: the reader hands it back with each slot
// call, so a reader still busy with an abandoned recording can never take or free a slot of
// the next one.
#include "processing/ConfigBlocks.h"
#include "processing/RawFileWriter.h"
#include "processing/RawFormat.h"
#include "utils/HiResTimer.h"
#include "utils/TimeTag.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class SensorData;
class MessageSink;

class RawArchive {
public:
    static constexpr uint64_t kScanBufferSize = 208'920'000;
    static constexpr uint32_t kMaxSlots = 2000;
    static constexpr uint32_t kInitialElementSize = 100'000;
    static constexpr uint8_t kSlotFree = 1;
    static constexpr uint8_t kSlotInUse = 2;
    static constexpr uint8_t kSlotReady = 4;
    static constexpr uint32_t kSlotLooks = 1201;       // 100 ms apart: about two minutes
    static constexpr double kWriteSlotWaitSeconds = 30.0;
    static constexpr double kSlowDiskWriteSeconds = 0.3;
    // How long a new streamed recording waits for the file link to finish sending a slot of the
    // previous one (the file link's sends time out well before).
    static constexpr uint32_t kReaderLetGoMs = 30'000;

    // The buffer size is a parameter only so tests and benchmarks can use a small ring.
    explicit RawArchive(uint64_t scanBufferSize = kScanBufferSize);
    ~RawArchive();
    RawArchive(const RawArchive&) = delete;
    RawArchive& operator=(const RawArchive&) = delete;

    void SetHub(SensorData* data) { data_ = data; }
    // Logger; by default the data object's status reporter (taken by Init).
    void SetLogger(MessageSink* logger) { logger_ = logger; }
    // Reads RAW_ARCHIVE_PATH and MOTION_SCANS_PER_FILE from params_ec.cfg and makes the archive
    // and log folders. True only when the file was read and both keys were found.
    bool Init();
    // For tests and tools that run without a parameter file.
    void SetArchivePath(std::string_view windowsPath) { archivePath_ = windowsPath; }
    void SetScansPerFile(uint32_t records) { scansPerFile_ = records ? records : 1; }

    // --- used by the automatic scans ---
    // Stream mode when the environment block's transfer flag is set, else disk mode (folders).
    bool OpenScan(const DigitizerCFG& digitizer, const ScannerCFG& scanner, const EnvCFG& env);
    bool MakeScanFolder(std::string_view jobName, std::string_view subFolder);
    bool WriteHeader(const ScannerCFG& scanner, const DigitizerCFG& digitizer, const ProcessingCFG& processing,
                     const EnvCFG& env, const CalibrationCFG& calibration, const PanTiltCFG& panTiltPosition,
                     const PitchRollBlock& pitchRoll);
    // One general line record: n per-point values, W positions, W time stamps, W x S samples.
    bool WriteLine(const TimeTag& time, std::span<const float> perPoint, float lineAngle, uint32_t samples,
                   uint32_t waveforms, std::span<const double> positions, std::span<const uint32_t> timeStamps,
                   std::span<const int16_t> data);
    bool UpdatePitchRoll(const PitchRollBlock& pitchRoll);
    bool WriteTrailer(const RawTrailer& trailer);
    void SetScanFinished(bool finished);
    void CancelTransfer();

    bool OpenDiskFile(const ScannerCFG& scanner, const DigitizerCFG& digitizer, const ProcessingCFG& processing,
                      const EnvCFG& env, const CalibrationCFG& calibration, const PanTiltCFG& panTiltPosition,
                      const PitchRollBlock& pitchRoll, const TimeTag& time);
    bool WriteDiskLine(const TimeTag& time, std::span<const float> perPoint, float lineAngle, uint32_t samples,
                       uint32_t waveforms, std::span<const double> positions, std::span<const uint32_t> timeStamps,
                       std::span<const int16_t> data);
    bool CloseDiskFile(const RawTrailer& trailer);
    // Closes a disk recording that was cut short (no trailer), so what was written is on the disk.
    bool CloseCancelledDiskFile();
    bool OpenSplitFile(const ScannerCFG& scanner, const DigitizerCFG& digitizer, const ProcessingCFG& processing,
                       const EnvCFG& env, const CalibrationCFG& calibration, const PanTiltCFG& panTiltPosition,
                       const PitchRollBlock& pitchRoll, const TimeTag& time, float startTemperature);
    bool WriteSplitLine(const TimeTag& time, std::span<const float> perPoint, float lineAngle, uint32_t samples,
                        uint32_t waveforms, std::span<const double> positions, std::span<const uint32_t> timeStamps,
                        std::span<const int16_t> data, const ProcessingCFG& currentProcessing);
    bool CloseSplitFile();
    bool RewriteLineCount();

    // --- used by the file link (stream mode) ---
    uint64_t GetTransferLength() const { return transferLength_.load(); }
    uint32_t GetElementSize() const { return elementSize_.load(); }
    TimeTag GetHeaderTimeTag() const;
    std::span<const uint8_t> GetHeader() const { return {header_.data(), header_.size()}; }
    bool IsCancelled() const { return cancelled_.load(); }
    // Changes with every streamed recording set up.
    uint32_t StreamNumber() const { return streamNumber_.load(); }
    PitchRollBlock GetPitchRoll() const;
    RawTrailer GetTrailer() const;
    // The next ready record of recording `stream`, waiting up to `looks` looks 100 ms apart (the
    // first look does not wait); empty when none, when the recording was cancelled or replaced.
    std::span<const uint8_t> AcquireReadSlot(uint32_t stream, uint32_t looks = kSlotLooks);
    // Ends the send from the slot taken last; frees it and advances the read index only when
    // `stream` is still the current recording.
    bool ReleaseReadSlot(uint32_t stream);
    bool WaitScanFinished();

    // What the file link needs of the current recording, taken as one under the lock.
    struct StreamInfo {
        uint32_t stream = 0;
        uint64_t transferLength = 0;
        uint32_t elementSize = 0;
        TimeTag time;
        std::array<uint8_t, sizeof(RawFileHeader)> header{};
    };
    // False while the current recording's header is not built yet.
    bool TakeStream(StreamInfo& info) const;
    // How recording `stream` ended: its scan finished with the trailer kept, it was cancelled
    // (or finished without a trailer), a newer recording replaced it, or keepWaiting() said stop.
    enum class StreamEnd : uint8_t { Finished, Cancelled, Replaced, GaveUp };
    StreamEnd WaitStreamEnd(uint32_t stream, const std::function<bool()>& keepWaiting);

    // --- stream-mode internals, public for the tests ---
    // Sets up a streamed recording: its sizes, an empty ring of slots for them and its stream
    // number, in one step. False when the record does not fit the buffer, or when a send from a
    // slot of the previous recording does not end in time.
    bool SetupTransfer(const ScannerCFG& scanner, const DigitizerCFG& digitizer);
    // Empties the ring of the current recording; false as above.
    bool ResetQueue();
    bool WaitWriteSlotFree();
    uint8_t* AcquireWriteSlot();
    bool CommitWriteSlot();
    uint32_t SlotCount() const;
    uint32_t ExpectedRecords() const;
    bool IsStreamMode() const { return streamMode_.load(); }
    std::string LastDiskPath() const;  // Windows-style, as logged
    std::string ScanFolder() const;     // Windows-style

private:
    bool BuildArchiveHeader(const RawFileHeader& blocks);
    // With queueLock_ held: waits for the reader to let go of a slot it sends from; false (the
    // lock released, the error said) when it does not in time.
    bool WaitReaderLetGo(std::unique_lock<std::mutex>& lock);
    // With queueLock_ held: every slot free, the slot count from the element size.
    void ResetRing();
    bool FillStreamLine(const TimeTag& time, std::span<const float> perPoint, float lineAngle, uint32_t samples,
                        uint32_t waveforms, std::span<const double> positions, std::span<const uint32_t> timeStamps,
                        std::span<const int16_t> data);
    bool MakeFolder(const std::string& windowsPath);
    MessageSink* Logger();
    void Error(const char* format, ...);

    SensorData* data_ = nullptr;
    MessageSink* logger_ = nullptr;

    std::vector<uint8_t> header_;
    std::unique_ptr<uint8_t[]> scanData_;
    uint64_t scanBufferSize_ = 0;

    // Slot states, indices, held flags, counters, the recording's sizes and number, and the kept
    // header time, pitch/roll block and trailer.
    mutable std::mutex queueLock_;
    std::array<uint8_t, kMaxSlots> slotState_{};
    uint32_t writeIndex_ = 0;
    uint32_t readIndex_ = 0;
    uint32_t slotCount_ = kMaxSlots;
    uint32_t expectedRecords_ = 0;
    uint32_t recordsWritten_ = 0;
    uint32_t recordsRead_ = 0;
    bool writeSlotHeld_ = false;
    bool readHeld_ = false;      // the file link sends from a slot
    bool headerReady_ = false;   // the current recording's header is built
    bool trailerKept_ = false;   // the current recording's trailer was handed over
    // Wakes the reader's 100 ms looks early when a record is ready, the scan finished or the
    // recording was cancelled, so the link is paced by the GUI and not by the look period.
    std::condition_variable readerWake_;
    // Wakes the scan waiting for a free slot (and a new recording waiting for the file link to
    // let go of its slot) when the reader frees one.
    std::condition_variable writerWake_;

    std::atomic<uint64_t> transferLength_{0};
    std::atomic<uint32_t> elementSize_{kInitialElementSize};
    std::atomic<uint32_t> streamNumber_{0};
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> streamMode_{true};
    std::atomic<bool> scanFinished_{false};

    TimeTag headerTime_;
    PitchRollBlock pitchRoll_{};
    RawTrailer trailer_{};

    // Disk mode.
    // One writer at a time on the disk file: each disk operation holds it (recursive: a split
    // line closes and opens files).
    std::recursive_mutex diskLock_;
    mutable std::mutex pathLock_;
    std::string archivePath_ = "D:\\DATA";
    std::string scanFolder_;
    std::string diskPath_;
    RawFileWriter diskFile_;
    std::vector<uint8_t> lineBytes_;  // one record, reused
    HiResTimer writeTimer_;

    // Split files.
    RawFileHeader splitBlocks_{};
    RawTrailer splitTrailer_{};
    uint32_t splitRecords_ = 0;
    uint32_t scansPerFile_ = 500;
};
