#pragma once
// The GUI's end of one head's three NX links, for tests and benchmarks: a thin layer over the
// product code Ysolde runs (utils/TCPClient for the links, protocol/NXPacket for the packets):
// status and calibration requests, GUI configuration and gain with their acknowledgements on
// the control link; text packets received and acknowledged on the text link by a thread of its
// own; the data link held open for the test to read. Every wait is bounded.
#include "platform/Socket.h"
#include "protocol/NXPacket.h"
#include "protocol/NXStatusBlock.h"
#include "utils/TCPClient.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class NXPeer {
public:
    using Duration = std::chrono::milliseconds;
    struct Ports {
        uint16_t data = 0;
        uint16_t control = 0;
        uint16_t text = 0;
    };
    struct Text {
        uint8_t level = 0;
        std::string text;
    };

    NXPeer() = default;
    ~NXPeer() { Close(); }
    NXPeer(const NXPeer&) = delete;
    NXPeer& operator=(const NXPeer&) = delete;

    // Connects control, text and data, retrying each until the head listens or the time-out
    // passes, asks for the calibration block at once (the head drops a control peer that asks
    // for nothing) and starts acknowledging texts.
    bool Connect(const std::string& address, Ports ports, Duration timeout);
    void Close();
    // Closes the data link alone; control and text stay up.
    void CloseData() { data_.reset(); }
    // A GUI that hangs with its links open: from the return on, nothing more is read from the
    // text link (the texts the head sends wait unanswered); the data link is the test's to stop
    // reading.
    void Freeze();

    std::optional<std::array<uint8_t, nxstatus::kBlockSize>> RequestStatus(Duration timeout);
    std::optional<std::array<uint8_t, 450>> RequestCalibration(Duration timeout);
    // Sends the configuration (packet 2822) and waits for 2823.
    bool SendGuiConfig(const NXGuiConfig& config, Duration timeout);
    // Sends the gain (2835) and waits for 2836.
    bool SendGain(uint8_t code, Duration timeout);
    // Any bytes on the control link (a request the head does not know).
    bool SendControlBytes(std::span<const uint8_t> bytes);
    // True once the head has closed the control link.
    bool ControlClosedByHead(Duration timeout);
    // True once the head has closed the text link and every text it sent before is read.
    bool TextClosedByHead(Duration timeout);

    // The data link, for the laser data (tests/support/LaserDataReader.h); null while closed.
    std::shared_ptr<platform::Socket> DataSocket() const { return data_ ? data_->SharedSocket() : nullptr; }

    std::vector<Text> Texts() const;
    // True once a received text holds the fragment.
    bool WaitForText(const std::string& fragment, Duration timeout);

    // A connection from a given local address (e.g. 127.0.0.2), to test who the head accepts.
    static std::unique_ptr<platform::Socket> ConnectFrom(const std::string& source, const std::string& address,
                                                         uint16_t port);

private:
    // Reads one whole answer packet of the expected id into `data`; false on time-out, a closed
    // link or another packet.
    bool ReadAnswer(uint16_t id, std::span<uint8_t> data, Duration timeout);
    void TextLoop();

    std::unique_ptr<TCPClient> control_;
    std::unique_ptr<TCPClient> text_;
    std::unique_ptr<TCPClient> data_;
    NXSensorStatusREQPacket statusRequest_;
    NXSensorCalREQPacket calibrationRequest_;
    NXGuiCFGPacket config_;
    NXGainPacket gain_;

    std::thread textThread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> textEnded_{false};  // the text thread has read its link to the end
    std::atomic<bool> freeze_{false};      // asked of the text thread
    std::atomic<bool> frozen_{false};      // the text thread reads no more
    mutable std::mutex textsLock_;
    std::vector<Text> texts_;
};
