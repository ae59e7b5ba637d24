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
#include <condition_variable>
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
    // text link (the texts the head sends wait unanswered) and the status poll has ended; the
    // data link is the test's to stop reading.
    void Freeze();
    // Asks for the status every `period` from a thread of its own, as Ysolde does while it is
    // connected, until Freeze or Close (or the first failed request). The test's own requests
    // take turns with it on the control link.
    void PollStatus(Duration period = Duration(500));
    // Each text is acknowledged `delay` after it arrived (a slow GUI); zero: at once.
    void SetTextAnswerDelay(Duration delay) { textAnswerDelay_ = delay; }
    // When the peer last sent anything on its control or text link (steady clock).
    std::chrono::steady_clock::time_point LastSent() const
    {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastSent_.load()));
    }

    std::optional<std::array<uint8_t, nxstatus::kBlockSize>> RequestStatus(Duration timeout);
    std::optional<std::array<uint8_t, 450>> RequestCalibration(Duration timeout);
    // Sends the configuration (packet 2822) and waits for 2823.
    bool SendGuiConfig(const NXGuiConfig& config, Duration timeout);
    // Several configurations in one write, then their 2823s.
    bool SendGuiConfigs(std::span<const NXGuiConfig> configs, Duration timeout);
    // Sends the gain (2835) and waits for 2836.
    bool SendGain(uint8_t code, Duration timeout);
    // Any bytes on the control link (a request the head does not know).
    bool SendControlBytes(std::span<const uint8_t> bytes);
    // Any bytes on the text link, beside the acknowledgements the peer sends itself.
    bool SendTextBytes(std::span<const uint8_t> bytes);
    // True once the head has closed the control link.
    bool ControlClosedByHead(Duration timeout);
    // True once the head has closed the text link and every text it sent before is read.
    bool TextClosedByHead(Duration timeout);

    // The data link, for the laser data (tests/support/LaserDataReader.h); null while closed.
    std::shared_ptr<platform::Socket> DataSocket() const { return data_ ? data_->SharedSocket() : nullptr; }

    std::vector<Text> Texts() const;
    // How many of the texts have been acknowledged (a freeze keeps a text read from its answer).
    size_t TextsAnswered() const { return textsAnswered_.load(); }
    // True once a received text holds the fragment.
    bool WaitForText(const std::string& fragment, Duration timeout);

    // A connection from a given local address (e.g. 127.0.0.2), to test who the head accepts.
    static std::unique_ptr<platform::Socket> ConnectFrom(const std::string& source, const std::string& address,
                                                         uint16_t port);

private:
    // Reads one whole answer packet of the expected id into `data`; false on time-out, a closed
    // link or another packet.
    bool ReadAnswer(uint16_t id, std::span<uint8_t> data, Duration timeout);
    // Sends a request on the control link and reads its answer (under the control lock).
    bool Exchange(std::span<const uint8_t> request, uint16_t answer, std::span<uint8_t> data, Duration timeout);
    void NoteSent();
    void StopPolling();
    void TextLoop();

    std::unique_ptr<TCPClient> control_;
    std::unique_ptr<TCPClient> text_;
    std::unique_ptr<TCPClient> data_;
    NXSensorStatusREQPacket statusRequest_;
    NXSensorCalREQPacket calibrationRequest_;

    std::mutex controlLock_;  // one exchange at a time on the control link
    std::thread pollThread_;
    std::atomic<bool> stopPoll_{false};
    std::mutex pollLock_;
    std::condition_variable pollWake_;
    std::atomic<Duration> textAnswerDelay_{Duration(0)};
    std::atomic<int64_t> lastSent_{0};
    std::atomic<size_t> textsAnswered_{0};

    std::thread textThread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> textEnded_{false};  // the text thread has read its link to the end
    std::atomic<bool> freeze_{false};      // asked of the text thread
    std::atomic<bool> frozen_{false};      // the text thread reads no more
    mutable std::mutex textsLock_;
    std::vector<Text> texts_;
};
