#pragma once
// The link supervisor of one head ("Comms Thread"): accepts the GUI on all three links
// (DoConnect), watches them once a second, and when any of them drops stops a running scan,
// closes all three (DoDisConnect) and accepts them again. The scan has already been stopped by
// then: the thread of the link that found its GUI gone stops it at once (ControlLink), which also
// covers a link lost while DoConnect still waits for the others. A link that drops while DoConnect
// still waits for the others (a probe, a GUI that left early) is accepted again by itself. It mirrors the connection state into
// the status block (bytes 28 and 29).
#include "twohead_controller/ControlLink.h"
#include "twohead_controller/HeadParameters.h"
#include "twohead_controller/LaserDataLink.h"
#include "twohead_controller/LinkSettings.h"
#include "utils/Thread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

class HeadStatus;
class LaserHead;
class MessageRing;

class Comms {
public:
    static constexpr uint32_t kPeriodMs = 1000;
    // How often the links are looked at (and a new GUI is looked for while DoConnect waits).
    static constexpr uint32_t kLookMs = 50;
    // A GUI that owes an answer on its text or data link this long (nothing of it arrived) is
    // taken for hung: a running scan is stopped. A live GUI answers both at once, and one that is
    // slow on a loaded machine (answers 2.4 s late) must not be stopped: a GUI that has hung
    // altogether is found by its silence (kQuietGuiMs) long before this. The links' own 10 s
    // time-outs still decide when the GUI counts as gone.
    static constexpr uint32_t kSilentGuiMs = 3500;
    // A GUI from which nothing at all has come for this long, on any link (it asks for the
    // status every half second while it is connected), is taken for hung too: no laser-on frame
    // goes out and a running scan is stopped. Kept below the 2.5 s that no laser on may follow,
    // for a link thread that reads the GUI's last request late on a loaded machine. What came
    // counts once, when it arrives (LinkEnd::Quiet): bytes that stand unread are no sign of life.
    static constexpr uint32_t kQuietGuiMs = 2000;

    Comms(MessageRing& log, HeadStatus& status, LinkPorts ports, LinkSettings settings);
    ~Comms();
    Comms(const Comms&) = delete;
    Comms& operator=(const Comms&) = delete;

    // Creates and starts the control and data links, then the supervisor thread. False (logged)
    // when a link could not be started.
    bool Start(const HeadParameters& params);
    // Ends the supervisor and the links.
    void Stop();
    // Control, text and data links all up (main polls it while it waits for the GUI).
    bool IsConnected() const { return controlConnected_.load() && dataConnected_.load(); }
    void SetLaserHead(LaserHead* head);
    // True while the GUI has owed an answer on its text or data link for kSilentGuiMs or more,
    // or has shown no sign of life on any link for kQuietGuiMs (any thread, no lock taken).
    bool GuiSilent();
    // The time since the GUI's last sign of life on any of its links (Links::Quiet).
    std::chrono::milliseconds GuiQuiet();

    ControlLink* GetControlLink() { return control_.get(); }
    LaserDataLink* GetDataLink() { return data_.get(); }
    const LinkPorts& Ports() const { return ports_; }

private:
    static void Entry(void* self);
    void Loop();
    bool DoConnect();
    // Has a link that was lost while DoConnect waits accepted again; `losses` counts them.
    void AcceptAgainIfLost(LinkEnd& link, const char* name, uint32_t& losses);
    void DoDisConnect();
    void SetConnectionBytes(uint8_t value);
    void StopScanIfGuiSilent();

    MessageRing& log_;
    HeadStatus& status_;
    LinkPorts ports_;
    LinkSettings settings_;
    std::unique_ptr<ControlLink> control_;
    std::unique_ptr<LaserDataLink> data_;
    std::atomic<LaserHead*> laserHead_{nullptr};
    std::atomic<bool> run_{false};
    std::atomic<bool> connectNeeded_{true};
    std::atomic<bool> controlConnected_{false};
    std::atomic<bool> dataConnected_{false};
    Thread thread_{"Comms Thread", 2, 0x40000};
};
