/*
 * Opens the pan-tilt COM port, applies its line settings, and moves commands and replies over it.
 * Two locks work together: lock_ is taken by callers for a whole write, wait and read, while
 * deviceLock_ is taken inside each call that touches the device. Close takes only deviceLock_, so
 * it can come between the steps of an exchange, and the next Write or Read then returns false.
 * When both locks are needed, lock_ comes first.
 */
#include "sensor_controller/pantilt/PanTiltPort.h"

#include <poll.h>

#include "platform/Clock.h"
#include "platform/ComPort.h"
#include "sensor_controller/core/FactoryParams.h"
#include "utils/MessageSink.h"

#include <cerrno>
#include <vector>

namespace {
constexpr uint32_t kPaceMs = 60;  // pause after each character of a paced command
}

bool PanTiltPort::Open(const std::string& name, const std::string& settings, uint32_t readConstantMs,
                       MessageSink* logger, const OpenMessages& messages)
{
    // Reports the error code held in lastError_, so each failing step has to store its code before
    // calling this.
    auto fail = [&](const char* format, bool withName) {
        if (logger && format) {
            if (withName)
                logger->LogMessageLevel(kLevelError, format, name.c_str());
            else
                logger->LogMessageLevel(kLevelError, format, lastError_);
        }
    };
    std::lock_guard guard(deviceLock_);
    device_.Close();
    if (!device_.Open(platform::MapComPort(name))) {
        lastError_ = device_.LastError();
        fail(messages.open, true);
        fail(messages.openError, false);
        return false;
    }
    platform::LineSettings line;
    uint32_t baud = 0, readTimeout = 0;
    uint8_t parity = 0, bits = 0, stopBits = 0;
    if (!device_.GetSettings(line)) {
        lastError_ = device_.LastError();
        fail(messages.getState, false);
        device_.Close();
        return false;
    }
    if (!FactoryParams::ParseCommCfg(settings, baud, parity, bits, stopBits, readTimeout)) {
        lastError_ = EINVAL;
        fail(messages.setState, false);
        device_.Close();
        return false;
    }
    line.baudRate = baud;
    // Values out of range fall back instead of failing: a parity above 2 becomes 0, and a stop-bit
    // count other than 2 becomes 1.
    line.parity = static_cast<platform::Parity>(parity <= 2 ? parity : 0);
    line.dataBits = bits;
    line.stopBits = stopBits == 2 ? 2 : 1;
    if (!device_.Configure(line)) {
        lastError_ = device_.LastError();
        fail(messages.setState, false);
        device_.Close();
        return false;
    }
    // deviceLock_ is still held here, so another thread's IsOpen, Read or Close waits until the
    // port is completely set up.
    platform::Sleep(250);
    device_.SetReadTimeouts({platform::kMaxDword, 0, readConstantMs});
    // The driver queue sizes (1024 each way) have no termios counterpart.
    return true;
}

void PanTiltPort::Close()
{
    std::lock_guard guard(deviceLock_);
    device_.Close();
}

bool PanTiltPort::IsOpen()
{
    std::lock_guard guard(deviceLock_);
    return device_.IsOpen();
}

std::unique_lock<std::mutex> PanTiltPort::LockForStop()
{
    // Counted before blocking on the lock and taken back once it is held, so StopWaiting is true
    // only while a stop is queued. A count, not a flag, keeps it true for a second stop when the
    // first gets the line.
    ++stopWaiting_;
    std::unique_lock<std::mutex> guard(lock_);
    --stopWaiting_;
    return guard;
}

bool PanTiltPort::Write(std::string_view text, bool paced)
{
    std::lock_guard guard(deviceLock_);
    if (!device_.IsOpen()) {
        lastError_ = EBADF;
        return false;
    }
    if (!paced) {
        const bool ok = device_.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        if (!ok)
            lastError_ = device_.LastError();
        return ok;
    }
    // A four-character command takes about 240 ms, with deviceLock_ held throughout. When a
    // character fails, those before it have already gone out.
    for (char c : text) {
        const uint8_t byte = static_cast<uint8_t>(c);
        if (!device_.Write(std::span<const uint8_t>(&byte, 1))) {
            lastError_ = device_.LastError();
            return false;
        }
        platform::Sleep(kPaceMs);
    }
    return true;
}

bool PanTiltPort::Read(std::string& reply, std::size_t maxBytes)
{
    reply.clear();
    std::lock_guard guard(deviceLock_);
    if (!device_.IsOpen() || maxBytes == 0) {
        lastError_ = EBADF;
        return false;
    }
    std::vector<uint8_t> buffer(maxBytes);
    std::size_t count = 0;
    if (!device_.Read(buffer, count)) {
        lastError_ = device_.LastError();
        return false;
    }
    // True with an empty reply means that nothing had arrived, which is not a failure.
    reply.assign(reinterpret_cast<const char*>(buffer.data()), count);
    return true;
}

void PanTiltPort::AwaitReply(std::chrono::steady_clock::time_point since, uint32_t clockMs)
{
    // With clockMs 100 and 10 ms of real time gone, about 90 ms are left to poll; at 100 ms or
    // more there is nothing left to wait for.
    const auto left = since + std::chrono::milliseconds(clockMs) - std::chrono::steady_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    if (ms <= 0 || StopWaiting())
        return;
    // Held through the poll so that Close cannot take the descriptor away meanwhile. The poll's
    // result is not needed, as the caller's Read finds out what came.
    std::lock_guard guard(deviceLock_);
    if (!device_.IsOpen())
        return;
    pollfd fd{device_.Fd(), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(ms));
}

void PanTiltPort::Drain(std::size_t chunk, int rounds)
{
    std::string junk;
    // The round limit ends the loop even on a line that never falls silent: with 64-byte chunks
    // and the default 100 rounds, at most 6400 bytes are dropped.
    for (int i = 0; i < rounds; ++i)
        if (!Read(junk, chunk) || junk.empty())
            return;
}
