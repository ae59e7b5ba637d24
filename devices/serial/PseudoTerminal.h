#pragma once
// One pseudo-terminal pair standing in for a serial cable: the driver under test opens the
// slave path as its COM port, the device simulator talks through the master side.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace devices {

class PseudoTerminal {
public:
    PseudoTerminal() = default;
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // Creates the pair and puts the slave side in raw mode (no echo, no line editing, no
    // CR/LF translation, 8 data bits), as a serial line to a device must be. The text of a
    // failure is kept in LastError().
    bool Open();
    void Close();
    bool IsOpen() const { return master_ >= 0; }

    // Device path the driver opens ("/dev/pts/N").
    const std::string& SlavePath() const { return slavePath_; }
    int MasterFd() const { return master_; }
    const std::string& LastError() const { return lastError_; }

    // Waits at most timeoutMs for bytes from the driver and reads what has arrived.
    // Returns the count (0 when nothing came in time) or -1 on a read error or a hung-up line.
    long ReadSome(std::span<uint8_t> buffer, int timeoutMs);

    // Writes as much as the line takes without blocking; returns the count written or -1.
    long WriteSome(std::span<const uint8_t> bytes);

private:
    int master_ = -1;
    // Held open by us so the master never sees a hang-up while the driver has the port
    // closed (the probe closes it, the driver opens it again).
    int slaveKeeper_ = -1;
    std::string slavePath_;
    std::string lastError_;
};

}  // namespace devices
