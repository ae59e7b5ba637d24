// The optics board's serial line: its frames, the board requests and the laser's text commands.
#include "twohead_controller/OpticsElectronics.h"

#include "platform/ComPort.h"
#include "protocol/BoardFrame.h"
#include "twohead_controller/OpticsBoardAnswer.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <cstring>

using optics_detail::Answer;

namespace {

// The port returns at once with what has arrived, else the first bytes within 500 ms.
constexpr uint32_t kReadWaitMs = 500;
constexpr std::size_t kReadPiece = 255;
// An answer named by the caller is looked for in at most this many reads.
constexpr int kExpectedReads = 10;

std::span<const uint8_t> Bytes(std::string_view text)
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

bool OpticsElectronics::OpenPort(const HeadParameters& params)
{
    portName_.assign(params.ocbCommPort, strnlen(params.ocbCommPort, sizeof params.ocbCommPort));
    const std::string device = platform::MapComPort(portName_);
    if (device.empty() || !port_.Open(device)) {
        Log(logger_, kLevelError, "ERROR: opening Optics Electronics port: %s", portName_.c_str());
        return false;
    }
    platform::LineSettings settings;
    if (!port_.GetSettings(settings)) {
        Log(logger_, kLevelError, "Optics Electronics: GetCommState error %d", port_.LastError());
        port_.Close();
        return true;
    }
    // 115200 baud, 8 data bits, no parity, one stop bit; OCB_COMM_CFG is not applied.
    settings.baudRate = 115200;
    settings.dataBits = 8;
    settings.parity = platform::Parity::None;
    settings.stopBits = 1;
    if (!port_.Configure(settings)) {
        Log(logger_, kLevelError, "Optics Electronics: SetCommState error %d", port_.LastError());
        port_.Close();
        return true;
    }
    port_.SetReadTimeouts({platform::kMaxDword, platform::kMaxDword, kReadWaitMs});
    return true;
}

bool OpticsElectronics::SendFrame(uint8_t command, std::span<const uint8_t> data)
{
    if (!port_.IsOpen())
        return false;
    const std::string frame = boardframe::Build(command, data);
    std::size_t written = 0;
    if (command == kBoardLaserEmission && !data.empty() && data[0] != 0) {
        // The emission goes on only while no laser off is owed, looked at under the lock a laser
        // off is asked under and held through the write: a laser off asked before the write
        // began keeps the frame from the board, one asked after finds it written and follows it.
        // The frame left out counts as not sent; the laser on then gives way at its next look.
        // The gate is asked here too, for every attempt: a GUI that went quiet since the laser
        // on was checked (a retry comes a board exchange later) gets no frame, and its laser off
        // is owed at once, so the T0 current and the LEDs go back.
        std::lock_guard lock(queueLock_);
        if (laserOffOwed_.load())
            return false;
        {
            std::lock_guard gateLock(laserOnGateLock_);
            if (laserOnGate_ && !laserOnGate_()) {
                laserOffOwed_ = true;
                laserOnWithheld_ = true;
                return false;
            }
        }
        return port_.Write(Bytes(frame), &written) && written == frame.size();
    }
    return port_.Write(Bytes(frame), &written) && written == frame.size();
}

void OpticsElectronics::Drain()
{
    if (port_.IsOpen())
        port_.Purge();
}

bool OpticsElectronics::ReadAnswer(bool expectAnswer)
{
    // The caller names the answer it expects through expectedAnswer_; without one the first
    // frame is the answer.
    const uint8_t expected = expectAnswer ? expectedAnswer_ : 0;
    using State = boardframe::Scan::State;
    std::size_t received = 0;
    std::optional<boardframe::Scan> other;  // a frame of another command: the answer if no better comes
    for (int reads = 1;; ++reads) {
        if (!port_.IsOpen())
            return false;
        const std::size_t room = std::min(kReadPiece, receive_.size() - received);
        std::size_t got = 0;
        if (room == 0 || !port_.Read(std::span<uint8_t>(receive_).subspan(received, room), got))
            break;
        if (got == 0 && (expected == 0 || Stopping()))
            break;  // the line went quiet (at teardown a named answer is not waited for either)
        received += got;
        bool incomplete = false;
        std::size_t at = 0;
        while (at < received) {
            const auto scan = boardframe::Find(std::span<const uint8_t>(receive_).subspan(at, received - at));
            if (scan.state == State::NoStart)
                break;
            if (scan.state == State::Incomplete) {
                incomplete = true;
                break;
            }
            if (scan.state == State::BadLength) {
                at += scan.start + 1;
                continue;
            }
            if (scan.state == State::BadChecksum)
                return false;
            boardframe::Scan found = scan;
            found.dataOffset += at;
            if (expected == 0 || scan.command == expected) {
                replyLength_ = found.dataLength;
                std::memcpy(reply_.data(), receive_.data() + found.dataOffset, replyLength_);
                reply_[replyLength_] = 0;
                return true;
            }
            if (!other)
                other = found;
            at += scan.end;
        }
        if (expected != 0 && reads >= kExpectedReads)
            break;
        if (incomplete)
            Pause(250);
    }
    if (other) {
        replyLength_ = other->dataLength;
        std::memcpy(reply_.data(), receive_.data() + other->dataOffset, replyLength_);
        reply_[replyLength_] = 0;
        return true;
    }
    return false;
}

int OpticsElectronics::BoardRequest(uint8_t command, std::span<const uint8_t> data)
{
    int result = kNoAnswer;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The second attempt is left out when a laser off is owed; the wait for an answer to
        // a frame sent below is not cut, so the answers stay paired with their requests.
        if (attempt > 0 && !Step(250))
            return result;
        if (!SendFrame(command, data)) {
            result = kWriteFailed;
            continue;
        }
        Pause(100);
        expectedAnswer_ = 0;
        if (!ReadAnswer(false)) {
            result = kNoAnswer;
            continue;
        }
        if (replyLength_ == 0) {
            result = kNoData;
            continue;
        }
        return kAnswered;
    }
    return result;
}

int OpticsElectronics::BoardByte(uint8_t command, uint8_t value)
{
    return BoardRequest(command, std::span<const uint8_t>(&value, 1));
}

int OpticsElectronics::BoardWord(uint8_t command, uint16_t value)
{
    const uint8_t data[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
    return BoardRequest(command, data);
}

int OpticsElectronics::BoardWords(uint8_t command, uint16_t value1, uint16_t value2)
{
    const uint8_t data[4] = {static_cast<uint8_t>(value1 & 0xFF), static_cast<uint8_t>(value1 >> 8),
                             static_cast<uint8_t>(value2 & 0xFF), static_cast<uint8_t>(value2 >> 8)};
    return BoardRequest(command, data);
}

std::string OpticsElectronics::ReplyText() const
{
    const char* text = reinterpret_cast<const char*>(reply_.data());
    return std::string(text, strnlen(text, replyLength_));
}

bool OpticsElectronics::ReplyCheck(const char* pattern)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if ((attempt > 0 && !Step(250)) || CutShort())
            return false;
        SendFrame(kBoardLaserReply, {});
        Pause(100);
        expectedAnswer_ = Answer(kBoardLaserReply);
        if (ReadAnswer(true) && ReplyText().find(pattern) != std::string::npos)
            return true;
    }
    return false;
}

int OpticsElectronics::LaserCommand(const char* text, const char* pattern)
{
    LaserLog(text);
    int result = kNoAnswer;
    // A laser off owed ends the command at its next wait (its answer, if it comes, is drained
    // before the laser off is sent).
    const auto cut = [&] {
        LaserLog("   cut short");
        return result == kAnswered ? kNoPattern : result;
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (CutShort())
            return cut();
        Drain();
        if (!SendFrame(kBoardLaserText, Bytes(text))) {
            result = kWriteFailed;
            LaserLog("   failed, -1");
            if (!Step(250))
                return cut();
            continue;
        }
        if (!Step(250))
            return cut();
        expectedAnswer_ = Answer(kBoardLaserText);
        if (ReadAnswer(true)) {
            result = kAnswered;
            LaserLog(ReplyText());
            break;
        }
        result = kNoAnswer;
        LaserLog("   failed, -2");
        if (!Step(250))
            return cut();
    }
    if (!Step(250))
        return cut();
    replyLength_ = 0;
    reply_[0] = 0;
    const bool found = ReplyCheck(pattern);
    if (result == kAnswered && !found)
        result = kNoPattern;
    LaserLog(ReplyText());
    return result;
}
