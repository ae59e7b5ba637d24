#pragma once
// The topside end of the file link (port 2002): takes one streamed recording from the
// controller. The controller announces it ("TS:" + TimeTag, "FL:" + u64 file length, "SC:" + u32
// element size), sends the 542-byte header unasked, then one element (a line record) per "RD:"
// it reads, the final 24-byte pitch/roll block and the 10-byte trailer; "RESET" (5 bytes) comes
// instead of an element when the scan was stopped.
//
// Each part goes to a RecordingTarget as it arrives, so a recording never has to fit in memory:
// RawFileTarget writes it to disk element by element, MemoryRecording keeps it for tests.
#include "platform/Clock.h"
#include "utils/ByteStream.h"
#include "utils/TimeTag.h"

#include <atomic>
#include <functional>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

enum class RecordingPullResult : uint8_t { Complete, Reset, Failed };

struct TransferOpening {
    TimeTag time;                 // "TS:"
    uint64_t transferLength = 0;  // "FL:": header + records + trailer
    uint32_t elementSize = 0;     // "SC:": one line record
    uint64_t elements = 0;        // derived: (length - header - trailer) / element size
};

// Where the parts of a recording go. Buffer hands out the place a part is received into (the
// target may point into its own storage, so nothing is copied); Commit is called once the part
// is complete. A false Commit or an empty buffer stops the pull (Failed).
class RecordingTarget {
public:
    enum class Part : uint8_t { Header, Element, PitchRoll, Trailer };

    virtual ~RecordingTarget() = default;
    virtual bool Begin(const TransferOpening& opening) = 0;
    virtual std::span<uint8_t> Buffer(Part part, uint64_t index, std::size_t size) = 0;
    virtual bool Commit(Part part, uint64_t index) = 0;
};

// The whole recording in memory (tests, benchmarks). The buffer is reused between pulls.
class MemoryRecording final : public RecordingTarget {
public:
    TransferOpening opening;
    uint64_t records = 0;        // elements received
    std::vector<uint8_t> raw;    // the rebuilt .raw file

    bool Begin(const TransferOpening& o) override;
    std::span<uint8_t> Buffer(Part part, uint64_t index, std::size_t size) override;
    bool Commit(Part part, uint64_t index) override;

private:
    std::vector<uint8_t> pitchRoll_;
};

// The recording written to disk as it arrives: `path` while it is received, the final pitch/roll
// block patched into the header at the end. Abandon() keeps what arrived under a name that says
// so ("<name>.partial.raw") and returns that path.
class RawFileTarget final : public RecordingTarget {
public:
    explicit RawFileTarget(std::filesystem::path path);
    ~RawFileTarget() override;
    RawFileTarget(const RawFileTarget&) = delete;
    RawFileTarget& operator=(const RawFileTarget&) = delete;

    bool Begin(const TransferOpening& opening) override;
    std::span<uint8_t> Buffer(Part part, uint64_t index, std::size_t size) override;
    bool Commit(Part part, uint64_t index) override;

    bool Complete() const { return complete_; }
    uint64_t Elements() const { return elements_; }
    uint64_t BytesWritten() const { return written_; }
    const std::filesystem::path& Path() const { return path_; }
    const std::string& Error() const { return error_; }
    // Closes the file and renames it as partial; nothing when nothing was written or the
    // recording completed.
    std::optional<std::filesystem::path> Abandon();
    static std::filesystem::path PartialName(const std::filesystem::path& path);

private:
    bool Fail(const std::string& what);

    std::filesystem::path path_;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_{nullptr, &std::fclose};
    std::vector<uint8_t> buffer_;
    std::size_t pending_ = 0;  // bytes of the part handed out last
    uint64_t elements_ = 0;
    uint64_t written_ = 0;
    bool complete_ = false;
    std::string error_;
};

// Pulls recordings from one file-link connection. Keeps the requests still in flight after a
// cancelled recording: the controller answers them with the first elements of the next one.
class RecordingPull {
public:
    static constexpr uint32_t kDefaultWindow = 4;
    // The largest element and element count taken from the announcement; anything larger is a
    // broken or hostile peer and is refused before any buffer is sized from it.
    static constexpr uint32_t kMaxElementSize = 64u * 1024 * 1024;
    static constexpr uint64_t kMaxElements = 1u << 20;

    // Pulls one recording. One "RD:" per element; up to `window` of them in flight (never more
    // than the recording's elements). Each wait for bytes is bounded by `timeout` from the
    // start of the call. A window of 0 counts as 1.
    // A controller that still reports version-1 status sends no pitch/roll block: the trailer
    // follows the last record (withPitchRoll false).
    RecordingPullResult Pull(ByteStream& link, RecordingTarget& target, std::chrono::milliseconds timeout,
                             uint32_t window = 1, bool withPitchRoll = true);

    // For a link that learns the controller's version while a pull waits for its announcement:
    // asked when the pitch/roll block is due, in place of the call's `withPitchRoll`.
    void SetPitchRollQuery(std::function<bool()> query) { pitchRollQuery_ = std::move(query); }

    // A new connection has nothing in flight.
    void ResetConnection() { requestsAhead_ = 0; }
    uint64_t RequestsAhead() const { return requestsAhead_; }
    // Elements of the pull in progress (or the last); safe to read from another thread.
    uint64_t Received() const { return received_.load(); }
    // Why the last pull failed, for the caller's message.
    const std::string& FailureText() const { return failure_; }

private:
    RecordingPullResult Fail(std::string why);

    uint64_t requestsAhead_ = 0;
    std::atomic<uint64_t> received_{0};
    std::function<bool()> pitchRollQuery_;
    std::string failure_;
};
