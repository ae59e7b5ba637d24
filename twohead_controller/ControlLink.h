#pragma once
// The head's control and text links.
//
// "CTRL Thread" serves the GUI's requests on the control link, back to back while it is up:
//   2822 GUI configuration (36 bytes) -> 2823; a STOP or ESTOP is handed to the laser head
//        before the 2823 goes (acknowledged means taken), a START after it
//   2826 status request -> 2827 with a copy of the status block whose bytes 36..39 count the
//        status requests answered since the program started (1, 2, 3, ... across reconnections)
//   2828 calibration request -> 2829 with bytes 0..449 of the parameter record
//   2835 gain (1 byte) -> 2836, the code to the laser head
// A header or data read is complete only when all its bytes arrived. A receive time-out with
// nothing read keeps an idle link; a header cut by the time-out, an unknown id, a length that is
// not the id's, or any other failure marks the link lost, and the supervisor re-accepts all three.
// A peer that sends no request within kSilentPeerMs of being accepted is not a GUI (the GUI
// asks for the status at once and every half second): it is dropped with a message, so that a
// client that only holds the port cannot keep the GUI out. The same holds on the text link for a
// peer that does not acknowledge its first text within kSilentPeerMs (the GUI does at once).
//
// A GUI that closes its links (or a link that fails) stops a running scan, or a START on its way,
// the moment a link's thread finds it gone, as its STOP would: the laser off goes out at once and
// no laser-on frame follows. The supervisor, which looks at the links once a second, then only
// tears them down and accepts the GUI again.
//
// The text link, while it has nothing to send and before each text, notices a GUI that closed
// its end, so that a link that dropped is accepted again before the supervisor waits on it, and
// nothing is written into it.
//
// "Text Thread" drains the message ring once the control link is up: each message goes to the
// GUI as a text packet (250 ms apart) and must be answered by 2833; while the text link is down
// the messages wait for it, and are printed on the console instead once none has come for 10 s.
// A message leaves the ring for good once acknowledged: one whose link failed under it goes to
// the GUI on the next text link. A link that ends under a text (the GUI closed it, the supervisor
// took it back, the shutdown) is no error; only an acknowledgement that fails otherwise (its
// time-out, a wrong packet) is reported as one. Between texts, and right before each, whatever
// the GUI sent unasked is read and dropped: it can be no text's acknowledgement.
//
// Threads: the two link threads own their sockets; Comms only sets requests (LinkEnd).
#include "protocol/NXPacket.h"
#include "twohead_controller/HeadParameters.h"
#include "twohead_controller/LinkEnd.h"
#include "utils/Thread.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

class HeadStatus;
class LaserHead;
class MessageRing;

class ControlLink {
public:
    static constexpr uint32_t kLoopMs = 50;
    static constexpr uint32_t kRetryMs = 500;
    static constexpr uint32_t kTextPauseMs = 250;
    static constexpr uint32_t kSilentPeerMs = 5000;  // real time
    // How long messages wait for a text link while the control link is up (real time).
    static constexpr uint32_t kTextAwaitedMs = 10000;

    ControlLink(MessageRing& log, HeadStatus& status, uint16_t controlPort, uint16_t textPort,
                const LinkSettings& settings);
    ~ControlLink();
    ControlLink(const ControlLink&) = delete;
    ControlLink& operator=(const ControlLink&) = delete;

    // Keeps the calibration block and starts both threads. True when both started.
    bool Start(const HeadParameters& params);
    // Stops both threads (waking them from accepts and reads) and closes the links.
    void Stop();
    void SetLaserHead(LaserHead* head) { laserHead_.store(head); }
    // What a lost link of the GUI does, on the thread that found it lost: stops the laser head
    // while it scans. The control and text links call it themselves; Comms hands it to the data
    // link.
    void StopScanForLostLink(const char* link);
    // What a GUI that has owed an answer on a link too long does (the supervisor looks): stops
    // the laser head while it scans and no stop is under way; true when it did.
    bool StopScanForSilentGui(const char* link, std::chrono::milliseconds silent);

    LinkEnd& Control() { return control_; }
    LinkEnd& Text() { return text_; }
    // Control and text links both up.
    bool IsConnected() const { return control_.Connected() && text_.Connected(); }
    uint32_t StatusRequests() const { return statusRequests_.load(); }

private:
    static void ControlEntry(void* self);
    static void TextEntry(void* self);
    void ControlLoop();
    void TextLoop();
    void ServeOneRequest();
    void ServeConfiguration();
    void ServeGain();
    void SendOneMessage();
    void PrintWaitingMessages();
    // The text link ended under a send or a read (`error`: the read's code, 0 for a send): the
    // GUI closed it, the supervisor took it back or the program shuts down.
    bool TextLinkEnded(uint16_t error);
    // The text thread, while the GUI owes it nothing: reads and drops what the GUI sent unasked.
    void DropUnaskedText();

    MessageRing& log_;
    HeadStatus& status_;
    LinkEnd control_;
    LinkEnd text_;
    std::atomic<LaserHead*> laserHead_{nullptr};
    std::atomic<uint32_t> statusRequests_{0};
    std::array<uint8_t, kCalibrationBlockSize> calibration_{};
    std::atomic<bool> run_{false};
    std::atomic<bool> controlExited_{true};  // true while the thread is not running
    std::atomic<bool> textExited_{true};
    // The control thread's: the connection it last served and whether its peer has asked for
    // anything yet, with the time by which it must.
    uint64_t servedConnection_ = 0;
    bool heardFromPeer_ = false;
    std::chrono::steady_clock::time_point firstRequestDue_{};
    // The text thread's: the connection whose peer has acknowledged a text; since when the
    // control link has been up without a text link.
    uint64_t answeredTextConnection_ = 0;
    std::optional<std::chrono::steady_clock::time_point> textAwaitedSince_;
    // The message on its way to the GUI: kept until a GUI has acknowledged it.
    struct UnsentText {
        uint8_t level = 0;
        std::string text;
    };
    std::optional<UnsentText> unsent_;

    // The control thread's packets.
    NXGuiCFGPacket configPacket_;
    NXGuiCFGACKPacket configAck_;
    NXSensorStatusACKPacket statusAnswer_;
    NXSensorCalACKPacket calibrationAnswer_;
    NXGainPacket gainPacket_;
    NXGainACKPacket gainAck_;
    // The text thread's.
    NXTextPacket textPacket_;

    Thread controlThread_{"CTRL Thread", 1, 0x40000};
    Thread textThread_{"Text Thread", 1, 0x40000};
};
