#pragma once
// A serial device opened the way the programs open a COM port with CreateFile and the comm
// calls: exclusive, raw bytes, fixed line settings, and the Win32 read time-out rules (interval,
// total multiplier and total constant, in ms) reproduced with poll(). Used by SerialPort and by
// the drivers that configure their ports themselves.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace platform {

inline constexpr uint32_t kMaxDword = 0xFFFFFFFFu;

enum class Parity : uint8_t { None = 0, Odd = 1, Even = 2 };

struct LineSettings {
    uint32_t baudRate = 115200;
    uint8_t dataBits = 8;
    Parity parity = Parity::None;
    uint8_t stopBits = 1;  // 1 or 2
};

// Win32 COMMTIMEOUTS, read side. The combinations the programs use:
// - {kMaxDword, 0, 0}: return at once with what has arrived (possibly nothing);
// - {kMaxDword, kMaxDword, c}: return at once with what has arrived, else as soon as the first
//   byte arrives, else after c ms with nothing;
// - anything else: wait until the buffer is full, or total = multiplier * n + constant ms
//   have passed (when either is non-zero), or `interval` ms pass between two bytes after the
//   first (when interval is neither 0 nor kMaxDword).
struct ReadTimeouts {
    uint32_t interval = 0;
    uint32_t multiplier = 0;
    uint32_t constant = 0;
};

class SerialDevice {
public:
    SerialDevice() = default;
    ~SerialDevice();
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    // Opens a device path (see platform::MapComPort for COM names), exclusive (a second open
    // of the same device fails, as on Windows), in raw mode. False with errno kept in LastError().
    bool Open(const std::string& devicePath);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

    bool Configure(const LineSettings& settings);
    bool GetSettings(LineSettings& settings) const;
    void SetReadTimeouts(const ReadTimeouts& timeouts) { timeouts_ = timeouts; }
    ReadTimeouts GetReadTimeouts() const { return timeouts_; }

    // One read under the time-out rules. True unless the read call failed; `count` may be 0.
    // A hung-up line (the other end of a pseudo-terminal closed) fails with EIO at once, as an
    // unplugged adapter does, instead of reading as silence until the time-out.
    bool Read(std::span<uint8_t> buffer, size_t& count);
    // Writes every byte; false on a failure or a short write.
    bool Write(std::span<const uint8_t> bytes, size_t* written = nullptr);
    // Discards what was received and not read, and what was written and not sent.
    bool Purge();

    int LastError() const { return lastError_; }
    int Fd() const { return fd_; }

private:
    int fd_ = -1;
    int lastError_ = 0;
    ReadTimeouts timeouts_{};
};

}  // namespace platform
