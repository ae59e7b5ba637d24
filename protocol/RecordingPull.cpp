/*
 * Receives one streamed recording and hands it part by part to a target, which supplies the buffer
 * for each part and is told when it is filled. RecordingPull::Pull sets the order: announcement,
 * header, elements on request, the optional pitch/roll block, trailer. Each Buffer call must be
 * followed by its own Commit before the next, since RawFileTarget remembers only the part handed
 * out last. requestsAhead_ carries over from one pull to the next, so pulls on one connection
 * share a RecordingPull. After a reset or failure the target keeps what it has, and calling
 * Abandon is left to the caller.
 */
#include "protocol/RecordingPull.h"

#include "platform/Socket.h"
#include "processing/RawFormat.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

namespace {

// 35 bytes: the tags stand at 0, 17 and 28, their values at 3, 20 and 31.
constexpr std::size_t kOpeningSize = 17 + 11 + 7;  // "TS:" + 14, "FL:" + 8, "SC:" + 4
constexpr uint64_t kHeaderSize = sizeof(RawFileHeader);
constexpr uint64_t kTrailerSize = sizeof(RawTrailer);
constexpr std::size_t kPitchRollSize = sizeof(PitchRollBlock);
constexpr uint8_t kRequest[3] = {'R', 'D', ':'};
constexpr uint8_t kReset[5] = {'R', 'E', 'S', 'E', 'T'};

}  // namespace

bool MemoryRecording::Begin(const TransferOpening& o)
{
    opening = o;
    records = 0;
    // Every byte is overwritten by what arrives, so a reused buffer is not cleared first.
    raw.resize(o.transferLength);
    pitchRoll_.assign(kPitchRollSize, 0);
    return true;
}

// Header, elements and trailer are received straight into their place in the file image: with
// elements of 1000 bytes, element 2 starts at 542 + 2000 = 2542. The pitch/roll block has its own
// storage because it arrives after the elements but belongs inside the header.
std::span<uint8_t> MemoryRecording::Buffer(Part part, uint64_t index, std::size_t size)
{
    switch (part) {
    case Part::Header: return std::span<uint8_t>(raw).first(size);
    case Part::Element: return std::span<uint8_t>(raw).subspan(kHeaderSize + index * opening.elementSize, size);
    case Part::PitchRoll: return pitchRoll_;
    case Part::Trailer: return std::span<uint8_t>(raw).last(size);
    }
    return {};
}

bool MemoryRecording::Commit(Part part, uint64_t)
{
    if (part == Part::Element)
        ++records;
    // The final pitch/roll block replaces the one of the header, as on the sensor's disk.
    if (part == Part::PitchRoll)
        std::memcpy(raw.data() + offsetof(RawFileHeader, PitchRoll), pitchRoll_.data(), kPitchRollSize);
    return true;
}

RawFileTarget::RawFileTarget(std::filesystem::path path) : path_(std::move(path)) {}

// Closes without renaming, so an unfinished file keeps its full name unless Abandon() came first.
RawFileTarget::~RawFileTarget()
{
    file_.reset();
}

// "scan.raw" becomes "scan.partial.raw".
std::filesystem::path RawFileTarget::PartialName(const std::filesystem::path& path)
{
    std::filesystem::path partial = path;
    partial.replace_extension();
    partial += ".partial.raw";
    return partial;
}

bool RawFileTarget::Fail(const std::string& what)
{
    error_ = what + " " + path_.string() + ": " + std::strerror(errno);
    return false;
}

bool RawFileTarget::Begin(const TransferOpening& opening)
{
    file_.reset(std::fopen(path_.c_str(), "wb"));
    if (!file_)
        return Fail("cannot create");
    elements_ = written_ = 0;
    complete_ = false;
    return true;
}

// One buffer serves every part and never shrinks, so pending_ tells Commit how much of it counts.
// The next call may move the storage, which invalidates the span handed out before.
std::span<uint8_t> RawFileTarget::Buffer(Part, uint64_t, std::size_t size)
{
    if (buffer_.size() < size)
        buffer_.resize(size);
    pending_ = size;
    return std::span<uint8_t>(buffer_).first(size);
}

bool RawFileTarget::Commit(Part part, uint64_t)
{
    if (!file_)
        return false;
    std::FILE* f = file_.get();
    const std::size_t size = pending_;
    switch (part) {
    case Part::Header:
    case Part::Element:
    case Part::Trailer: break;
    // Overwrites header bytes that are already counted, so written_ stays as it is.
    case Part::PitchRoll: {
        // The final block goes into the header; the file position stays at the end.
        const long end = std::ftell(f);
        if (end < 0 || std::fseek(f, offsetof(RawFileHeader, PitchRoll), SEEK_SET) != 0 ||
            std::fwrite(buffer_.data(), 1, kPitchRollSize, f) != kPitchRollSize || std::fseek(f, end, SEEK_SET) != 0)
            return Fail("cannot write");
        return true;
    }
    }
    if (std::fwrite(buffer_.data(), 1, size, f) != size)
        return Fail("cannot write");
    written_ += size;
    if (part == Part::Element)
        ++elements_;
    if (part == Part::Trailer) {
        // Buffered data may meet a full disk only now, so the recording counts as complete only
        // after both flush and close succeed.
        if (std::fflush(f) != 0)
            return Fail("cannot write");
        // Released first because fclose ends the stream even when it fails; the owner would
        // otherwise close it again.
        std::FILE* closing = file_.release();
        if (std::fclose(closing) != 0)
            return Fail("cannot close");
        complete_ = true;
    }
    return true;
}

std::optional<std::filesystem::path> RawFileTarget::Abandon()
{
    if (complete_)
        return std::nullopt;
    // Noted before the file is closed: without it, an existing file that Begin could not open
    // would be deleted or renamed.
    const bool opened = file_ != nullptr;
    file_.reset();
    std::error_code ec;
    if (!opened || !std::filesystem::exists(path_, ec))
        return std::nullopt;
    if (written_ == 0) {
        std::filesystem::remove(path_, ec);
        return std::nullopt;
    }
    const std::filesystem::path partial = PartialName(path_);
    std::filesystem::rename(path_, partial, ec);
    // The data is still there under its first name, so the caller gets that path.
    if (ec)
        return path_;
    return partial;
}

RecordingPullResult RecordingPull::Fail(std::string why)
{
    failure_ = std::move(why);
    return RecordingPullResult::Failed;
}

RecordingPullResult RecordingPull::Pull(ByteStream& link, RecordingTarget& target, std::chrono::milliseconds timeout,
                                        uint32_t window, bool withPitchRoll)
{
    // One deadline covers the whole recording and is not renewed per element, so the timeout must
    // allow for all of it. Sending requests is not bounded by it.
    const platform::SteadyTime deadline = platform::Now() + timeout;
    window = std::max<uint32_t>(window, 1);
    received_ = 0;
    failure_.clear();
    uint16_t error = 0;
    auto read = [&](std::span<uint8_t> out) { return ReadExact(link, out, error, deadline); };
    auto readFailure = [&](ReadStatus status, const char* what) {
        const char* why = status == ReadStatus::TimedOut ? "timed out" : status == ReadStatus::Closed ? "link closed" : "link failed";
        return Fail(std::string(what) + ": " + why + " (" + platform::SocketErrorText(error) + ")");
    };

    std::array<uint8_t, kOpeningSize> opening{};
    if (const ReadStatus s = read(opening); s != ReadStatus::Ok)
        return readFailure(s, "announcement");
    if (std::memcmp(opening.data(), "TS:", 3) != 0 || std::memcmp(opening.data() + 17, "FL:", 3) != 0 ||
        std::memcmp(opening.data() + 28, "SC:", 3) != 0)
        return Fail("announcement: not TS:/FL:/SC:");
    TransferOpening o;
    std::memcpy(&o.time, opening.data() + 3, sizeof(TimeTag));
    std::memcpy(&o.transferLength, opening.data() + 20, 8);
    std::memcpy(&o.elementSize, opening.data() + 31, 4);
    const uint64_t overhead = kHeaderSize + kTrailerSize;
    // The order matters: a zero element size must not reach the division, and a length under the
    // 552 bytes of header and trailer would wrap in the subtraction. Length 4552 with element size
    // 1000 gives 4 elements; 4553 leaves a remainder and is refused.
    if (o.elementSize == 0 || o.elementSize > kMaxElementSize || o.transferLength < overhead ||
        (o.transferLength - overhead) % o.elementSize != 0 || (o.transferLength - overhead) / o.elementSize > kMaxElements)
        return Fail("announcement: length " + std::to_string(o.transferLength) + " with element size " +
                    std::to_string(o.elementSize) + " is not a recording");
    o.elements = (o.transferLength - overhead) / o.elementSize;
    if (!target.Begin(o))
        return Fail("the recording cannot be stored");

    using Part = RecordingTarget::Part;
    auto receivePart = [&](Part part, uint64_t index, std::size_t size, const char* what) -> bool {
        const std::span<uint8_t> buffer = target.Buffer(part, index, size);
        if (buffer.size() != size) {
            Fail("the recording cannot be stored");
            return false;
        }
        if (const ReadStatus s = read(buffer); s != ReadStatus::Ok) {
            readFailure(s, what);
            return false;
        }
        if (!target.Commit(part, index)) {
            Fail("the recording cannot be stored");
            return false;
        }
        return true;
    };
    if (!receivePart(Part::Header, 0, kHeaderSize, "header"))
        return RecordingPullResult::Failed;

    // Requests left over from a cancelled recording are answered first, with this one's elements.
    uint64_t asked = std::min(requestsAhead_, o.elements);
    // With 3 requests left over, a recording of 100 elements starts at asked = 3; one of 2
    // elements takes 2 and leaves 1 for the recording after it.
    requestsAhead_ -= asked;
    std::array<uint8_t, 3 * 64> requests{};
    for (std::size_t k = 0; k < requests.size(); k += 3)
        std::memcpy(requests.data() + k, kRequest, 3);
    const uint64_t burst = requests.size() / 3;
    for (uint64_t i = 0; i < o.elements; ++i) {
        // The window counts the request for element i itself: with 4, the first pass sends four
        // and later ones one each. If more were left over than the window holds, nothing is sent
        // until i catches up.
        const uint64_t wanted = std::min<uint64_t>(o.elements, i + window);
        while (asked < wanted) {
            const uint64_t count = std::min(wanted - asked, burst);
            if (!link.SendAll(std::span<const uint8_t>(requests).first(3 * count), error))
                return Fail("request: link failed (" + platform::SocketErrorText(error) + ")");
            asked += count;
        }
        const std::span<uint8_t> element = target.Buffer(Part::Element, i, o.elementSize);
        if (element.size() != o.elementSize)
            return Fail("the recording cannot be stored");
        // "RESET" can only stand where an element starts.
        const std::size_t probe = std::min<std::size_t>(sizeof kReset, o.elementSize);
        // Reads at most 5 bytes at first, because a reset brings no more than these and a read of
        // the whole element would wait for bytes that are not part of it.
        if (const ReadStatus s = read(element.first(probe)); s != ReadStatus::Ok)
            return readFailure(s, "element");
        // With i = 10 and 14 requests sent, 14 - 11 = 3 stay open.
        if (probe == sizeof kReset && std::memcmp(element.data(), kReset, sizeof kReset) == 0) {
            // "RESET" answered request i; those after it are still queued at the sensor.
            requestsAhead_ += asked - (i + 1);
            return RecordingPullResult::Reset;
        }
        if (const ReadStatus s = read(element.subspan(probe)); s != ReadStatus::Ok)
            return readFailure(s, "element");
        if (!target.Commit(Part::Element, i))
            return Fail("the recording cannot be stored");
        // Raised only after the commit, so another thread never counts an element the target has
        // not taken.
        received_ = i + 1;
    }
    if (pitchRollQuery_)
        withPitchRoll = pitchRollQuery_();
    // The choice has to match the sender: expecting the 24-byte block where only the 10-byte
    // trailer comes would swallow the trailer and wait for 14 more bytes.
    if ((withPitchRoll && !receivePart(Part::PitchRoll, 0, kPitchRollSize, "pitch/roll block")) ||
        !receivePart(Part::Trailer, 0, kTrailerSize, "trailer"))
        return RecordingPullResult::Failed;
    return RecordingPullResult::Complete;
}
