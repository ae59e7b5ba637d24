#pragma once
// Runs the real EC-QX as a child process (tests/support/ChildProcess) with its own KVD_ROOT and
// free loopback ports, and plays the topside GUI on the three links. Every wait is bounded; the
// destructor kills a child that is still running.
#include "platform/Socket.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TopsideClient.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <sys/types.h>

class ControllerProcess {
public:
    explicit ControllerProcess(std::filesystem::path kvdRoot);

    // An environment setting for the child (e.g. KVD_TIME_SCALE); set before Start.
    void SetEnvironment(const std::string& name, const std::string& value) { child_.SetEnvironment(name, value); }
    // Listen on these ports (base, base + 1, base + 2) instead of free ones picked by Start: a
    // controller started again where the topside expects it.
    void UseBasePort(uint16_t basePort) { fixedBasePort_ = basePort; }
    // Command-line arguments for the child (none by default); set before Start.
    void SetArguments(std::vector<std::string> arguments) { child_.SetArguments(std::move(arguments)); }
    bool Start();
    uint16_t BasePort() const { return basePort_; }
    pid_t Pid() const { return child_.Pid(); }

    // True once the output holds the fragment; false after the time-out.
    bool WaitForOutput(const std::string& fragment, std::chrono::milliseconds timeout)
    {
        return child_.WaitForOutput(fragment, timeout);
    }
    std::string Output() const { return child_.Output(); }

    void Signal(int signalNumber) { child_.Signal(signalNumber); }
    // The exit code (128 + signal after a signal), or nothing when the child did not end within
    // the time-out.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout) { return child_.WaitForExit(timeout); }

private:
    std::filesystem::path root_;
    ChildProcess child_;
    uint16_t basePort_ = 0;
    uint16_t fixedBasePort_ = 0;
};

// A packet received on the status link.
struct ReceivedPacket {
    uint16_t type = 0;
    uint16_t lengthField = 0;
    std::vector<uint8_t> payload;
    std::chrono::steady_clock::time_point when;
};

// The GUI's end of the three links.
class FakeGui {
public:
    // Connects in the GUI's order (status, data, file), retrying until the controller listens.
    bool Connect(uint16_t basePort, std::chrono::milliseconds timeout);
    // The next packet of the status link; nothing on time-out or a closed link.
    std::optional<ReceivedPacket> Receive(std::chrono::milliseconds timeout);
    // Receives until a text packet holding the fragment arrives; the texts seen go to *texts.
    bool WaitForText(const std::string& fragment, std::chrono::milliseconds timeout,
                     std::vector<std::string>* texts = nullptr);
    void Close();

private:
    TopsideClient client_;  // the product's link code underneath
};

std::string TextOf(const ReceivedPacket& packet);

// Writes the parameter files a good QX1 sensor has into $root/D/KVD/CFG.
void WriteGoodParameterFiles(const std::filesystem::path& root, const std::string& serial = "QX1-007");
void WriteFile(const std::filesystem::path& path, const std::string& text);
