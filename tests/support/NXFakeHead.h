#pragma once
// A stand-in for one NX_EC head on loopback, for the GUI's link tests: it listens on its three
// ports, answers the control link (status 2827 with a counting request number, calibration
// 2829, configuration 2823, gain 2836) and keeps what it was asked, and sends text and
// laser-data packets when the test says so, waiting for their acknowledgements. Kill() drops
// every link and stops listening, as a head process that died; Start() again brings it back on
// the same ports. Every wait is bounded.
#include "platform/Socket.h"
#include "protocol/NXPacket.h"
#include "protocol/NXStatusBlock.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class NXFakeHead {
public:
    using Duration = std::chrono::milliseconds;
    // How the head breaks a data link: closes it, resets it (RST), or sends a packet with a
    // wrong id on it.
    enum class Break { Close, Reset, BadPacket };
    // The laser-data packet number n of a stream (0, 1, ...).
    using PacketMaker = std::function<std::vector<uint8_t>(uint32_t n)>;

    NXFakeHead();  // takes three consecutive free loopback ports: data, control, text
    ~NXFakeHead()
    {
        StopStream();
        Kill();
    }
    NXFakeHead(const NXFakeHead&) = delete;
    NXFakeHead& operator=(const NXFakeHead&) = delete;

    uint16_t DataPort() const { return base_; }
    uint16_t ControlPort() const { return static_cast<uint16_t>(base_ + 1); }
    uint16_t TextPort() const { return static_cast<uint16_t>(base_ + 2); }
    bool HasPorts() const { return base_ != 0; }

    bool Start();
    void Kill();
    // A stopped head process (SIGSTOP) while set: its listening sockets stay open, so the
    // kernel still completes the GUI's connections, but nothing is accepted, read, answered or
    // sent. Cleared, the head takes up what waited, as a process that was continued.
    void SetFrozen(bool frozen) { frozen_ = frozen; }

    // Links in the order the GUI's connections were accepted: "control", "text", "data".
    std::vector<std::string> Accepted() const;
    // Control requests received, by id, in order (2826 status polls left out).
    std::vector<uint16_t> ControlRequests() const;
    std::vector<NXGuiConfig> Configs() const;
    std::vector<uint8_t> Gains() const;
    uint32_t StatusRequests() const { return statusRequests_.load(); }
    void SetCalibration(const std::array<uint8_t, 450>& block);
    // Answers to gain packets are withheld while set (the GUI's read fails on its time-out).
    void SetRefuseGain(bool refuse) { refuseGain_ = refuse; }
    // The emergency monitor's fault bits its status answers carry. The laser state in them
    // follows the configurations: on after a START, off after a STOP or an emergency stop.
    void SetFaultWord(uint16_t word);
    // What its status answers report of the laser, in place of the above: the power code
    // (byte 0; 0 unless set) and the laser state (on, off, or following the configurations).
    enum class LaserReport { FollowConfigs, Off, On };
    void SetLaserReport(uint8_t code, LaserReport state);

    bool DataConnected() const;
    bool TextConnected() const;
    // Sends a text packet and waits for its acknowledgement.
    bool SendText(uint8_t level, const std::string& text, Duration timeout);
    // Sends the bytes on the data link; with `waitAck` waits for 2563 as the head does.
    bool SendLaserData(const std::vector<uint8_t>& packet, Duration timeout, bool waitAck = true);
    // Resets the text link's connection (an RST, as a crashed peer's kernel sends); the head
    // goes on listening.
    void ResetTextLink();
    // Breaks the present data link (the head goes on listening).
    void BreakDataLink(Break how);
    // Breaks each of the next `count` links named `link` ("data", "control" or "text") right
    // after accepting it.
    void BreakNextLinks(const std::string& link, int count, Break how);
    // Links of that name accepted so far.
    int Accepts(const std::string& link) const;

    // Sends the packets of `maker` one after another on the data link, each once its
    // predecessor was acknowledged, `period` apart; a packet whose link breaks before its
    // acknowledgement is sent again on the next link. Runs until StopStream (or Kill).
    void StartStream(PacketMaker maker, Duration period);
    void StopStream();
    // Packets of the stream the GUI acknowledged.
    uint32_t StreamAcked() const { return streamAcked_.load(); }
    // True once the GUI has closed (or reset) the data link of the present connection.
    bool DataLinkDroppedByGui(Duration timeout);

private:
    struct Link {
        const char* name;
        std::unique_ptr<platform::Socket> listener;
        std::shared_ptr<platform::Socket> current;
        std::thread thread;
    };
    void AcceptLoop(Link& link);
    void ServeControl(const std::shared_ptr<platform::Socket>& socket);
    std::shared_ptr<platform::Socket> Current(const Link& link) const;
    bool ReadAck(platform::Socket& socket, uint16_t id, Duration timeout);
    static void BreakSocket(const std::shared_ptr<platform::Socket>& socket, Break how);
    void StreamLoop(PacketMaker maker, Duration period);

    uint16_t base_ = 0;
    std::atomic<bool> running_{false};
    Link data_{"data", {}, {}, {}};
    Link control_{"control", {}, {}, {}};
    Link text_{"text", {}, {}, {}};
    mutable std::mutex lock_;
    std::vector<std::string> accepted_;
    std::vector<uint16_t> requests_;
    std::vector<NXGuiConfig> configs_;
    std::vector<uint8_t> gains_;
    std::array<uint8_t, 450> calibration_{};
    uint16_t faultWord_ = 0;
    bool laserOn_ = false;
    uint8_t reportedCode_ = 0;
    LaserReport laserReport_ = LaserReport::FollowConfigs;
    std::atomic<uint32_t> statusRequests_{0};
    std::atomic<bool> refuseGain_{false};
    std::atomic<bool> frozen_{false};
    void WhileFrozen() const;
    std::string breakLink_;
    int breakNext_ = 0;
    Break breakHow_ = Break::Close;
    std::atomic<bool> streaming_{false};
    std::atomic<uint32_t> streamAcked_{0};
    std::thread stream_;
};
