#pragma once
// The controller's one voice ("Status Object"). Every component logs through its two loggers
// into a ring of 50 texts; the Status Thread sends the queued texts and the status block to the
// topside GUI every 150 ms, and prints the texts on the console while no GUI is connected (or
// while the link holds them back). The
// same thread polls the slow hardware readings into the data object's status block while the
// sensor is ready.
//
// Texts said on a thread while it holds a `TopsideAnswer` answer the topside connected now: they
// go out on its link even while the link holds the other texts back (the wind-down of a scan its
// lost predecessor stopped). Those of a stop command also have room of their own: a ring filled
// by other texts never refuses a stop's confirmation.
#include "processing/ConfigBlocks.h"
#include "protocol/ScanLogPacket.h"
#include "sensor_controller/core/StatusLink.h"
#include "utils/HiResTimer.h"
#include "utils/MessageSink.h"
#include "utils/TextRing.h"
#include "utils/Thread.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class SensorData;

class StatusReporter final : public MessageSink {
public:
    // Texts travel in text packets of 124 bytes: at most 123 characters and the terminator.
    static constexpr std::size_t kMaxTextLength = 123;
    static constexpr std::size_t kQueueSlots = 50;
    // Slots beyond kQueueSlots that only the texts of stop commands may take.
    static constexpr std::size_t kStopSlots = 10;

    // While an object of this class lives, the texts its thread says answer the connected topside
    // (see above); `stop` marks them as a stop command's own.
    class TopsideAnswer {
    public:
        explicit TopsideAnswer(bool stop);
        ~TopsideAnswer();
        TopsideAnswer(const TopsideAnswer&) = delete;
        TopsideAnswer& operator=(const TopsideAnswer&) = delete;

    private:
        uint8_t previous_;
    };
    // The plain logger formats into 2048 bytes: at most 2046 characters survive.
    static constexpr std::size_t kMaxPlainLength = 2046;

    struct QueuedText {
        uint8_t level = 0;
        std::string text;
        bool forTopside = false;  // said under a TopsideAnswer
        bool forConsole = false;  // queued before KeepQueuedForConsole
    };

    StatusReporter();
    ~StatusReporter() override;
    StatusReporter(const StatusReporter&) = delete;
    StatusReporter& operator=(const StatusReporter&) = delete;

    void SetHub(SensorData* data) { data_ = data; }
    // Sends on `link` (not owned) instead of the data object's comm object; before Init.
    void SetLink(StatusLink* link) { link_ = link; }
    // Takes the topside link from the data object (unless a link was set) and starts the Status
    // Thread.
    void Init();

    // Ends the hardware polls of the Status Thread, waiting for a running one; the teardown calls
    // it before it deletes the devices. Texts and status packets still go out.
    void StopHardwarePolls();

    // The fault monitor asks for the emergency packet to go out at the next pass.
    void RequestEmergencySend(const std::array<uint8_t, 9>& faultFlags);
    // True, with the flags, while an emergency packet waits for the next pass (for the tests).
    bool PendingEmergency(std::array<uint8_t, 9>& faultFlags) const;

    // The raw archive announces a recording opened on the sensor disk; the scan log packet goes
    // out at the next pass in which the GUI is connected.
    void SetScanLog(std::string_view path, const TimeTag& time, const ScannerCFG& scanner,
                    const DigitizerCFG& digitizer, const ProcessingCFG& processing, const EnvCFG& env,
                    const PanTiltCFG& panTiltPosition, const PitchRollBlock& pitchRoll);
    bool IsScanLogPending() const { return scanLogPending_.load(); }
    ScanLogPacket PendingScanLog() const;

    // What the loggers queued and the console has not yet shown or the GUI not yet received;
    // for the tests of the splitting rules.
    std::vector<QueuedText> PendingTexts() const;
    // The texts queued so far belong to a connection that is gone: whenever the Status Thread gets
    // to them they are printed on the console, never sent on a link taken since (the answers to
    // the connected topside excepted). Called as the link stops holding texts back, so a Status
    // Thread running late on a loaded machine cannot hand the old scan's last texts to the next
    // topside.
    void KeepQueuedForConsole();
    // Texts refused because the ring was full.
    uint64_t DroppedTexts() const { return dropped_.load(); }

    // Splits a plain message into the texts the plain logger queues: line ends become blanks,
    // cuts fall on blanks (which are dropped), a run without blanks is cut at 123 characters.
    static std::vector<std::string> SplitPlainText(std::string_view text);

protected:
    void PostText(std::string_view text) override;
    void PostTextLevel(uint8_t level, std::string_view text) override;

private:
    void Queue(uint8_t level, std::string text);  // queue lock held
    static void StatusThreadEntry(void* self);
    void StatusLoop();
    // In their order: the answers to the connected topside go out; the rest is printed while the
    // link holds texts back (`held`) or when kept for the console, and sent otherwise.
    void PassQueuedTexts(bool held);
    void PrintQueuedTexts();
    // Sends one text, trying again while the link is up; false once it is down.
    bool SendText(const QueuedText& entry);
    void StatusUpdate();
    bool PeekFront(QueuedText& out) const;
    void PopFront();

    SensorData* data_ = nullptr;
    StatusLink* comm_ = nullptr;
    StatusLink* link_ = nullptr;
    Thread thread_{"Status Thread", 0, 0x10000};

    mutable std::mutex queueLock_;
    // Each slot's kind is the level and the TopsideAnswer marks it was said under.
    TextRing queue_{kQueueSlots + kStopSlots, kMaxTextLength + 1};  // under the queue lock
    std::atomic<uint64_t> dropped_{0};
    std::size_t consoleTexts_ = 0;  // under the queue lock: the texts at the front kept for the console

    std::atomic<bool> emergencyPending_{false};
    std::atomic<bool> scanLogPending_{false};
    ScanLogPacket scanLog_;  // under the queue lock
    std::array<uint8_t, 9> emergencyFlags_{};

    HiResTimer pollTimer_;  // 20 s period of the power-board and supply polls
    HiResTimer timeTimer_;  // 60 s period of the time packet
    std::mutex pollLock_;  // held for a whole hardware poll
    bool pollsStopped_ = false;
    int passCounter_ = 10;  // digitizer temperatures on the first pass, then every 11th
    int gpsSync_ = 0;
};
