#pragma once
// Everything Ysolde keeps for its two heads: per head the control-and-text links (CommControl),
// the data link (DataComm) and a supervisor thread ("Comms Thread 1", "Comms Thread 2") that
// connects the three links (control and text first, then data, then waits for the head's first
// status answer on them), watches them every 250 ms and, when one is lost, logs it, switches
// archiving off, drops all three and connects them again.
// It also owns the archive, the calibration store and the replay.
//
// Heads are held in arrays indexed head - 1. The archive switch belongs to the control panel:
// the supervisors turn it through the handler given (by default straight to the archive).
#include "protocol/NXPacket.h"
#include "twohead_gui/CalibrationStore.h"
#include "twohead_gui/CommControl.h"
#include "twohead_gui/DataComm.h"
#include "twohead_gui/HeadPorts.h"
#include "twohead_gui/RaaArchive.h"
#include "twohead_gui/RaaReplay.h"
#include "utils/Thread.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

class HeadLineSink;
class MessageSink;

class CommSubsystem {
public:
    static constexpr uint32_t kSupervisorPassMs = 250;

    CommSubsystem(MessageSink* log, HeadLineSink* sink,
                  std::array<HeadPorts, 2> ports = {HeadPorts::Default(1), HeadPorts::Default(2)});
    ~CommSubsystem();
    CommSubsystem(const CommSubsystem&) = delete;
    CommSubsystem& operator=(const CommSubsystem&) = delete;

    // Opens the links of each enabled head and starts its supervisor. False (nothing started)
    // when an enabled head's address is not a dotted IPv4 address.
    bool Start(bool head1Enabled, const std::string& head1Address, bool head2Enabled, const std::string& head2Address);

    // Enables or disables a head at once (the head address dialog), after Start. Enabling opens
    // the head's links with `address` the first time (later the address of that first time
    // stays) and connects them; before Start only the flag is set (Start takes the addresses).
    // Disabling sends a connected head a stop, closes its links
    // without taking the head for lost, and connects it no more. Archive files are opened by
    // head 1's lines while head 1 is enabled, else by head 2's. False when an address is needed
    // and is not a dotted IPv4 address.
    bool SetHeadEnabled(int head, bool enabled, const std::string& address = {});

    // Status blocks of both heads; zeros for a head whose control and text links were not both
    // up at its supervisor's last look, or that has not answered on them since they were made
    // (a block from before a loss is never passed off as the head's present state).
    std::array<CommControl::StatusBlock, 2> GetStatus() const;
    // Each head's configuration goes only to a head whose control and text links are up, and a
    // start only to an enabled head that answered on them; the heads that took it (bit 0 head
    // 1, bit 1 head 2).
    unsigned QueueGuiConfig(const NXGuiConfig& head1, const NXGuiConfig& head2);
    void QueueGain(int head, uint8_t code);

    bool HeadLinksUp(int head) const { return state_[Index(head)].controlAndTextUp.load(); }
    bool DataLinkUp(int head) const { return state_[Index(head)].dataUp.load(); }
    bool HeadEnabled(int head) const { return state_[Index(head)].enabled.load(); }
    // The head answered on its present links: its connection sequence ended with a status
    // answer received after the links were made ("Established Communications..."), and its
    // control link has not failed since.
    bool HeadAnswered(int head) const
    {
        return state_[Index(head)].answered.load() && controls_[Index(head)]->Answered();
    }
    // Connected as the one-second check counts it: all three links up and the head answered.
    bool HeadConnected(int head) const { return HeadLinksUp(head) && DataLinkUp(head) && HeadAnswered(head); }
    // Times the head's links were found lost. It only grows, so a head lost and connected
    // again between two looks of a slower check is not missed.
    uint32_t Losses(int head) const { return state_[Index(head)].losses.load(); }
    // The head's links were opened (with the address of that first time, kept until the end).
    bool HeadOpened(int head) const { return supervisors_[Index(head)]->IsStarted(); }

    // Archive switches for both heads (the control panel's).
    void SetArchiving(bool on);
    // A stop (true) closes the file and stops writing; a start (false) closes any open file so
    // the scan's first line opens a new one, and after a failed file turns the archive switch
    // on again (through the handler below) so the scan archives when its folder is usable.
    void StopArchive(bool stopped);
    void SetArchiveMaster(int head) { archive_.SetArchiveMaster(head); }
    // Where the supervisors, a failed archive file (off) and the start after it (on) turn the
    // archive switch (the control panel); default SetArchiving. Set before Start: the
    // supervisors and the data threads call it from then on.
    void SetArchiveSwitchHandler(std::function<void(bool)> handler);
    bool ArchiveSwitch() const { return archiveSwitch_.load(); }

    // Live (0) or replay (1 paused, 2 playing, 3 resumed). Mode 2 opens the file.
    void SetMode(int mode, const std::string& fileName = {});
    int Mode() const { return replay_.Mode(); }

    std::atomic<bool>& DebugMessages() { return debug_; }
    CommControl& Control(int head) { return *controls_[Index(head)]; }
    DataComm& Data(int head) { return *data_[Index(head)]; }
    RaaArchive& Archive() { return archive_; }
    RaaReplay& Replay() { return replay_; }
    CalibrationStore& Calibration() { return calibration_; }

private:
    struct HeadState {
        std::atomic<bool> enabled{false};
        std::atomic<bool> needsConnect{false};
        std::atomic<bool> lost{false};
        std::atomic<bool> dataUp{false};
        std::atomic<bool> controlAndTextUp{false};
        std::atomic<bool> answered{false};  // established: answered since the links were made
        std::atomic<uint32_t> losses{0};
        bool parked = false;  // supervisor thread only: the links of a disabled head are closed
    };
    struct SupervisorArg {
        CommSubsystem* self;
        int head;
    };

    static constexpr size_t Index(int head) { return head == 2 ? 1 : 0; }
    static void SupervisorEntry(void* arg);
    void Supervise(int head);
    void ConnectProcedure(int head);
    static void MarkLost(HeadState& s);
    // Closes the links of a head that was disabled (supervisor thread).
    void Park(int head);
    bool OpenHead(int head, const std::string& address);
    void ChooseArchiveMaster();
    void TurnArchiveSwitch(bool on);
    bool Live() const { return replay_.Mode() == kModeLive; }
    // Polls every supervisor pass until `done` holds or the subsystem stops.
    bool PollUntil(Thread& thread, const std::function<bool()>& done);

    MessageSink* log_;
    std::atomic<bool> debug_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> archiveSwitch_{false};
    std::function<void(bool)> archiveSwitchHandler_;
    CalibrationStore calibration_;
    RaaArchive archive_;
    RaaReplay replay_;
    std::array<std::unique_ptr<CommControl>, 2> controls_;
    std::array<std::unique_ptr<DataComm>, 2> data_;
    std::array<HeadState, 2> state_;
    std::array<SupervisorArg, 2> args_{};
    std::array<std::unique_ptr<Thread>, 2> supervisors_;
};
