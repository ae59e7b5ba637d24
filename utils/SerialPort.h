#pragma once
// A COM port with fixed line settings (115200 baud, 8 data bits, odd parity, 1 stop bit):
// read an exact number of bytes for a message parser, read what has arrived, write texts.
// The name is a COM name ("COM10:"), mapped to a device by platform::MapComPort.
//
// Reads return with the bytes already waiting, else as soon as the first byte arrives, else
// after the read time-out (10 s) with none. ReadBytes keeps reading through those time-outs
// until n bytes are there; its optional overall time-out lets an owner's thread come back to
// poll its stop flag.
#include "platform/SerialDevice.h"

#include <cstdint>
#include <span>
#include <string>

class MessageSink;

class SerialPort {
public:
    static constexpr size_t kMaxNameLength = 47;
    static constexpr uint32_t kReadChunk = 1024;
    static constexpr uint32_t kReadTimeoutMs = 10000;
    static constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

    SerialPort(MessageSink* logger, const char* portName);
    ~SerialPort();  // closes a port that is still open
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens and configures the port; the first failing step is logged and ends it.
    bool Open();
    void Close();
    bool IsOpen() const { return device_.IsOpen(); }

    // Writes the text without its terminator; true when all of it went out.
    bool WriteString(const char* text);
    // One read of at most 1024 bytes; a zero byte is written after the data, so the buffer
    // holds at least count + 1 bytes (1025 for a full read; a smaller buffer reads less).
    bool Read(std::span<uint8_t> buffer, uint32_t& count);
    // Reads exactly n bytes (the buffer holds n + 1: a zero byte follows the data, except for
    // n = 1). False when a read call fails, the buffer is too small, or `timeoutMs` passes
    // first; `count` then holds the bytes that did arrive.
    bool ReadBytes(std::span<uint8_t> buffer, uint32_t n, uint32_t& count, uint32_t timeoutMs = kWaitForever);
    // Discards received and unsent bytes.
    void Purge();

    const std::string& GetPortName() const { return portName_; }
    // For tests of the time-out paths; the port's read time-out (ms).
    void SetReadTimeoutForTesting(uint32_t milliseconds) { readTimeoutMs_ = milliseconds; }

private:
    MessageSink* logger_;
    std::string portName_;
    uint32_t readTimeoutMs_ = kReadTimeoutMs;
    platform::SerialDevice device_;
};
