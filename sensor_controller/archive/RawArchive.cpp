/*
 * Carries a scan's header blocks, line records, pitch/roll block and trailer either into a ring of
 * memory slots that a reader drains, or into files on the sensor disk. OpenScan picks the mode,
 * and WriteHeader, WriteLine, UpdatePitchRoll and WriteTrailer then follow it, so it has to run
 * before them. In stream mode the writer acquires, fills and commits a slot while the reader
 * acquires, sends and releases one; queueLock_ guards the bookkeeping, and the record bytes are
 * touched outside it. In disk mode diskLock_ serialises the file work, and pathLock_ is taken
 * inside it for the short path copies. A streamed scan hands over its trailer before
 * SetScanFinished(true), since the reader's verdict on the recording depends on both.
 */
#include "sensor_controller/archive/RawArchive.h"

#include "platform/Clock.h"
#include "platform/PathMap.h"
#include "processing/RawFileNames.h"
#include "sensor_controller/core/ControllerParams.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/core/StatusReporter.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace {

// How many numbered names a recording tries before it gives up.
constexpr int kMaxNameNumbers = 9999;

// "<stem>_<n><extension>" of a Windows-style path (n from 2 on); the path itself for n = 1.
std::string NumberedPath(const std::string& path, int n)
{
    if (n <= 1)
        return path;
    const std::size_t slash = path.find_last_of('\\');
    const std::size_t dot = path.find_last_of('.');
    // A dot counts as the start of the extension only after the last backslash, so a dot in a
    // folder name does not split the path there. With n = 2, "D:\DATA\x.raw" becomes
    // "D:\DATA\x_2.raw", and "D:\a.b\x" becomes "D:\a.b\x_2".
    const std::size_t stemEnd = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? dot : path.size();
    return path.substr(0, stemEnd) + "_" + std::to_string(n) + path.substr(stemEnd);
}

// Creates the first free one of `path`, "<stem>_2<ext>", ... exclusively, so no recording ever
// replaces a file already there (two frames within one tick of the name's clock get the same
// name). The name made, or empty (errno says why).
std::string ClaimFreeName(const std::string& path)
{
    for (int n = 1; n <= kMaxNameNumbers; ++n) {
        const std::string candidate = NumberedPath(path, n);
        // O_CREAT with O_EXCL tests and creates in one step, so two writers cannot both claim the
        // same name. The empty file stays behind as the claim until the writer opens it.
        const int fd = ::open(platform::MapPath(candidate).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        // Only a taken name is worth another number. A missing folder or a full disk would fail
        // the same way for each candidate, so the loop stops with errno intact.
        if (errno != EEXIST)
            return {};
    }
    errno = EEXIST;
    return {};
}

// Longest single sleep of the waits that work in looks, in milliseconds. With kSlotLooks = 1201
// the write side's limit comes to 120,100 ms.
constexpr uint32_t kLookMs = 100;

// Size of one general line record: markers, time tag, line angle, n values, W positions, W time
// stamps, W x S samples (64-bit: W x S can pass 2^32 with network values).
uint64_t GeneralRecordSize(uint64_t n, uint64_t waveforms, uint64_t samples)
{
    // The fixed 22 bytes are two 2-byte markers, the 4-byte line angle and 14 bytes of time tag;
    // each waveform adds an 8-byte position and a 4-byte time stamp. For n = 2, W = 3 and S = 100
    // this gives 22 + 8 + 36 + 600 = 666 bytes.
    return 22 + 4 * n + 12 * waveforms + 2 * waveforms * samples;
}

// Writes one general record into `out` (exactly its size). False when the arrays do not match
// the counts or the destination has another size.
bool PutGeneralRecord(std::span<uint8_t> out, const TimeTag& time, std::span<const float> perPoint, float lineAngle,
                      uint32_t samples, uint32_t waveforms, std::span<const double> positions,
                      std::span<const uint32_t> timeStamps, std::span<const int16_t> data)
{
    // Widened to 64 bits so that w * samples below cannot wrap and let a wrong array size pass the
    // check.
    const uint64_t w = waveforms;
    if (positions.size() != w || timeStamps.size() != w || data.size() != w * samples ||
        out.size() != GeneralRecordSize(perPoint.size(), w, samples))
        return false;
    uint8_t* p = out.data();
    auto put = [&p](const void* source, std::size_t size) {
        // An empty span may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (size)
            std::memcpy(p, source, size);
        p += size;
    };
    // The order of these calls is the record's layout, and the fields follow each other without
    // padding. A field added here also has to be counted in GeneralRecordSize, which sizes both
    // the disk buffer and the ring slots.
    const uint16_t marker1 = kRawRecordMarker1, marker2 = kRawRecordMarker2;
    put(&marker1, 2);
    put(&marker2, 2);
    put(&time, sizeof(TimeTag));
    put(&lineAngle, 4);
    put(perPoint.data(), perPoint.size_bytes());
    put(positions.data(), positions.size_bytes());
    put(timeStamps.data(), timeStamps.size_bytes());
    put(data.data(), data.size_bytes());
    return true;
}

// Gathers the separate blocks into one header, for the streamed and the disk recordings alike, so
// both modes carry the same fields.
RawFileHeader MakeHeader(const ScannerCFG& scanner, const DigitizerCFG& digitizer, const ProcessingCFG& processing,
                         const EnvCFG& env, const CalibrationCFG& calibration, const PanTiltCFG& panTiltPosition,
                         const PitchRollBlock& pitchRoll, const TimeTag& time)
{
    RawFileHeader header;
    header.Time = time;
    header.Scanner = scanner;
    header.Digitizer = digitizer;
    header.Processing = processing;
    header.Env = env;
    header.Calibration = calibration;
    header.PanTiltPosition = panTiltPosition;
    header.PitchRoll = pitchRoll;
    return header;
}

}  // namespace

// header_ gets its full size here and keeps it; BuildArchiveHeader and TakeStream copy exactly
// that many bytes.
RawArchive::RawArchive(uint64_t scanBufferSize) : header_(sizeof(RawFileHeader), 0)
{
    // The nothrow form turns a failed allocation into a null pointer instead of an exception.
    // scanBufferSize_ then stays 0, so SetupTransfer refuses each streamed scan while disk
    // recordings still work.
    scanData_.reset(new (std::nothrow) uint8_t[scanBufferSize]);
    if (!scanData_) {
        std::printf("Archive m_pScanData memory alloc failed\n");
        std::fflush(stdout);
    } else {
        scanBufferSize_ = scanBufferSize;
    }
    slotState_.fill(kSlotFree);
}

RawArchive::~RawArchive() = default;

// An explicitly set logger wins; otherwise the hub's status reporter is asked, which also covers
// messages before Init. The result can be null, so callers test it.
MessageSink* RawArchive::Logger()
{
    if (logger_)
        return logger_;
    return data_ ? data_->GetStatus() : nullptr;
}

// Formats into a fixed buffer, cutting a message after 511 characters. The finished text is passed
// on as an argument of "%s", so a percent sign in a path is not read as a format. Methods holding
// queueLock_ release it before calling this, so that slow logging does not stall the other side of
// the ring.
void RawArchive::Error(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (MessageSink* log = Logger())
        log->LogMessageLevel(kLevelError, "%s", text);
    else
        std::printf("%s\n", text);
}

bool RawArchive::Init()
{
    if (!logger_ && data_)
        logger_ = data_->GetStatus();
    ControllerParams params(logger_);
    bool ok = params.Read(false);
    std::string path;
    int32_t perFile = 0;
    // The call stands before "&& ok" so that it runs even after an earlier failure: one missing
    // key does not keep the other from being read. A missing path or a count of 0 or less leaves
    // the member as it was, by default "D:\DATA" and 500.
    ok = params.GetString("RAW_ARCHIVE_PATH", path) && ok;
    ok = params.GetInt("MOTION_SCANS_PER_FILE", perFile) && ok;
    if (!path.empty())
        archivePath_ = path;
    if (perFile > 0)
        scansPerFile_ = static_cast<uint32_t>(perFile);
    MakeFolder(archivePath_);
    MakeFolder("D://KVD//LOG");
    return ok;
}

// Returns true when the folder exists afterwards, whether or not this call made it. Missing parent
// folders are created too.
bool RawArchive::MakeFolder(const std::string& windowsPath)
{
    const std::filesystem::path local = platform::MapPath(windowsPath);
    std::error_code error;
    if (std::filesystem::is_directory(local, error))
        return true;
    if (MessageSink* log = Logger())
        log->LogMessage("Archive: Creating raw data folder: %s", windowsPath.c_str());
    // create_directories also reports false when there was nothing left to create, for instance
    // because someone else made the folder since the check above. The second look tells that case
    // from a real failure.
    if (std::filesystem::create_directories(local, error) || std::filesystem::is_directory(local))
        return true;
    Error("Archive ERROR: Creating raw data folder: %s", windowsPath.c_str());
    return false;
}

// Sets streamMode_ for the whole recording. A streamed scan gets its sizes and ring here and
// leaves the scan folder alone; a disk scan gets its folder, and its file is opened later by
// WriteHeader.
bool RawArchive::OpenScan(const DigitizerCFG& digitizer, const ScannerCFG& scanner, const EnvCFG& env)
{
    if (env.TransferFlag != 0) {
        streamMode_ = true;
        return SetupTransfer(scanner, digitizer);
    }
    streamMode_ = false;
    return MakeScanFolder(CfgText(env.JobName), CfgText(env.SubFolder));
}

bool RawArchive::MakeScanFolder(std::string_view jobName, std::string_view subFolder)
{
    // Both names come from the GUI: one safe path component each.
    const std::string job = archivePath_ + "\\" + SafeRawNameComponent(jobName);
    const std::string folder = job + "\\" + SafeRawNameComponent(subFolder);
    // The job folder comes first and the subfolder is tried only when that worked. On failure
    // scanFolder_ becomes empty, which OpenDiskFile takes as a refusal to record.
    const bool made = MakeFolder(job) && MakeFolder(folder);
    // A failed folder leaves no scan folder behind: the recording must not land in the previous
    // job's folder or the archive root.
    std::lock_guard lock(pathLock_);
    scanFolder_ = made ? folder : std::string();
    return made;
}

bool RawArchive::SetupTransfer(const ScannerCFG& scanner, const DigitizerCFG& digitizer)
{
    // Computed in 64 bits and compared before it is narrowed: elementSize_ holds only 32 bits, and
    // a wrapped size could look small enough to fit.
    const uint64_t element = GeneralRecordSize(scanner.PointsPerLine, digitizer.NumWaveforms, digitizer.NumSamples);
    // A record larger than the ring would be written past the end of the buffer: the scan is
    // refused instead of only warned about.
    if (element > scanBufferSize_ || element > UINT32_MAX) {
        Error("WARNING: xfer buffer too small for scan CFG");
        return false;
    }
    // A multiplier of 0 would refuse the very first record; the GUI's scans mean one record per line.
    const uint32_t multiplier = scanner.RecordMultiplier ? scanner.RecordMultiplier : 1;
    {
        // One change under the lock, the ring included: a reader sees the old recording or the
        // new one, never the new number with the old sizes or the old ring.
        std::unique_lock lock(queueLock_);
        if (!WaitReaderLetGo(lock))
            return false;
        // State left from the previous recording has to go before the new number is visible. A
        // stale cancelled_ would end the new waits at once, and a stale headerReady_ would let
        // TakeStream hand out the old header.
        cancelled_ = false;
        scanFinished_ = false;
        headerReady_ = false;
        trailerKept_ = false;
        pitchRoll_ = PitchRollBlock{};
        trailer_ = RawTrailer{};
        expectedRecords_ = static_cast<uint32_t>(scanner.Lines) * multiplier;
        elementSize_ = static_cast<uint32_t>(element);
        transferLength_ = sizeof(RawFileHeader) + static_cast<uint64_t>(scanner.Lines) * element + sizeof(RawTrailer);
        // Has to follow the store to elementSize_, because the slot count is derived from it.
        ResetRing();
        // The new number makes calls that still carry the old one come back empty-handed:
        // AcquireReadSlot returns an empty span and WaitStreamEnd reports Replaced.
        ++streamNumber_;
    }
    readerWake_.notify_all();  // a reader of the previous recording ends
    return true;
}

uint32_t RawArchive::SlotCount() const
{
    std::lock_guard lock(queueLock_);
    return slotCount_;
}

uint32_t RawArchive::ExpectedRecords() const
{
    std::lock_guard lock(queueLock_);
    return expectedRecords_;
}

// Empties the ring but keeps the sizes, the flags and the stream number, so a reader of the
// current recording stays valid and starts again at slot 0.
bool RawArchive::ResetQueue()
{
    std::unique_lock lock(queueLock_);
    if (!WaitReaderLetGo(lock))
        return false;
    ResetRing();
    return true;
}

// ReleaseReadSlot clears readHeld_ and signals writerWake_; it can take the lock meanwhile because
// wait_for gives it up while sleeping. Cancelling does not shorten this wait, as the bytes are in
// use until the send is over. After false the caller no longer owns the lock and must not touch
// the guarded state.
bool RawArchive::WaitReaderLetGo(std::unique_lock<std::mutex>& lock)
{
    // A slot still being sent by the reader of an earlier recording (a GUI slow to read) is never
    // handed to the new one: its bytes would change under the send.
    // (The wait is asked of the clock only when needed: a test clock moves on each such ask.)
    if (readHeld_ && !writerWake_.wait_for(lock, platform::RealWaitFor(kReaderLetGoMs), [this] { return !readHeld_; })) {
        lock.unlock();
        Error("Archive ERROR: the previous recording is still being sent");
        return false;
    }
    return true;
}

void RawArchive::ResetRing()
{
    // The divisor is at least 1, so an element size of 0 cannot divide by zero. With the default
    // buffer, 500,000-byte records give 208,920,000 / 500,000 = 417 slots; 100,000-byte records
    // would give 2089 and are capped at kMaxSlots, the length of slotState_. The lower bound of 1
    // keeps the modulo in the index steps valid.
    const uint64_t slots = scanBufferSize_ / std::max<uint32_t>(elementSize_.load(), 1);
    slotCount_ = static_cast<uint32_t>(std::clamp<uint64_t>(slots, 1, kMaxSlots));
    writeIndex_ = 0;
    readIndex_ = 0;
    slotState_.fill(kSlotFree);
    recordsWritten_ = 0;
    recordsRead_ = 0;
    writeSlotHeld_ = false;
}

// Only waits; it takes no slot, so AcquireWriteSlot still has to be called. A cancel ends the wait
// without an error message, and the result then says whether the slot happens to be free.
bool RawArchive::WaitWriteSlotFree()
{
    // Woken by the reader the moment it frees a slot, so a full ring drains at the link's pace.
    std::unique_lock lock(queueLock_);
    auto freeOrCancelled = [this] { return slotState_[writeIndex_] == kSlotFree || cancelled_.load(); };
    if (freeOrCancelled() ||
        writerWake_.wait_for(lock, platform::RealWaitFor(static_cast<uint32_t>(kWriteSlotWaitSeconds * 1000)),
                             freeOrCancelled))
        return slotState_[writeIndex_] == kSlotFree;
    lock.unlock();
    Error("Archive ERROR waiting for data transfer.");
    return false;
}

// Hands out the slot at writeIndex_ to be filled without the lock, which works because the reader
// takes only ready slots. Each success has to be followed by CommitWriteSlot before the next call.
// Null means that a slot is still held, that the recording has had all its records, or that no
// slot came free.
uint8_t* RawArchive::AcquireWriteSlot()
{
    std::unique_lock lock(queueLock_);
    if (writeSlotHeld_) {
        lock.unlock();
        Error("Archive ERROR: Queue is busy");
        return nullptr;
    }
    // Counted when a slot is acquired, not when it is committed: with 3 expected records the
    // fourth call is refused even if the ring has room.
    if (recordsWritten_ + 1 > expectedRecords_) {
        lock.unlock();
        Error("Archive ERROR: Queue is full");
        return nullptr;
    }
    auto freeOrCancelled = [this] { return slotState_[writeIndex_] == kSlotFree || cancelled_.load(); };
    // The state is tested again after the wait because a cancel also ends it, and the slot may
    // then still belong to the reader.
    if ((!freeOrCancelled() && !writerWake_.wait_for(lock, platform::RealWaitFor(kSlotLooks * kLookMs), freeOrCancelled)) ||
        slotState_[writeIndex_] != kSlotFree) {
        lock.unlock();
        Error("Archive ERROR:Timed out getting memory for Write");
        return nullptr;
    }
    slotState_[writeIndex_] = kSlotInUse;
    writeSlotHeld_ = true;
    ++recordsWritten_;
    // Slots lie back to back, so slot 3 of 1000-byte records starts at byte 3000. The index is
    // widened first so the product is computed in 64 bits.
    return scanData_.get() + static_cast<uint64_t>(writeIndex_) * elementSize_.load();
}

// Passes the filled slot to the reader and steps to the next; with 3 slots the index runs 0, 1, 2,
// 0. If the ring was reset since the slot was acquired, the slot is no longer in use and the
// commit is refused.
bool RawArchive::CommitWriteSlot()
{
    std::unique_lock lock(queueLock_);
    if (slotState_[writeIndex_] != kSlotInUse) {
        lock.unlock();
        Error("Archive ERROR Write Queue is full");
        return false;
    }
    slotState_[writeIndex_] = kSlotReady;
    writeIndex_ = (writeIndex_ + 1) % slotCount_;
    writeSlotHeld_ = false;
    lock.unlock();
    readerWake_.notify_all();
    return true;
}

// Gives the reader the oldest unread record as a view into the ring, not a copy. The view holds
// until ReleaseReadSlot, which has to follow before the next slot is taken. A stale stream number
// returns empty without an error, since being replaced is normal for a slow reader.
std::span<const uint8_t> RawArchive::AcquireReadSlot(uint32_t stream, uint32_t looks)
{
    std::unique_lock lock(queueLock_);
    if (stream != streamNumber_.load())
        return {};
    if (recordsRead_ + 1 > expectedRecords_) {
        lock.unlock();
        Error("Archive ERROR Read Queue is full");
        return {};
    }
    uint32_t looked = 0;
    while (slotState_[readIndex_] != kSlotReady) {
        // The look is counted before sleeping, so looks = 1 returns at once and looks = 3 sleeps
        // at most twice, about 200 ms. The stream number is checked again because the lock is
        // released during the sleep and a new recording can start then.
        if (++looked >= looks || cancelled_ || stream != streamNumber_.load()) {
            // Only a caller that asked for the full wait gets the timeout logged; a short poll
            // that finds nothing ends quietly.
            if (looks >= kSlotLooks && looked >= looks) {
                lock.unlock();
                Error("Archive ERROR: Timed out getting memory for Read");
            }
            return {};
        }
        // There is no predicate, so a wake for another reason also uses up a look; the loop tests
        // the slot again each time.
        readerWake_.wait_for(lock, platform::RealWaitFor(kLookMs));
    }
    slotState_[readIndex_] = kSlotInUse;
    // Keeps SetupTransfer and ResetQueue from resetting the ring while the bytes are being sent
    // outside the lock.
    readHeld_ = true;
    ++recordsRead_;
    return {scanData_.get() + static_cast<uint64_t>(readIndex_) * elementSize_.load(), elementSize_.load()};
}

bool RawArchive::ReleaseReadSlot(uint32_t stream)
{
    bool freed = false;
    {
        std::lock_guard lock(queueLock_);
        // The send from the slot is over, whichever recording it belonged to.
        readHeld_ = false;
        // Both conditions protect the ring: a stale number must not free a slot of the newer
        // recording, and a call without a slot in use must not move readIndex_ past an unread
        // record.
        if (stream == streamNumber_.load() && slotState_[readIndex_] == kSlotInUse) {
            slotState_[readIndex_] = kSlotFree;
            readIndex_ = (readIndex_ + 1) % slotCount_;
            freed = true;
        }
    }
    // Signalled even when no slot was freed, because a new recording may be waiting for readHeld_
    // alone.
    writerWake_.notify_all();
    return freed;
}

// The flag changes under the lock so that a waiter cannot test it, miss the signal and then sleep.
// With true, this belongs after WriteTrailer: a finished scan without a kept trailer is reported
// as cancelled.
void RawArchive::SetScanFinished(bool finished)
{
    {
        std::lock_guard lock(queueLock_);
        scanFinished_ = finished;
    }
    readerWake_.notify_all();
}

// Wakes both sides, since the scan may be waiting for a free slot and the reader for a ready one.
// The flag stays set until SetupTransfer clears it.
void RawArchive::CancelTransfer()
{
    {
        std::lock_guard lock(queueLock_);
        cancelled_ = true;
    }
    readerWake_.notify_all();
    writerWake_.notify_all();
}

// keepWaiting runs with queueLock_ held, about every 100 ms. It must not call a method that takes
// this lock, such as GetTrailer, because the mutex is not recursive and the thread would block
// itself; IsCancelled and StreamNumber read atomics and can be used.
RawArchive::StreamEnd RawArchive::WaitStreamEnd(uint32_t stream, const std::function<bool()>& keepWaiting)
{
    std::unique_lock lock(queueLock_);
    for (;;) {
        // Tested first, because after a replacement the flags below describe the newer recording
        // and not the one asked about.
        if (stream != streamNumber_.load())
            return StreamEnd::Replaced;
        if (cancelled_)
            return StreamEnd::Cancelled;
        if (scanFinished_)
            return trailerKept_ ? StreamEnd::Finished : StreamEnd::Cancelled;
        if (!keepWaiting())
            return StreamEnd::GaveUp;
        readerWake_.wait_for(lock, platform::RealWaitFor(kLookMs));
    }
}

// Copies number, sizes, time and header under a single lock, so they belong to the same recording;
// separate getter calls could straddle a SetupTransfer.
bool RawArchive::TakeStream(StreamInfo& info) const
{
    std::lock_guard lock(queueLock_);
    if (!headerReady_)
        return false;
    info.stream = streamNumber_.load();
    info.transferLength = transferLength_.load();
    info.elementSize = elementSize_.load();
    info.time = headerTime_;
    std::memcpy(info.header.data(), header_.data(), info.header.size());
    return true;
}

// Waits up to 20 looks of 100 ms, about two seconds, and returns whether the scan had finished by
// then. A cancel does not end the wait.
bool RawArchive::WaitScanFinished()
{
    std::unique_lock lock(queueLock_);
    for (int i = 0; i < 20; ++i) {
        if (scanFinished_)
            return true;
        // A look every 100 ms of the platform clock, woken early when the scan sets the flag.
        const auto before = platform::Now();
        readerWake_.wait_for(lock, platform::RealWaitFor(kLookMs), [this] { return scanFinished_.load(); });
        if (!scanFinished_ && platform::Now() - before < std::chrono::milliseconds(kLookMs)) {
            // The lock is released for the sleep, otherwise SetScanFinished could not set the flag
            // being waited for.
            lock.unlock();
            platform::Sleep(kLookMs);  // a test clock that moves only by hand
            lock.lock();
        }
    }
    return scanFinished_.load();
}

// This and the next two getters copy a whole structure under the lock, so a caller cannot see one
// half old and half new.
TimeTag RawArchive::GetHeaderTimeTag() const
{
    std::lock_guard lock(queueLock_);
    return headerTime_;
}

PitchRollBlock RawArchive::GetPitchRoll() const
{
    std::lock_guard lock(queueLock_);
    return pitchRoll_;
}

RawTrailer RawArchive::GetTrailer() const
{
    std::lock_guard lock(queueLock_);
    return trailer_;
}

// Uses pathLock_ rather than diskLock_, so asking for the path does not wait for a slow disk
// write. Methods that hold diskLock_ call this too; the order is diskLock_ first, then pathLock_.
std::string RawArchive::LastDiskPath() const
{
    std::lock_guard lock(pathLock_);
    return diskPath_;
}

std::string RawArchive::ScanFolder() const
{
    std::lock_guard lock(pathLock_);
    return scanFolder_;
}

// Replaces the time in the given blocks with a fresh one and stores the same value in headerTime_,
// so GetHeaderTimeTag matches the header bytes. headerReady_ is set in the same locked step as the
// copy, which is what lets TakeStream succeed.
bool RawArchive::BuildArchiveHeader(const RawFileHeader& blocks)
{
    if (header_.size() != sizeof(RawFileHeader)) {
        Error("Archive: Invalid Header buffer");
        return false;
    }
    RawFileHeader header = blocks;
    TimeTag now;
    now.SetNow();
    header.Time = now;
    std::lock_guard lock(queueLock_);
    headerTime_ = now;
    // Until the scan hands over its final values, the block sent at the end is the start one.
    pitchRoll_ = blocks.PitchRoll;
    std::memcpy(header_.data(), &header, sizeof header);
    headerReady_ = true;
    return true;
}

bool RawArchive::WriteHeader(const ScannerCFG& scanner, const DigitizerCFG& digitizer, const ProcessingCFG& processing,
                             const EnvCFG& env, const CalibrationCFG& calibration, const PanTiltCFG& panTiltPosition,
                             const PitchRollBlock& pitchRoll)
{
    TimeTag now;
    now.SetNow();
    if (streamMode_) {
        if (!BuildArchiveHeader(
                MakeHeader(scanner, digitizer, processing, env, calibration, panTiltPosition, pitchRoll, now)))
            return false;
        // Signalled only after the header is built, because a reader that came earlier would get
        // false from TakeStream. Without a hub or link the header is still kept and the call
        // succeeds.
        if (data_ && data_->GetTopsideLink())
            data_->GetTopsideLink()->SignalFileReady();
        return true;
    }
    return OpenDiskFile(scanner, digitizer, processing, env, calibration, panTiltPosition, pitchRoll, now);
}

bool RawArchive::WriteLine(const TimeTag& time, std::span<const float> perPoint, float lineAngle, uint32_t samples,
                           uint32_t waveforms, std::span<const double> positions, std::span<const uint32_t> timeStamps,
                           std::span<const int16_t> data)
{
    if (streamMode_) {
        WaitWriteSlotFree();
        return FillStreamLine(time, perPoint, lineAngle, samples, waveforms, positions, timeStamps, data);
    }
    return WriteDiskLine(time, perPoint, lineAngle, samples, waveforms, positions, timeStamps, data);
}

bool RawArchive::FillStreamLine(const TimeTag& time, std::span<const float> perPoint, float lineAngle,
                                uint32_t samples, uint32_t waveforms, std::span<const double> positions,
                                std::span<const uint32_t> timeStamps, std::span<const int16_t> data)
{
    // A record of another size than the one announced to the GUI would shift every later one.
    if (GeneralRecordSize(perPoint.size(), waveforms, samples) != elementSize_.load()) {
        Error("Archive ERROR: line record does not match the scan CFG");
        return false;
    }
    uint8_t* slot = AcquireWriteSlot();
    if (!slot) {
        Error("Archive: Invalid scan buffer!");
        return false;
    }
    PutGeneralRecord({slot, elementSize_.load()}, time, perPoint, lineAngle, samples, waveforms, positions, timeStamps,
                     data);
    // The slot becomes ready only now, after the record has been written, so the reader cannot
    // send a half-filled one.
    return CommitWriteSlot();
}

// A streamed scan only keeps the block for GetPitchRoll; the header bytes already built are not
// changed. A disk scan rewrites the block inside the open file, so this has to come before the
// trailer closes it.
bool RawArchive::UpdatePitchRoll(const PitchRollBlock& pitchRoll)
{
    if (streamMode_) {
        std::lock_guard lock(queueLock_);
        pitchRoll_ = pitchRoll;
        return true;
    }
    std::lock_guard disk(diskLock_);
    if (!diskFile_.IsOpen() || !diskFile_.RewritePitchRoll(pitchRoll)) {
        Error("Archive ERROR: writing updated pitch roll values");
        return false;
    }
    return true;
}

// In stream mode the trailer is kept for GetTrailer, and trailerKept_ later tells a complete
// recording from one that broke off. In disk mode this also closes the file, so no line can
// follow.
bool RawArchive::WriteTrailer(const RawTrailer& trailer)
{
    if (streamMode_) {
        std::lock_guard lock(queueLock_);
        trailer_ = trailer;
        trailerKept_ = true;
        return true;
    }
    return CloseDiskFile(trailer);
}

bool RawArchive::OpenDiskFile(const ScannerCFG& scanner, const DigitizerCFG& digitizer,
                              const ProcessingCFG& processing, const EnvCFG& env, const CalibrationCFG& calibration,
                              const PanTiltCFG& panTiltPosition, const PitchRollBlock& pitchRoll, const TimeTag& time)
{
    // OpenSplitFile and WriteSplitLine call this with the lock already held, which the recursive
    // mutex allows.
    std::lock_guard disk(diskLock_);
    const RawFileHeader header =
        MakeHeader(scanner, digitizer, processing, env, calibration, panTiltPosition, pitchRoll, time);
    std::string folder;
    {
        std::lock_guard lock(pathLock_);
        folder = scanFolder_;
    }
    const std::string wanted = RawFilePath(folder, header);
    // A file still open from an earlier recording is closed without a trailer before the new one
    // takes its place.
    if (diskFile_.IsOpen())
        diskFile_.Close();
    // The name is claimed first; the writer then only ever truncates the file just made here.
    const std::string path = folder.empty() ? std::string() : ClaimFreeName(wanted);
    if (MessageSink* log = Logger()) {
        log->LogMessage("Archiving File to Sensor: %s", (path.empty() ? wanted : path).c_str());
        if (!path.empty() && path != wanted)
            log->LogMessage("     %s exists and is kept; this recording is %s", wanted.c_str(), path.c_str());
    }
    if (path.empty() || !diskFile_.Open(platform::MapPath(path), header)) {
        Error("Archive ERROR: %s not available, %d ", folder.c_str(), errno);
        return false;
    }
    {
        // Set only after the open succeeded, so a failed attempt leaves LastDiskPath at the last
        // recording that was really opened.
        std::lock_guard lock(pathLock_);
        diskPath_ = path;
    }
    // Only a recording that exists is announced to the GUI's scan log.
    if (data_ && data_->GetStatus())
        data_->GetStatus()->SetScanLog(path, time, scanner, digitizer, processing, env, panTiltPosition, pitchRoll);
    return true;
}

// Builds the record in memory and hands it to the file in one piece. Needs a file opened by
// OpenDiskFile or OpenSplitFile; without one it logs and returns false.
bool RawArchive::WriteDiskLine(const TimeTag& time, std::span<const float> perPoint, float lineAngle,
                               uint32_t samples, uint32_t waveforms, std::span<const double> positions,
                               std::span<const uint32_t> timeStamps, std::span<const int16_t> data)
{
    std::lock_guard disk(diskLock_);
    if (!diskFile_.IsOpen()) {
        Error("Archive ERROR: unable to open %s", LastDiskPath().c_str());
        return false;
    }
    writeTimer_.Start();
    // Gives the buffer exactly the size PutGeneralRecord insists on. Lines of equal size reuse the
    // memory instead of allocating again.
    lineBytes_.resize(GeneralRecordSize(perPoint.size(), waveforms, samples));
    bool ok = PutGeneralRecord(lineBytes_, time, perPoint, lineAngle, samples, waveforms, positions, timeStamps, data);
    // Skipped when the arrays did not match their counts, so a malformed record does not reach the
    // file.
    ok = ok && diskFile_.WriteRecordBytes(lineBytes_);
    const double seconds = writeTimer_.GetElapsedSeconds();
    // A slow write is only reported; the result still depends on whether the write worked.
    if (seconds > kSlowDiskWriteSeconds)
        Error("Archive WARNING: Delay writing to disk: %.3f", seconds);
    // A failed write (disk full) loses the scan's data: the caller must hear of it.
    if (!ok)
        Error("Archive ERROR: writing line record to %s", LastDiskPath().c_str());
    return ok;
}

bool RawArchive::CloseDiskFile(const RawTrailer& trailer)
{
    std::lock_guard disk(diskLock_);
    if (!diskFile_.IsOpen()) {
        Error("Archive ERROR: unable to open %s", LastDiskPath().c_str());
        return false;
    }
    const bool trailerOk = diskFile_.WriteTrailer(trailer);
    // Closed even when the trailer failed, so the file does not stay open; success needs both
    // steps.
    const bool closed = diskFile_.Close();
    if (!trailerOk || !closed)
        Error("Archive ERROR: closing %s", LastDiskPath().c_str());
    return trailerOk && closed;
}

// No open file counts as success, so this can be called for a scan cancelled before its file was
// opened, or called twice.
bool RawArchive::CloseCancelledDiskFile()
{
    std::lock_guard disk(diskLock_);
    if (!diskFile_.IsOpen())
        return true;
    const bool closed = diskFile_.Close();
    if (!closed)
        Error("Archive ERROR: closing %s", LastDiskPath().c_str());
    return closed;
}

bool RawArchive::OpenSplitFile(const ScannerCFG& scanner, const DigitizerCFG& digitizer,
                               const ProcessingCFG& processing, const EnvCFG& env, const CalibrationCFG& calibration,
                               const PanTiltCFG& panTiltPosition, const PitchRollBlock& pitchRoll, const TimeTag& time,
                               float startTemperature)
{
    std::lock_guard disk(diskLock_);
    // Keeps the start blocks, because WriteSplitLine has to write a full header for each following
    // file and is itself given only the processing block.
    splitBlocks_ = MakeHeader(scanner, digitizer, processing, env, calibration, panTiltPosition, pitchRoll, time);
    splitRecords_ = 0;
    splitTrailer_ = RawTrailer{};
    splitTrailer_.StartTemperature = startTemperature;
    splitTrailer_.EndTemperature = startTemperature;
    return OpenDiskFile(scanner, digitizer, processing, env, calibration, panTiltPosition, pitchRoll, time);
}

// Replaces the planned line count in the open file's header with the number of records counted for
// this file. It needs the file open, so it runs before CloseDiskFile.
bool RawArchive::RewriteLineCount()
{
    std::lock_guard disk(diskLock_);
    if (!diskFile_.IsOpen())
        return false;
    splitBlocks_.Scanner.Lines = static_cast<uint16_t>(splitRecords_);
    return diskFile_.RewriteLineCount(static_cast<uint16_t>(splitRecords_));
}

bool RawArchive::WriteSplitLine(const TimeTag& time, std::span<const float> perPoint, float lineAngle,
                                uint32_t samples, uint32_t waveforms, std::span<const double> positions,
                                std::span<const uint32_t> timeStamps, std::span<const int16_t> data,
                                const ProcessingCFG& currentProcessing)
{
    std::lock_guard disk(diskLock_);
    // With 500 records per file, calls 1 to 500 go into the first file. Call 501 finds the count
    // at 500, closes that file, opens the next and becomes its first record.
    if (splitRecords_ >= scansPerFile_) {
        RewriteLineCount();
        // Each closed file carries the digitizer temperature of the scan's start twice.
        const float start = splitBlocks_.Digitizer.Temperature;
        RawTrailer trailer;
        trailer.StartTemperature = start;
        trailer.EndTemperature = start;
        CloseDiskFile(trailer);
        splitRecords_ = 0;
        // Only these three values are refreshed for the new file's header; the other processing
        // settings stay those of the scan's start. The file's time is that of the line which opens
        // it.
        splitBlocks_.Processing.CtdTemperature = currentProcessing.CtdTemperature;
        splitBlocks_.Processing.CtdSalinity = currentProcessing.CtdSalinity;
        splitBlocks_.Processing.CtdPressure = currentProcessing.CtdPressure;
        const RawFileHeader& b = splitBlocks_;
        if (!OpenDiskFile(b.Scanner, b.Digitizer, b.Processing, b.Env, b.Calibration, b.PanTiltPosition, b.PitchRoll,
                          time))
            return false;
    }
    ++splitRecords_;
    return WriteDiskLine(time, perPoint, lineAngle, samples, waveforms, positions, timeStamps, data);
}

// Finishes the last file, which is usually shorter: 1200 records at 500 per file leave 200, and
// its header is corrected to that number before the trailer is written.
bool RawArchive::CloseSplitFile()
{
    std::lock_guard disk(diskLock_);
    if (!RewriteLineCount())
        return false;
    const float start = splitBlocks_.Digitizer.Temperature;
    RawTrailer trailer;
    trailer.StartTemperature = start;
    trailer.EndTemperature = start;
    return CloseDiskFile(trailer);
}
