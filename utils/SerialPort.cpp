/*
 * Drives one serial device: Open maps the port name, opens the device, then sets line format and
 * read time-outs and empties the queues, closing it again if the settings cannot be read or
 * applied. Read makes one device read, while ReadBytes repeats them until its count or overall
 * time-out is reached. Both set the device's time-outs before reading, so neither depends on what
 * the other left there.
 */
#include "utils/SerialPort.h"

#include "platform/ComPort.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

SerialPort::SerialPort(MessageSink* logger, const char* portName) : logger_(logger), portName_(portName ? portName : "")
{
}

SerialPort::~SerialPort()
{
    Close();
}

bool SerialPort::Open()
{
    // A name longer than the 47-character field would have been cut to another device's
    // name; refuse it instead.
    if (portName_.size() > kMaxNameLength) {
        if (logger_)
            logger_->LogMessage("     ERROR: opening %.*s...: the name is longer than %zu characters\n", 20,
                                portName_.c_str(), kMaxNameLength);
        return false;
    }
    const std::string device = platform::MapComPort(portName_);
    if (!device_.Open(device)) {
        if (logger_)
            logger_->LogMessage("     ERROR: opening %s (%s): %s\n", portName_.c_str(), device.c_str(),
                                std::strerror(device_.LastError()));
        return false;
    }
    platform::LineSettings settings;
    if (!device_.GetSettings(settings)) {
        const int error = errno;
        if (logger_)
            logger_->LogMessage("     GetCommState failed with error: %d (%s: %s)\n", error, device.c_str(),
                                std::strerror(error));
        device_.Close();
        return false;
    }
    // Only these four values change; the rest go back as GetSettings delivered them.
    settings.baudRate = 115200;
    settings.dataBits = 8;
    settings.parity = platform::Parity::Odd;
    settings.stopBits = 1;
    if (!device_.Configure(settings)) {
        if (logger_)
            logger_->LogMessage("     SetCommState failed with error: %d (%s: %s)\n", device_.LastError(), device.c_str(),
                                std::strerror(device_.LastError()));
        device_.Close();
        return false;
    }
    device_.SetReadTimeouts({platform::kMaxDword, platform::kMaxDword, readTimeoutMs_});
    // The driver queue sizes (1024 each) have no termios counterpart; the tty buffers are larger.
    device_.Purge();
    return true;
}

void SerialPort::Close()
{
    device_.Close();
}

bool SerialPort::WriteString(const char* text)
{
    if (!text)
        return false;
    const size_t length = std::strlen(text);
    size_t written = 0;
    // The result rests on the byte count alone: 3 of 5 bytes written gives false.
    device_.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text), length), &written);
    return written == length;
}

bool SerialPort::Read(std::span<uint8_t> buffer, uint32_t& count)
{
    if (buffer.empty())
        return false;
    // ReadBytes may have left a shorter wait on the device, so the full one is set again.
    device_.SetReadTimeouts({platform::kMaxDword, platform::kMaxDword, readTimeoutMs_});
    // One byte stays free for the zero: a buffer of 100 reads at most 99, one of 2000 reads 1024.
    const size_t room = std::min<size_t>(kReadChunk, buffer.size() - 1);
    size_t got = 0;
    if (!device_.Read(buffer.first(room), got))
        return false;
    count = static_cast<uint32_t>(got);
    buffer[got] = 0;
    return true;
}

bool SerialPort::ReadBytes(std::span<uint8_t> buffer, uint32_t n, uint32_t& count, uint32_t timeoutMs)
{
    count = 0;
    // With n = 4 the buffer needs 5 bytes; with n = 1 a single one is enough.
    if (n == 0 || buffer.size() < (n == 1 ? 1u : static_cast<size_t>(n) + 1))
        return false;
    const auto start = std::chrono::steady_clock::now();
    size_t total = 0;
    for (;;) {
        uint32_t waitMs = readTimeoutMs_;
        if (timeoutMs != kWaitForever) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            if (spent >= timeoutMs) {
                count = static_cast<uint32_t>(total);
                return false;
            }
            // No single wait may outlast the overall limit: with 10000 ms per read, a limit of
            // 12000 and 10000 spent, this one gets 2000.
            waitMs = std::min<uint32_t>(waitMs, timeoutMs - static_cast<uint32_t>(spent));
        }
        device_.SetReadTimeouts({platform::kMaxDword, platform::kMaxDword, std::max<uint32_t>(waitMs, 1)});
        size_t got = 0;
        // Asks only for what is missing, so bytes of a following message stay in the device. A
        // pass that ends with got = 0 just goes round again.
        if (!device_.Read(buffer.subspan(total, n - total), got)) {
            count = static_cast<uint32_t>(total);
            return false;
        }
        if (n == 1 && got == 1) {
            count = 1;
            return true;  // a single byte gets no terminator
        }
        total += got;
        if (total >= n) {
            count = static_cast<uint32_t>(total);
            // Each read is capped at n - total, so total is exactly n here and the zero lands in
            // the extra byte checked for above.
            buffer[total] = 0;
            return true;
        }
    }
}

void SerialPort::Purge()
{
    device_.Purge();
}
