#pragma once
// The driver's end of a simulated device's line in tests: the slave side of the
// pseudo-terminal opened and set up with plain termios, as a driver opens its COM port.
#include <chrono>
#include <string>
#include <string_view>

class SerialLine {
public:
    explicit SerialLine(const std::string& path);
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    bool IsOpen() const { return fd_ >= 0; }

    // Writes the whole text at once, or one byte at a time with `pause` after each byte
    // (the step-controller drivers pace their commands so).
    bool Write(std::string_view text);
    bool WritePaced(std::string_view text, std::chrono::milliseconds pause);

    // Collects what arrives until at least `count` bytes are there or `timeout` passed, then
    // whatever follows within `settle` (to catch bytes that should not be there).
    std::string ReadCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000),
                          std::chrono::milliseconds settle = std::chrono::milliseconds(30));
    // Everything that arrives within `window`.
    std::string ReadFor(std::chrono::milliseconds window);
    // Write a command and collect the answer of the expected size.
    std::string Ask(std::string_view command, std::size_t expected,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
    void Drain();

private:
    int fd_ = -1;
};
