// MicroP's link to the optics board: the port, its frames, the exchange of a command and its reply, laser texts.

#include "sensor_controller/optics/MicroP.h"

#include "platform/ComPort.h"
#include "protocol/BoardFrame.h"
#include "utils/MessageSink.h"

#include <cerrno>
#include <cstring>
#include <optional>

namespace {

// Each read of a reply asks for at most this many bytes; two reads make one reply.
constexpr uint32_t kReadChunk = 256;
// The port's read total time-out: a read waits at most this long for a first byte.
constexpr uint32_t kReadWaitMs = 500;

platform::Parity ParityFromCode(uint8_t code)
{
    return code == 1 ? platform::Parity::Odd : code == 2 ? platform::Parity::Even : platform::Parity::None;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Link layer

uint8_t MicroP::FrameChecksum(std::span<const uint8_t> bytes)
{
    return boardframe::Checksum(bytes);
}

std::string MicroP::BuildFrame(uint8_t code, std::span<const uint8_t> data)
{
    return boardframe::Build(code, data);
}

bool MicroP::OpenPort()
{
    const std::string device = platform::MapComPort(portName_);
    if (!port_.Open(device)) {
        Log(logger_, kLevelError, "ERROR: opening Optics Electronics port: %s (%s): %s", portName_.c_str(), device.c_str(),
            std::strerror(port_.LastError()));
        return false;
    }
    platform::LineSettings settings;
    if (!port_.GetSettings(settings)) {
        const int error = errno;
        Log(logger_, kLevelError, "Optics Electronics: GetCommState error %d (%s: %s)", error, device.c_str(), std::strerror(error));
        port_.Close();
        return false;
    }
    std::string cfg;
    factory_.GetString("OCB_COMM_CFG", cfg);
    uint32_t baud = 115200, readTimeout = 0;
    uint8_t parity = 0, byteSize = 8, stopBits = 0;
    if (!FactoryParams::ParseCommCfg(cfg, baud, parity, byteSize, stopBits, readTimeout)) {
        // An unreadable settings string would configure the line with half-parsed values; the
        // board's own settings are the safer guess.
        Log(logger_, kLevelError, "Optics Electronics: bad OCB_COMM_CFG \"%s\", using 115200,N,8,1", cfg.c_str());
        baud = 115200;
        parity = 0;
        byteSize = 8;
        stopBits = 0;
    }
    settings.baudRate = baud;
    settings.parity = ParityFromCode(parity);
    settings.dataBits = byteSize;
    settings.stopBits = stopBits == 2 ? 2 : 1;
    if (!port_.Configure(settings)) {
        Log(logger_, kLevelError, "Optics Electronics: SetCommState error %d (%s: %s)", port_.LastError(), device.c_str(),
            std::strerror(port_.LastError()));
        port_.Close();
        return false;
    }
    // Return at once with what has arrived, else wait at most 500 ms for a first byte.
    port_.SetReadTimeouts({platform::kMaxDword, platform::kMaxDword, kReadWaitMs});
    // The first status poll also reads the laser status.
    laserStatusDue_.store(true);
    return true;
}

bool MicroP::SendFrame(uint8_t code, std::span<const uint8_t> data)
{
    if (data.size() + 4 > kTransmitSize)
        return false;
    const std::string frame = BuildFrame(code, data);
    size_t written = 0;
    port_.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()), &written);
    return written == frame.size();
}

bool MicroP::SendCommand(uint8_t code)
{
    return SendFrame(code, {});
}

bool MicroP::SendCommandByte(uint8_t code, uint8_t value)
{
    return SendFrame(code, std::span<const uint8_t>(&value, 1));
}

bool MicroP::SendLaserText(const char* text)
{
    const std::size_t length = std::strlen(text);
    if (length > kMaxLaserText)
        return false;
    return SendFrame(kCmdLaserText, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text), length));
}

bool MicroP::ReadMicroPFrame(uint32_t& length, uint8_t* data)
{
    std::size_t received = 0;
    for (int read = 0; read < 2; ++read) {
        if (read == 1 && !Pause(250))
            return false;
        size_t got = 0;
        const auto room = std::span<uint8_t>(receive_).subspan(received, kReadChunk);
        if (!port_.Read(room, got) || got == 0)
            return false;
        received += got;

        const auto scan = boardframe::Find(std::span<const uint8_t>(receive_).first(received));
        using State = boardframe::Scan::State;
        if (scan.state == State::Incomplete)
            continue;
        // No start byte, no frame header behind it, or a checksum that does not match. Bytes
        // in front of the start byte belong to no frame; whatever follows the frame is not part
        // of this reply.
        if (scan.state != State::Complete)
            return false;
        length = static_cast<uint32_t>(scan.dataLength);
        std::memcpy(data, receive_.data() + scan.dataOffset, length);
        boardAnswered_.store(true);
        return true;
    }
    return false;
}

int MicroP::Exchange(uint8_t code, const uint8_t* value, const LaserOffOverride::Ticket* ticket)
{
    int result = kNoExchange;
    for (int attempt = 0; attempt < 2 && !Aborting(); ++attempt) {
        if (attempt > 0 && !Pause(250))
            break;
        bool sent = false;
        if (ticket && value) {
            // Only a laser on's emission command carries a ticket: each try, the retry's too,
            // goes out only while no laser off has come since the laser on was asked for.
            const std::optional<bool> done = laserOffOverride_.SendUnlessOverruled(*ticket, [&] {
                emissionSinceOff_.store(true);
                return SendCommandByte(code, *value);
            });
            if (!done)
                return kOverruled;
            sent = *done;
        } else {
            sent = value ? SendCommandByte(code, *value) : SendCommand(code);
        }
        if (!sent) {
            result = kNotSent;
            continue;
        }
        if (!Pause(100))
            break;
        reply_[0] = 0;
        uint32_t length = 0;
        if (!ReadMicroPFrame(length, reply_.data())) {
            result = kNoReply;
            continue;
        }
        reply_[length] = 0;
        if (length < 1) {
            result = kNoData;
            continue;
        }
        replyLength_ = length;
        return kOk;
    }
    return result;
}

int MicroP::CommandReply(uint8_t code)
{
    return Exchange(code, nullptr);
}

int MicroP::CommandByteReply(uint8_t code, uint8_t value)
{
    return Exchange(code, &value);
}

std::string MicroP::ReplyText() const
{
    const char* text = reinterpret_cast<const char*>(reply_.data());
    return std::string(text, strnlen(text, reply_.size()));
}

bool MicroP::CheckLaserOutput(const char* expected)
{
    if (!portOpen_.load())
        return false;
    for (int attempt = 0; attempt < 2 && !Aborting(); ++attempt) {
        if (attempt > 0 && !Pause(250))
            break;
        SendCommand(kCmdLaserOutput);
        if (!Pause(100))
            break;
        reply_[0] = 0;
        uint32_t length = 0;
        if (ReadMicroPFrame(length, reply_.data())) {
            reply_[length] = 0;
            replyLength_ = length;
            const std::string_view output(reinterpret_cast<const char*>(reply_.data()), length);
            if (output.find(expected) != std::string_view::npos)
                return true;
        }
    }
    return false;
}

int MicroP::LaserCommand(const char* text, const char* expected, bool logIt)
{
    int result = kNoExchange;
    if (logIt)
        LaserLog(text);
    reply_[0] = 0;
    for (int attempt = 0; attempt < 3 && !Aborting(); ++attempt) {
        if (attempt > 0 && !Pause(250))
            break;
        if (!SendLaserText(text)) {
            result = kNotSent;
            if (logIt)
                LaserLog("   failed, -1");
            continue;
        }
        if (!Pause(250))
            break;
        uint32_t length = 0;
        if (ReadMicroPFrame(length, reply_.data())) {
            reply_[length] = 0;
            result = kOk;
            replyLength_ = length;
            if (logIt)
                LaserLog(ReplyText().c_str());
            break;
        }
        result = kNoReply;
        if (logIt)
            LaserLog("   failed, -2");
    }
    Pause(250);
    const bool found = CheckLaserOutput(expected);
    if (result == kOk && !found)
        result = kNoExchange;
    if (logIt)
        LaserLog(ReplyText().c_str());
    return result;
}
