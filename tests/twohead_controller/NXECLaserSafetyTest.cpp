// The laser of NX_EC seen from its optics board: the test runs the board itself on a
// pseudo-terminal (KVD_COM3 points the head's OCB_COMM_PORT at it) and reads every frame the head
// sends it. A START is refused, with the laser left off, while an emergency fault stands (from
// start-up on, on the real clock) and for a configuration the scan cannot be built from; a
// START that comes while a scan is stopping is carried out after the stop; a GUI that vanishes
// mid-scan turns the laser off. A condition that arises while a START is on its way keeps the
// laser-on frame from the board, and a stop that comes while the laser goes on, or during a
// scan, has the laser-off frame sent next. A GUI that closes its links while the laser goes on
// gets no laser-on frame after the close, and the laser off follows at once; so does a GUI that
// closes only its data link mid-scan. A GUI that hangs with its links open gets no laser-on frame
// and has the laser turned off while its links are still up; one that comes straight back after
// closing its links is served on its first connection.
#include "devices/serial/OpticsBoardUnit.h"
#include "devices/serial/SerialDeviceSimulator.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreePorts.h"
#include "tests/support/LaserDataReader.h"
#include "tests/support/NXPeer.h"
#include "tests/support/TempDir.h"
#include "tests/twohead_controller/HeadFiles.h"
#include "tests/twohead_controller/HeldOpticsBoard.h"
#include "twohead_controller/HeadStatus.h"
#include "utils/NumberText.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using devices::OpticsBoardUnit;

// One NX_EC on the simulated head whose optics board lives in this process.
class LaserSafety : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (held_) {
            held_->atSettleStart.Open();
            held_->beforeLaserOn.Open();
            held_->atLaserOnEcho.Open();
        }
        StopDataDrain();
        peer_.Close();
        if (head_) {
            head_->Signal(SIGINT);
            const auto code = head_->WaitForExit(60s);
            EXPECT_TRUE(code.has_value()) << head_->Output();
        }
        if (device_)
            device_->Stop();
    }

    // Starts the board and the head with the simulator's file, with each line of `replace` put
    // in for the line that starts like it; connects the GUI. `timeScale` empty: the real clock.
    void LaunchHead(const std::vector<std::string>& replace, const std::string& timeScale)
    {
        board_ = std::make_shared<OpticsBoardUnit>(OpticsBoardUnit::Variant::TwoHead);
        board_->SetLaserTiming(100ms, 100ms);
        held_ = std::make_shared<HeldOpticsBoard>(board_);
        device_ = std::make_unique<devices::SerialDeviceSimulator>(held_, "optics board");
        device_->SetTranscriptCapacity(200000);
        ASSERT_TRUE(device_->Start()) << device_->LastError();

        const uint16_t base = FreeLoopbackPorts(5);
        ASSERT_NE(base, 0);
        ports_ = {base, static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 2)};
        std::string file = SimHeadFileText(1, static_cast<uint16_t>(base + 3), static_cast<uint16_t>(base + 4));
        for (const std::string& line : replace) {
            const std::string key = line.substr(0, line.find(' '));
            const size_t at = file.find(key + " ");
            ASSERT_NE(at, std::string::npos);
            file.replace(at, file.find('\n', at) - at, line);
        }
        WriteHeadFile(root_.Path(), file);

        head_ = std::make_unique<ChildProcess>(NX_EC_PATH);
        head_->DropEnvironment("KVD_");
        head_->SetEnvironment("KVD_ROOT", root_.Path().string());
        if (!timeScale.empty())
            head_->SetEnvironment("KVD_TIME_SCALE", timeScale);
        head_->SetEnvironment("KVD_COM3", device_->SlavePath());
        head_->SetEnvironment("KVD_NX_RAW_POOL_MB", "20");
        head_->SetEnvironment("KVD_NX_RANGE_POOL_MB", "5");
        head_->SetEnvironment("KVD_NX_DATA_PORT", std::to_string(ports_.data));
        head_->SetEnvironment("KVD_NX_CONTROL_PORT", std::to_string(ports_.control));
        head_->SetEnvironment("KVD_NX_TEXT_PORT", std::to_string(ports_.text));
        launched_ = std::chrono::steady_clock::now();
        ASSERT_TRUE(head_->Start());
        ASSERT_TRUE(peer_.Connect("127.0.0.1", ports_, 60s)) << head_->Output();
        // As Ysolde does while connected: the head takes a GUI that asks for nothing for hung.
        peer_.PollStatus();
    }

    // LaunchHead, then the wait for the head's start-up (its clock 10 times fast unless told).
    void StartHead(const std::string& replace = "", const std::string& timeScale = "10")
    {
        ASSERT_NO_FATAL_FAILURE(LaunchHead(replace.empty() ? std::vector<std::string>{} : std::vector{replace},
                                           timeScale));
        ASSERT_TRUE(WaitUntil(
            [&] {
                return peer_.WaitForText("Initialization Complete", 0s) ||
                       peer_.WaitForText("FAILED TO INITIALIZE", 0s);
            },
            120s, 100ms))
            << head_->Output();
        ASSERT_TRUE(peer_.WaitForText("Farsweep Sensor Head 1 Initialization Complete", 0s)) << head_->Output();
    }

    // Reads and acknowledges the laser data as the GUI does, so a scan goes on as long as the
    // test wants it to.
    // With `ackDelay`, each acknowledgement goes that long after its packet began to arrive (a
    // slow GUI).
    void StartDataDrain(std::chrono::milliseconds ackDelay = 0ms)
    {
        stopDrain_.store(false);
        drain_ = std::thread([this, ackDelay] {
            while (!stopDrain_.load()) {
                const auto socket = peer_.DataSocket();
                if (!socket) {
                    std::this_thread::sleep_for(50ms);
                    continue;
                }
                pollfd entry{socket->Fd(), POLLIN, 0};
                if (::poll(&entry, 1, 100) <= 0)
                    continue;
                const auto arrived = std::chrono::steady_clock::now();
                if (!ReadLaserData(*socket, 10s)) {
                    std::this_thread::sleep_for(50ms);  // a link the head closed reads nothing more
                    continue;
                }
                if (packetsAcked_.load() >= ackUpTo_.load()) {
                    // A GUI that hangs with this packet read: it owes the answer from here on.
                    packetHeld_.store(true);
                    return;
                }
                while (std::chrono::steady_clock::now() < arrived + ackDelay && !stopDrain_.load())
                    std::this_thread::sleep_for(5ms);
                if (stopDrain_.load())
                    return;
                if (SendLaserDataAck(*socket)) {
                    lastAckAt_ = std::chrono::steady_clock::now().time_since_epoch().count();
                    packetsAcked_.fetch_add(1);
                    if (closeDataAfterAck_.load()) {
                        // Right after an acknowledgement the head has nothing in flight.
                        dataClosedAt_ = std::chrono::steady_clock::now();
                        peer_.CloseData();
                        dataClosed_.store(true);
                        return;
                    }
                }
            }
        });
    }
    void StopDataDrain()
    {
        stopDrain_.store(true);
        if (drain_.joinable())
            drain_.join();
    }

    double SecondsSince(std::chrono::steady_clock::time_point from) const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    }

    // Laser emission frames (AA 03 04 arg sum) the head sent with the argument, in order.
    int EmissionFrames(uint8_t arg) const { return Frames(OpticsBoardUnit::kLaserEmission, arg); }
    // Frames of a board command the head sent, with the first data byte when given.
    int Frames(uint8_t command, std::optional<uint8_t> arg = std::nullopt) const
    {
        int count = 0;
        for (const std::string& frame : device_->ReceivedCommands())
            if (frame.size() >= 5 && static_cast<uint8_t>(frame[0]) == 0xAA &&
                static_cast<uint8_t>(frame[1]) == command && (!arg || static_cast<uint8_t>(frame[3]) == *arg))
                ++count;
        return count;
    }

    // Where a START stands, told by what the optics board has been sent since the marks were taken:
    // the filter moved in (solenoid 2 on) for its eye-safe check, the T0 amplifiers set (257, low
    // byte 1) as its settle time begins, its laser-on frame.
    enum class StartPoint { Sent, EyeSafeCheck, SettleTime, LaserOnFrame };
    struct BoardMarks {
        int filterIns = 0;
        int t0Sets = 0;
        int laserOns = 0;
    };
    BoardMarks Marks() const
    {
        return {Frames(OpticsBoardUnit::kSolenoid2, 1), Frames(OpticsBoardUnit::kT0Amps, 1), EmissionFrames(1)};
    }
    // Returns once the START sent after `marks` reached `point`, and `into` after it (the moment
    // itself, not a wait for a result).
    void ReachStartPoint(const BoardMarks& marks, StartPoint point, std::chrono::milliseconds into = 0ms) const
    {
        const auto reached = [&] {
            switch (point) {
            case StartPoint::Sent: return true;
            case StartPoint::EyeSafeCheck: return Frames(OpticsBoardUnit::kSolenoid2, 1) > marks.filterIns;
            case StartPoint::SettleTime: return Frames(OpticsBoardUnit::kT0Amps, 1) > marks.t0Sets;
            case StartPoint::LaserOnFrame: return EmissionFrames(1) > marks.laserOns;
            }
            return false;
        };
        ASSERT_TRUE(WaitUntil(reached, 60s, 2ms)) << head_->Output();
        std::this_thread::sleep_for(into);
    }

    std::optional<std::array<uint8_t, nxstatus::kBlockSize>> Status() { return peer_.RequestStatus(10s); }

    // Sends a STOP to the idle head and returns once its text came and every text the head had
    // sent before it was read and answered as before (those an earlier case's hang kept from the
    // GUI included): what comes after it is the next case's.
    void StopAsAMark()
    {
        const auto unanswered = [&] { return peer_.Texts().size() - peer_.TextsAnswered(); };
        const size_t before = unanswered();
        const int stops = TextCount("Received request: STOP");
        NXGuiConfig mark = SimScanStart();
        mark.start = 0;
        ASSERT_TRUE(peer_.SendGuiConfig(mark, 10s)) << head_->Output();
        ASSERT_TRUE(WaitUntil([&] { return TextCount("Received request: STOP") > stops && unanswered() == before; },
                              60s, 2ms))
            << head_->Output();
    }

    // Texts from the head that hold `fragment`.
    int TextCount(const std::string& fragment)
    {
        int count = 0;
        for (const auto& t : peer_.Texts())
            count += t.text.find(fragment) != std::string::npos;
        return count;
    }

    // Until the head has said initialised in its status (polled as the GUI does, every 50 ms).
    void WaitInitialised()
    {
        ASSERT_TRUE(WaitUntil(
            [&] {
                const auto status = Status();
                return status && (*status)[nxstatus::kInitialised] == 1;
            },
            120s, 50ms))
            << head_->Output();
    }

    // The first laser-off frame the board received after a stop was sent (real clock): how long
    // after the sending it came, and the command bytes of the frames that came before it once
    // the head had acknowledged the stop (it takes the stop right after its acknowledgement).
    struct LaserOff {
        bool seen = false;
        double seconds = 0.0;
        std::vector<int> before;
    };
    LaserOff LaserOffAfter(std::chrono::steady_clock::time_point sent,
                           std::chrono::steady_clock::time_point acknowledged) const
    {
        LaserOff off;
        for (const devices::TranscriptEntry& e : device_->Transcript()) {
            // A frame is at least AA, command, length and sum (a status request has no data).
            if (e.direction != devices::TranscriptEntry::Direction::Received || e.time < sent || e.bytes.size() < 4 ||
                static_cast<uint8_t>(e.bytes[0]) != 0xAA)
                continue;
            const auto command = static_cast<uint8_t>(e.bytes[1]);
            if (command == OpticsBoardUnit::kLaserEmission && e.bytes.size() >= 5 && e.bytes[3] == 0) {
                off.seen = true;
                off.seconds = std::chrono::duration<double>(e.time - sent).count();
                return off;
            }
            if (e.time >= acknowledged)
                off.before.push_back(command);
        }
        return off;
    }
    static std::string Commands(const std::vector<int>& commands)
    {
        std::string text;
        for (int c : commands)
            text += (text.empty() ? "" : " ") + std::to_string(c);
        return text.empty() ? "none" : text;
    }
    // Laser text frames (board command 12) the head sent that begin with `text`.
    int LaserTextFrames(const std::string& text) const
    {
        int count = 0;
        for (const std::string& frame : device_->ReceivedCommands())
            count += frame.size() > 3 + text.size() && static_cast<uint8_t>(frame[1]) == OpticsBoardUnit::kLaserText &&
                     frame.compare(3, text.size(), text) == 0;
        return count;
    }

    TempDir root_;
    std::chrono::steady_clock::time_point launched_;
    std::thread drain_;
    std::atomic<bool> stopDrain_{false};
    std::atomic<int> packetsAcked_{0};
    std::atomic<int64_t> lastAckAt_{0};  // steady clock ticks of the drain's last acknowledgement
    std::atomic<bool> closeDataAfterAck_{false};  // the drain closes the data link after its next ack
    // The drain answers packets until this many are answered, then reads one more and ends.
    std::atomic<int> ackUpTo_{std::numeric_limits<int>::max()};
    std::atomic<bool> packetHeld_{false};  // the drain ended so, with a packet read and unanswered
    std::atomic<bool> dataClosed_{false};
    std::chrono::steady_clock::time_point dataClosedAt_;  // written before dataClosed_
    NXPeer::Ports ports_;
    std::shared_ptr<OpticsBoardUnit> board_;
    std::shared_ptr<HeldOpticsBoard> held_;  // the board as the head's port sees it
    std::unique_ptr<devices::SerialDeviceSimulator> device_;
    std::unique_ptr<ChildProcess> head_;
    NXPeer peer_;
};

TEST_F(LaserSafety, StandingEmergencyFaultRefusesStartAndTheLaserStaysOff)
{
    // The simulated digitizer runs at 35 C: a limit of 30 C is a fault that stands.
    ASSERT_NO_FATAL_FAILURE(StartHead("DIG_TEMPERATURE_LIMIT_C = 30"));
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto block = Status();
            return block && ((*block)[nxstatus::kFaultBits] & 0x20) != 0;
        },
        60s, 200ms))
        << head_->Output();

    ASSERT_TRUE(peer_.SendGuiConfig(SimScanStart(), 10s));
    ASSERT_TRUE(peer_.WaitForText(
        "Scan refused: emergency fault 0x20 (digitizer temperature) at or above its limit; the laser stays off", 30s))
        << head_->Output();
    // The refusal comes before the laser would be switched on; a status read after it shows
    // the board as the head left it.
    ASSERT_TRUE(device_->WaitForCommands(device_->ReceivedCommands().size() + 2, 30s));
    EXPECT_EQ(EmissionFrames(1), 0);
    EXPECT_FALSE(board_->LaserSwitchedOn());
    const auto block = Status();
    ASSERT_TRUE(block);
    EXPECT_EQ((*block)[nxstatus::kLaserState], 0);
}

TEST_F(LaserSafety, StartsThatCannotBeScannedAreRefusedAndALostGuiTurnsTheLaserOff)
{
    ASSERT_NO_FATAL_FAILURE(StartHead());
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        void (*change)(NXGuiConfig&);
        const char* says;
    } const cases[] = {
        {"NaN width", [](NXGuiConfig& c) { c.scanWidthDeg = kNaN; }, "scan width nan degrees outside -90 to 90"},
        {"infinite width", [](NXGuiConfig& c) { c.scanWidthDeg = kInf; }, "scan width inf degrees"},
        {"width past a right angle", [](NXGuiConfig& c) { c.scanWidthDeg = -120.0f; }, "scan width -120 degrees"},
        {"NaN minimum range", [](NXGuiConfig& c) { c.minRange = kNaN; }, "range window nan to 10 m"},
        {"infinite maximum range", [](NXGuiConfig& c) { c.maxRange = kInf; }, "range window 1.5 to inf m"},
        {"window upside down", [](NXGuiConfig& c) { c.maxRange = 1.0f; }, "range window 1.5 to 1 m"},
        {"negative minimum range", [](NXGuiConfig& c) { c.minRange = -1.0f; }, "range window -1 to 10 m"},
        {"too few lines of sight", [](NXGuiConfig& c) { c.linesOfSight = 0; }, "lines of sight 0 outside 103 to 2500"},
        {"no samples", [](NXGuiConfig& c) { c.recordLength = 0; }, "samples per waveform 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NXGuiConfig config = SimScanStart();
        c.change(config);
        ASSERT_TRUE(peer_.SendGuiConfig(config, 10s));
        EXPECT_TRUE(peer_.WaitForText(std::string("Scan refused: ") + c.says, 30s)) << head_->Output();
    }
    ASSERT_TRUE(device_->WaitForCommands(device_->ReceivedCommands().size() + 2, 30s));
    EXPECT_EQ(EmissionFrames(1), 0);
    EXPECT_FALSE(board_->LaserSwitchedOn());
    auto block = Status();
    ASSERT_TRUE(block);
    EXPECT_EQ((*block)[nxstatus::kLaserState], 0);

    // The same head scans a good configuration: the laser goes on at the board...
    ASSERT_TRUE(peer_.SendGuiConfig(SimScanStart(), 10s));
    ASSERT_TRUE(WaitUntil([&] { return board_->LaserSwitchedOn(); }, 60s)) << head_->Output();
    EXPECT_EQ(EmissionFrames(1), 1);
    ASSERT_TRUE(WaitUntil(
        [&] {
            block = Status();
            return block && (*block)[nxstatus::kLaserState] == 1;
        },
        60s, 200ms));

    // ... and off when the GUI vanishes without a STOP.
    const int offsBefore = EmissionFrames(0);
    const auto gone = std::chrono::steady_clock::now();
    peer_.Close();
    ASSERT_TRUE(WaitUntil([&] { return !board_->LaserSwitchedOn(); }, 60s)) << head_->Output();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - gone).count();
    std::printf("laser off %.2f s (real clock, head clock 10 times fast) after the GUI vanished\n", seconds);
    EXPECT_GT(EmissionFrames(0), offsBefore);
}

TEST_F(LaserSafety, AConditionStandingFromStartUpIsInTheFirstStatusAndAStartAtOnceLeavesTheLaserOff)
{
    // Real clock. The simulated digitizer runs at 35 C and the optics board at 30 C: limits of
    // 20 C make both conditions that stand from the first second.
    ASSERT_NO_FATAL_FAILURE(LaunchHead({"DIG_TEMPERATURE_LIMIT_C = 20", "OCB_TEMPERATURE_LIMIT_C = 20"}, ""));
    constexpr uint16_t kStanding = nxstatus::kFaultOpticsTemperature | nxstatus::kFaultDigitizerTemperature;
    std::optional<double> firstFaults;
    std::array<uint8_t, nxstatus::kBlockSize> block{};
    // The GUI's view: the status every 50 ms from the connection on; the START goes the moment
    // it says initialised.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto status = Status();
            if (!status)
                return false;
            block = *status;
            if (!firstFaults && HeadStatus::Field<uint16_t>(block, nxstatus::kFaultBits) != 0)
                firstFaults = SecondsSince(launched_);
            return block[nxstatus::kInitialised] == 1;
        },
        120s, 50ms))
        << head_->Output();
    const double initialised = SecondsSince(launched_);
    const auto startSent = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer_.SendGuiConfig(SimScanStart(), 10s));
    EXPECT_EQ(HeadStatus::Field<uint16_t>(block, nxstatus::kFaultBits), kStanding)
        << "the conditions are looked at before the head says it is initialised";

    EXPECT_TRUE(peer_.WaitForText("Scan refused: emergency fault 0x01 (optics board temperature), 0x20 (digitizer "
                                  "temperature) at or above its limit; the laser stays off",
                                  30s))
        << head_->Output();
    const double refused = SecondsSince(startSent);
    // Past the refusal nothing would switch the laser on (without it the 30 s above hold the
    // laser-on frame); a status read after it shows the board as the head left it.
    ASSERT_TRUE(device_->WaitForCommands(device_->ReceivedCommands().size() + 2, 30s));
    EXPECT_EQ(EmissionFrames(1), 0) << "laser-on frames sent to the optics board";
    EXPECT_FALSE(board_->LaserSwitchedOn());
    const auto after = Status();
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)[nxstatus::kLaserState], 0);
    EXPECT_EQ(HeadStatus::Field<uint16_t>(*after, nxstatus::kFaultBits), kStanding);
    std::printf("real clock: fault bits first seen %s s after launch, initialised seen %s s after launch, "
                "START refused %s s after it was sent\n",
                numtext::Fixed(firstFaults.value_or(-1.0), 2).c_str(), numtext::Fixed(initialised, 2).c_str(),
                numtext::Fixed(refused, 2).c_str());
}

// A START that comes after a STOP, or after the GUI closed its links and came straight back, at
// any moment of an earlier START: its preparation (right after it, during its eye-safe check),
// its laser on's settle time (as it begins, 1.5 s in), its laser-on frame, its scan's first second,
// a running scan; also once the stop's laser off is out, and START-STOP-START in one write. The
// new START lases within 1 s of the time a plain START takes, measured in the same run, and never
// for the old one. The frames keep the order safety needs: the laser-off frame, then a whole
// eye-safe check, then the laser-on frame, at least 2.5 s after the off. The roads are run in
// three groups, one head each, so each stays well within a test's time limit.
enum class StartRoads { AfterAStop, AfterAReconnect, Others };
struct StartRoadsCase {
    const char* name;
    StartRoads roads;
};

void PrintTo(const StartRoadsCase& c, std::ostream* out)
{
    *out << c.name;
}

class StartBehindAStop : public LaserSafety, public ::testing::WithParamInterface<StartRoadsCase> {};

TEST_P(StartBehindAStop, AStartWhileTheScanIsStoppingLasesWithin1sOfAPlainStart)
{
    // Real clock: the board's exchanges and the laser on's settle time take their full time.
    ASSERT_NO_FATAL_FAILURE(StartHead("", ""));
    StartDataDrain();
    // Both are timed the same way: from the START's sending to its laser-on frame at the board
    // (the pseudo-terminal's frame time).
    const auto laserOnAfter = [&](std::chrono::steady_clock::time_point sent) {
        for (const devices::TranscriptEntry& e : device_->Transcript())
            if (e.direction == devices::TranscriptEntry::Direction::Received && e.time >= sent && e.bytes.size() >= 5 &&
                static_cast<uint8_t>(e.bytes[0]) == 0xAA &&
                static_cast<uint8_t>(e.bytes[1]) == OpticsBoardUnit::kLaserEmission && e.bytes[3] == 1)
                return std::chrono::duration<double>(e.time - sent).count();
        return -1.0;
    };
    const auto plainSent = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer_.SendGuiConfig(SimScanStart(), 10s));
    ASSERT_TRUE(WaitUntil([&] { return EmissionFrames(1) == 1; }, 60s, 5ms)) << head_->Output();
    const double plain = laserOnAfter(plainSent);
    std::printf("real clock: laser on %s s after a START on an idle head\n", numtext::Fixed(plain, 2).c_str());

    NXGuiConfig stop = SimScanStart();
    stop.start = 0;
    // Until the head is idle again, the scan stopped and its laser off out.
    const auto stopAndSettle = [&] {
        const int offs = EmissionFrames(0);
        const int stopped = TextCount("Stop finished, may now recover.");
        ASSERT_TRUE(peer_.SendGuiConfig(stop, 10s));
        ASSERT_TRUE(WaitUntil([&] { return EmissionFrames(0) > offs; }, 30s, 5ms)) << head_->Output();
        ASSERT_TRUE(WaitUntil([&] { return TextCount("Stop finished, may now recover.") > stopped; }, 30s))
            << head_->Output();
    };
    const auto scanRuns = [&] {
        ASSERT_TRUE(WaitUntil(
            [&] {
                const auto status = Status();
                return status && (*status)[nxstatus::kLaserState] == 1 &&
                       HeadStatus::Field<float>(*status, nxstatus::kScanRate) > 0.0f;
            },
            60s, 200ms))
            << head_->Output();
    };
    // Where the earlier START is when it is given up, found by what the board has been sent.
    enum class Moment {
        RightAfterIt,
        DuringItsEyeSafeCheck,
        AsItsSettleTimeBegins,
        InItsSettleTime,
        AtItsLaserOnFrame,
        InItsScansFirstSecond,
        InARunningScan,
    };
    enum class Road { StopThenStart, Reconnect, AfterLaserOff, StartStopStartInOneWrite };
    struct Case {
        const char* name;
        Road road;
        Moment moment;
    } const cases[] = {
        {"STOP right after a START", Road::StopThenStart, Moment::RightAfterIt},
        {"STOP during a START's eye-safe check", Road::StopThenStart, Moment::DuringItsEyeSafeCheck},
        {"STOP as a START's settle time begins", Road::StopThenStart, Moment::AsItsSettleTimeBegins},
        {"STOP 1.5 s into a START's settle time", Road::StopThenStart, Moment::InItsSettleTime},
        {"STOP at a START's laser-on frame", Road::StopThenStart, Moment::AtItsLaserOnFrame},
        {"STOP 1 s into a scan", Road::StopThenStart, Moment::InItsScansFirstSecond},
        {"STOP in a running scan", Road::StopThenStart, Moment::InARunningScan},
        {"reconnect right after a START", Road::Reconnect, Moment::RightAfterIt},
        {"reconnect during a START's eye-safe check", Road::Reconnect, Moment::DuringItsEyeSafeCheck},
        {"reconnect as a START's settle time begins", Road::Reconnect, Moment::AsItsSettleTimeBegins},
        {"reconnect 1.5 s into a START's settle time", Road::Reconnect, Moment::InItsSettleTime},
        {"reconnect at a START's laser-on frame", Road::Reconnect, Moment::AtItsLaserOnFrame},
        {"reconnect 1 s into a scan", Road::Reconnect, Moment::InItsScansFirstSecond},
        {"reconnect in a running scan", Road::Reconnect, Moment::InARunningScan},
        {"START once the stop's laser off is out", Road::AfterLaserOff, Moment::InARunningScan},
        {"START-STOP-START in one write", Road::StartStopStartInOneWrite, Moment::RightAfterIt},
    };
    // The new START follows the STOP as a GUI's would, a moment after it.
    constexpr auto kStopToStart = 300ms;
    std::vector<std::string> figures;
    const auto group = [](Road road) {
        return road == Road::StopThenStart ? StartRoads::AfterAStop
               : road == Road::Reconnect   ? StartRoads::AfterAReconnect
                                           : StartRoads::Others;
    };
    for (const Case& c : cases) {
        if (group(c.road) != GetParam().roads)
            continue;
        SCOPED_TRACE(c.name);
        // Each case begins on an idle head (the scan before stopped).
        ASSERT_NO_FATAL_FAILURE(stopAndSettle());
        const BoardMarks marks = Marks();
        const int offs = EmissionFrames(0);
        const auto began = std::chrono::steady_clock::now();
        if (c.road != Road::StartStopStartInOneWrite) {
            ASSERT_TRUE(peer_.SendGuiConfig(SimScanStart(), 10s));
            switch (c.moment) {
            case Moment::RightAfterIt: break;
            case Moment::DuringItsEyeSafeCheck: ReachStartPoint(marks, StartPoint::EyeSafeCheck); break;
            case Moment::AsItsSettleTimeBegins: ReachStartPoint(marks, StartPoint::SettleTime); break;
            case Moment::InItsSettleTime: ReachStartPoint(marks, StartPoint::SettleTime, 1500ms); break;
            case Moment::AtItsLaserOnFrame: ReachStartPoint(marks, StartPoint::LaserOnFrame); break;
            case Moment::InItsScansFirstSecond: ReachStartPoint(marks, StartPoint::LaserOnFrame, 1s); break;
            case Moment::InARunningScan: scanRuns(); break;
            }
            ASSERT_FALSE(HasFatalFailure());
        }
        const int onsAtTheStop = EmissionFrames(1);
        const auto stopSent = std::chrono::steady_clock::now();
        auto startSent = stopSent;
        switch (c.road) {
        case Road::StopThenStart:
            ASSERT_TRUE(peer_.SendGuiConfig(stop, 10s));
            std::this_thread::sleep_until(stopSent + kStopToStart);
            startSent = std::chrono::steady_clock::now();
            ASSERT_TRUE(peer_.SendGuiConfig(SimScanStart(), 10s));
            break;
        case Road::Reconnect:
            StopDataDrain();
            peer_.Close();
            ASSERT_TRUE(peer_.Connect("127.0.0.1", ports_, 30s)) << head_->Output();
            peer_.PollStatus();
            StartDataDrain();
            startSent = std::chrono::steady_clock::now();
            ASSERT_TRUE(peer_.SendGuiConfig(SimScanStart(), 10s));
            break;
        case Road::AfterLaserOff:
            ASSERT_TRUE(peer_.SendGuiConfig(stop, 10s));
            ASSERT_TRUE(WaitUntil([&] { return EmissionFrames(0) > offs; }, 30s, 5ms)) << head_->Output();
            startSent = std::chrono::steady_clock::now();
            ASSERT_TRUE(peer_.SendGuiConfig(SimScanStart(), 10s));
            break;
        case Road::StartStopStartInOneWrite: {
            const NXGuiConfig sequence[] = {SimScanStart(), stop, SimScanStart()};
            ASSERT_TRUE(peer_.SendGuiConfigs(sequence, 10s));
            break;
        }
        }
        ASSERT_TRUE(WaitUntil([&] { return laserOnAfter(startSent) >= 0.0; }, 60s, 5ms)) << head_->Output();
        const double laserOn = laserOnAfter(startSent);
        const double stopAfter = std::chrono::duration<double>(stopSent - began).count();
        const std::string figure = std::string(c.name) + " (" + numtext::Fixed(stopAfter, 2) +
                                   " s after it): the new START lases " + numtext::Fixed(laserOn, 2) + " s after it, " +
                                   (laserOn >= plain ? "+" : "") + numtext::Fixed(laserOn - plain, 2) +
                                   " s on a plain START";
        figures.push_back(figure);
        std::printf("real clock, %s\n", figure.c_str());
        EXPECT_LE(laserOn, plain + 1.0) << figure << "\n" << head_->Output();
        // Never for the old START: the only laser-on frame since the stop is the new START's.
        EXPECT_EQ(EmissionFrames(1), onsAtTheStop + 1) << "a laser-on frame for the START given up";

        // From the last laser-off frame before the new laser-on frame: solenoid 1 off and 2 on,
        // the filter's move (solenoid 1 on) with its status reads, back to eye-safe (solenoid 1
        // on, 2 off), then the laser on; nothing switches the emission on in between.
        std::vector<devices::TranscriptEntry> frames;
        for (const devices::TranscriptEntry& e : device_->Transcript())
            if (e.direction == devices::TranscriptEntry::Direction::Received && e.bytes.size() >= 4 &&
                static_cast<uint8_t>(e.bytes[0]) == 0xAA)
                frames.push_back(e);
        const auto is = [](const devices::TranscriptEntry& e, uint8_t command, int arg) {
            return static_cast<uint8_t>(e.bytes[1]) == command &&
                   (arg < 0 || (e.bytes.size() >= 5 && static_cast<uint8_t>(e.bytes[3]) == arg));
        };
        size_t on = frames.size();
        for (size_t i = frames.size(); i-- > 0;)
            if (is(frames[i], OpticsBoardUnit::kLaserEmission, 1)) {
                on = i;
                break;
            }
        ASSERT_LT(on, frames.size());
        size_t off = on;
        for (size_t i = on; i-- > 0;)
            if (is(frames[i], OpticsBoardUnit::kLaserEmission, 0)) {
                off = i;
                break;
            }
        ASSERT_LT(off, on) << "no laser-off frame before the laser on";
        EXPECT_GE(frames[off].time, began) << "the laser off is not the stop's";
        const uint8_t pattern[][2] = {{5, 0}, {6, 1}, {5, 1}, {5, 1}, {6, 0}};
        size_t step = 0;
        int statusReads = 0;
        for (size_t i = off + 1; i < on; ++i) {
            EXPECT_FALSE(is(frames[i], OpticsBoardUnit::kLaserEmission, 1));
            if (step == 3 && is(frames[i], 1, -1))
                ++statusReads;
            if (step < std::size(pattern) && is(frames[i], pattern[step][0], pattern[step][1]))
                ++step;
        }
        EXPECT_EQ(step, std::size(pattern)) << "no whole eye-safe check between the laser off and the laser on";
        EXPECT_GE(statusReads, 30);
        const double offToOn = std::chrono::duration<double>(frames[on].time - frames[off].time).count();
        EXPECT_GE(offToOn, 2.5) << "laser on again sooner after the off than its pauses would have kept it";
        EXPECT_TRUE(board_->LaserSwitchedOn());
    }
    if (GetParam().roads != StartRoads::AfterAReconnect) {
        EXPECT_TRUE(peer_.WaitForText(
            "START received while the previous scan is stopping; the scan starts when the stop has finished", 0s));
    }
    // What the GUI sees of the last one: the laser on and lines coming.
    ASSERT_NO_FATAL_FAILURE(scanRuns());
    ASSERT_NO_FATAL_FAILURE(stopAndSettle());
    EXPECT_FALSE(board_->LaserSwitchedOn());
    std::printf("real clock: plain START %s s; after a stop or a reconnect:\n", numtext::Fixed(plain, 2).c_str());
    for (const std::string& f : figures)
        std::printf("  %s\n", f.c_str());
}

INSTANTIATE_TEST_SUITE_P(NXEC, StartBehindAStop,
                         ::testing::Values(StartRoadsCase{"AfterAStop", StartRoads::AfterAStop},
                                           StartRoadsCase{"AfterAReconnect", StartRoads::AfterAReconnect},
                                           StartRoadsCase{"OtherRoads", StartRoads::Others}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LaserSafety, AStartThatComesWhileTheHeadShutsDownIsStoppedBeforeTheLinksGo)
{
    // Real clock: the shutdown's first look at the scan and the end of the control link are a
    // quarter of a second apart; a START the link takes in between starts a scan that the
    // teardown must stop before the data link its stages use goes.
    ASSERT_NO_FATAL_FAILURE(StartHead("", ""));
    StartDataDrain();
    head_->Signal(SIGINT);
    ASSERT_TRUE(head_->WaitForOutput("Farsweep Embedded Image is Shutting Down ...", 30s)) << head_->Output();
    const bool taken = peer_.SendGuiConfig(SimScanStart(), 10s);
    const auto code = head_->WaitForExit(120s);
    ASSERT_TRUE(code) << head_->Output();
    EXPECT_EQ(*code, 0) << head_->Output();
    EXPECT_EQ(head_->Output().find("AddressSanitizer"), std::string::npos) << head_->Output();
    EXPECT_FALSE(board_->LaserSwitchedOn());
    std::printf("START %s by the shutting-down head\n", taken ? "acknowledged" : "not taken");
}

// A stop that comes while a START is still on its way to the scan: the GUI's STOP or its
// emergency stop, right after the START, while the START's eye-safe check runs, or while the
// START's laser on is under way (its T0 current set, the emission 3 s off). Each moment is
// found by what the board has been sent, on the real clock. No laser-on frame reaches the board
// after the stop, and the laser is off when the stop has finished.
enum class StopKind { Stop, EmergencyStop };
enum class StopMoment { AtOnce, DuringEyeSafeCheck, DuringLaserOn };
struct StopCase {
    const char* name;
    StopKind kind;
    StopMoment moment;
};

void PrintTo(const StopCase& c, std::ostream* out)
{
    *out << c.name;
}

class StopDuringStart : public LaserSafety, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopDuringStart, NoLaserOnReachesTheBoardAfterTheStop)
{
    ASSERT_NO_FATAL_FAILURE(StartHead("", ""));
    const BoardMarks marks = Marks();
    const int offs = EmissionFrames(0);
    const auto startSent = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer_.SendGuiConfig(SimScanStart(), 10s));
    switch (GetParam().moment) {
    case StopMoment::AtOnce: break;
    case StopMoment::DuringEyeSafeCheck: ASSERT_NO_FATAL_FAILURE(ReachStartPoint(marks, StartPoint::EyeSafeCheck)); break;
    case StopMoment::DuringLaserOn: ASSERT_NO_FATAL_FAILURE(ReachStartPoint(marks, StartPoint::SettleTime)); break;
    }
    const double stopAfter = SecondsSince(startSent);
    NXGuiConfig stop = SimScanStart();
    if (GetParam().kind == StopKind::EmergencyStop)
        stop.emergencyStop = 1;
    else
        stop.start = 0;
    const int onsBeforeStop = EmissionFrames(1);
    const auto stopSent = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer_.SendGuiConfig(stop, 10s));
    // The head has the stop once it acknowledged it.
    const auto acknowledged = std::chrono::steady_clock::now();
    const int onsAtStop = EmissionFrames(1);
    EXPECT_EQ(onsBeforeStop, 0) << "the laser was on before the stop was sent";

    // The stop runs to its end; its laser off reaches the board, and the status polls after it.
    ASSERT_TRUE(peer_.WaitForText("      Stop finished, may now recover.", 60s)) << head_->Output();
    ASSERT_TRUE(WaitUntil([&] { return EmissionFrames(0) > offs; }, 60s)) << head_->Output();
    ASSERT_TRUE(device_->WaitForCommands(device_->ReceivedCommands().size() + 2, 30s));
    EXPECT_EQ(EmissionFrames(1), onsAtStop) << "laser-on frames sent to the optics board after the stop";
    EXPECT_FALSE(board_->LaserSwitchedOn());
    const auto block = Status();
    ASSERT_TRUE(block);
    EXPECT_EQ((*block)[nxstatus::kLaserState], 0);
    const LaserOff off = LaserOffAfter(stopSent, acknowledged);
    ASSERT_TRUE(off.seen);
    if (GetParam().moment == StopMoment::DuringLaserOn) {
        // The laser on was under way (its settle time): the stop cuts it short and the laser-off
        // frame is the next one the board gets.
        EXPECT_TRUE(off.before.empty()) << "frames before the laser off: " << Commands(off.before);
    }
    std::printf("real clock, %s: stop sent %s s after the START, laser-on frames %d, laser-off frame %s s after "
                "the stop was sent, frames before it: %s\n",
                GetParam().name, numtext::Fixed(stopAfter, 2).c_str(), EmissionFrames(1),
                numtext::Fixed(off.seconds, 3).c_str(), Commands(off.before).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    NXEC, StopDuringStart,
    ::testing::Values(StopCase{"StopAtOnce", StopKind::Stop, StopMoment::AtOnce},
                      StopCase{"StopDuringEyeSafeCheck", StopKind::Stop, StopMoment::DuringEyeSafeCheck},
                      StopCase{"StopDuringLaserOn", StopKind::Stop, StopMoment::DuringLaserOn},
                      StopCase{"EmergencyStopAtOnce", StopKind::EmergencyStop, StopMoment::AtOnce},
                      StopCase{"EmergencyStopDuringEyeSafeCheck", StopKind::EmergencyStop,
                               StopMoment::DuringEyeSafeCheck},
                      StopCase{"EmergencyStopDuringLaserOn", StopKind::EmergencyStop, StopMoment::DuringLaserOn}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A condition that arises while a START is on its way to the scan, at a moment found by what the
// board has been sent: once the START is taken (its eye-safe check moves the filter in), or once
// the laser on is under way (its T0 current set, the emission a settle time off). Real clock: the
// monitor looks at start-up and then every 10 s, and the START goes the moment the head says it
// is initialised, so the START's way to its laser-on frame (about 5 s) lies between two of the
// monitor's looks, and only the head's own look before the laser on can keep the laser off.
enum class FaultMoment { DuringEyeSafeCheck, DuringLaserOn };
struct FaultCase {
    const char* name;
    FaultMoment moment;
};

void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.name;
}

class FaultDuringStart : public LaserSafety, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultDuringStart, NoLaserOnFrameReachesTheBoard)
{
    ASSERT_NO_FATAL_FAILURE(LaunchHead({}, ""));
    ASSERT_NO_FATAL_FAILURE(WaitInitialised());
    const BoardMarks marks = Marks();
    const auto startSent = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer_.SendGuiConfig(SimScanStart(), 10s));
    ASSERT_NO_FATAL_FAILURE(ReachStartPoint(
        marks, GetParam().moment == FaultMoment::DuringEyeSafeCheck ? StartPoint::EyeSafeCheck : StartPoint::SettleTime));
    const double raised = SecondsSince(startSent);
    ASSERT_EQ(EmissionFrames(1), 0);
    // The optics board heats up past its limit of 60 C.
    board_->SetBoardReadings(70, 25);

    // Refused either before the laser is asked for or by the optics thread's look right before
    // its laser-on frame; both say so in the same words.
    const std::string says = "emergency fault 0x01 (optics board temperature) at or above its limit; the laser stays off";
    ASSERT_TRUE(WaitUntil([&] { return peer_.WaitForText(says, 0s) || EmissionFrames(1) > 0; }, 60s, 5ms))
        << head_->Output();
    const double refused = SecondsSince(startSent);
    EXPECT_EQ(EmissionFrames(1), 0) << "laser-on frame sent to the optics board";
    EXPECT_TRUE(peer_.WaitForText(says, 0s)) << head_->Output();
    // The scan ends; a status poll after that shows the board as the head left it.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto status = Status();
            return status && (*status)[nxstatus::kOpticsBoardTemperature] == 70 &&
                   (HeadStatus::Field<uint16_t>(*status, nxstatus::kFaultBits) & nxstatus::kFaultOpticsTemperature) != 0;
        },
        60s, 100ms))
        << head_->Output();
    ASSERT_TRUE(device_->WaitForCommands(device_->ReceivedCommands().size() + 2, 30s));
    EXPECT_EQ(EmissionFrames(1), 0) << "laser-on frames sent to the optics board";
    EXPECT_FALSE(board_->LaserSwitchedOn());
    const auto block = Status();
    ASSERT_TRUE(block);
    EXPECT_EQ((*block)[nxstatus::kLaserState], 0);
    std::printf("real clock, %s: board at 70 C %s s after the START, refused %s s after it, laser-on frames %d\n",
                GetParam().name, numtext::Fixed(raised, 2).c_str(), numtext::Fixed(refused, 2).c_str(),
                EmissionFrames(1));
}

INSTANTIATE_TEST_SUITE_P(NXEC, FaultDuringStart,
                         ::testing::Values(FaultCase{"DuringEyeSafeCheck", FaultMoment::DuringEyeSafeCheck},
                                           FaultCase{"DuringLaserOn", FaultMoment::DuringLaserOn}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop that comes while the laser goes on or is on: the optics thread drops what it is doing
// (the wait after the emission frame, a laser status read at any of its three texts) and the
// laser-off frame is the next frame the board gets. Each moment is found by what the board has
// been sent; real clock. A stop is no error: nothing the head says about it, on its console or
// to the GUI (whose log shows every text the head sends), reads "ERROR" or "Error".
TEST_F(LaserSafety, AStopWhileTheLaserGoesOnOrIsOnSendsTheLaserOffNext)
{
    ASSERT_NO_FATAL_FAILURE(StartHead("", ""));
    StartDataDrain();
    NXGuiConfig stop = SimScanStart();
    stop.start = 0;
    enum class Moment { LaserOnFrame, LaserStatusRead };
    struct Case {
        const char* name;
        Moment moment;
        const char* text;  // the laser status read's text the stop overtakes
    } const cases[] = {
        {"at the START's laser-on frame", Moment::LaserOnFrame, nullptr},
        {"during a laser status read of a running scan (its error registers)", Moment::LaserStatusRead, "GSER>"},
        {"during a laser status read of a running scan (its current)", Moment::LaserStatusRead, "GMCD>"},
        {"during a laser status read of a running scan (its temperatures)", Moment::LaserStatusRead, "GMTE>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t outputBefore = head_->Output().size();
        const size_t textsBefore = peer_.Texts().size();
        const int stops = TextCount("      Stop finished, may now recover.");
        const int ons = EmissionFrames(1);
        const auto startSent = std::chrono::steady_clock::now();
        ASSERT_TRUE(peer_.SendGuiConfig(SimScanStart(), 10s));
        ASSERT_TRUE(WaitUntil([&] { return EmissionFrames(1) > ons; }, 60s, 2ms)) << head_->Output();
        if (c.moment == Moment::LaserStatusRead) {
            // Lines come; the scan rate the status shows is in sweep pairs (two lines) a
            // second, in steps of 0.5 Hz: the simulated head takes at most 10 lines a second.
            std::array<uint8_t, nxstatus::kBlockSize> block{};
            ASSERT_TRUE(WaitUntil(
                [&] {
                    const auto status = Status();
                    if (!status)
                        return false;
                    block = *status;
                    return HeadStatus::Field<float>(block, nxstatus::kScanRate) > 0.0f;
                },
                60s, 200ms))
                << head_->Output();
            const float rate = HeadStatus::Field<float>(block, nxstatus::kScanRate);
            EXPECT_LE(rate, 6.0f);
            EXPECT_EQ(rate * 2.0f, std::floor(rate * 2.0f)) << rate;
            std::printf("real clock: scan rate %s Hz shown\n", numtext::Fixed(static_cast<double>(rate), 2).c_str());
            // The laser's status is read every 10 s: the text is sent, its answer awaited.
            const int reads = LaserTextFrames(c.text);
            ASSERT_TRUE(WaitUntil([&] { return LaserTextFrames(c.text) > reads; }, 60s, 2ms)) << head_->Output();
        }
        const double stopAfter = SecondsSince(startSent);
        const auto stopSent = std::chrono::steady_clock::now();
        ASSERT_TRUE(peer_.SendGuiConfig(stop, 10s));
        const auto acknowledged = std::chrono::steady_clock::now();
        ASSERT_TRUE(WaitUntil([&] { return LaserOffAfter(stopSent, acknowledged).seen; }, 60s, 5ms))
            << head_->Output();
        const LaserOff off = LaserOffAfter(stopSent, acknowledged);
        EXPECT_TRUE(off.before.empty()) << "frames before the laser off: " << Commands(off.before);
        std::printf("real clock, stop %s (%s s after the START): laser-off frame %s s after the stop was "
                    "sent, frames before it: %s\n",
                    c.name, numtext::Fixed(stopAfter, 2).c_str(), numtext::Fixed(off.seconds, 3).c_str(),
                    Commands(off.before).c_str());
        ASSERT_TRUE(WaitUntil([&] { return TextCount("      Stop finished, may now recover.") > stops; }, 60s))
            << head_->Output();
        ASSERT_TRUE(WaitUntil([&] { return !board_->LaserSwitchedOn(); }, 30s));
        const std::string out = head_->Output().substr(outputBefore);
        EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
        EXPECT_EQ(out.find("Error"), std::string::npos) << out;
        const std::vector<NXPeer::Text> texts = peer_.Texts();
        for (size_t i = textsBefore; i < texts.size(); ++i) {
            EXPECT_EQ(texts[i].text.find("ERROR"), std::string::npos) << texts[i].text;
            EXPECT_EQ(texts[i].text.find("Error"), std::string::npos) << texts[i].text;
        }
    }
}

// A GUI that closes its links and comes back while it owes the head the acknowledgement of a text
// (a scan's START, a STOP), then Ctrl+C on the head while the GUI owes it one: the links' ends and
// the shutdown are no errors. Nothing on the head's console or in what the GUI is sent reads
// "ERROR" or "Error", and the head exits 0.
TEST_F(LaserSafety, AReconnectAndCtrlCWithTheGuiConnectedSayNoError)
{
    ASSERT_NO_FATAL_FAILURE(StartHead("", ""));
    StartDataDrain();
    const size_t outputBefore = head_->Output().size();
    const size_t textsBefore = peer_.Texts().size();
    const auto count = [&](const std::string& fragment) {
        const std::string all = head_->Output();
        int n = 0;
        for (size_t at = all.find(fragment); at != std::string::npos; at = all.find(fragment, at + 1))
            ++n;
        return n;
    };
    // The GUI stops reading its texts, then asks for something the head tells it about (its
    // STOP): the head sends a text whose acknowledgement it waits for. Seen on the console, or
    // as a text the GUI read without answering; a text that reached the GUI's socket as it
    // stopped reading holds the head just the same, unseen, so the look is bounded and not
    // required.
    NXGuiConfig stop = SimScanStart();
    stop.start = 0;
    const auto freezeOwingAText = [&] {
        const int sent = count("sending: ");
        peer_.Freeze();
        ASSERT_TRUE(peer_.SendGuiConfig(stop, 10s));
        WaitUntil([&] { return count("sending: ") > sent || peer_.Texts().size() > peer_.TextsAnswered(); }, 5s, 2ms);
    };
    constexpr int kRounds = 3;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        const int losses = count("Lost Communications with GUI ");
        ASSERT_TRUE(peer_.SendGuiConfig(round == 2 ? stop : SimScanStart(), 10s));
        ASSERT_NO_FATAL_FAILURE(freezeOwingAText());
        StopDataDrain();
        peer_.Close();
        ASSERT_TRUE(peer_.Connect("127.0.0.1", ports_, 30s)) << head_->Output();
        peer_.PollStatus();
        StartDataDrain();
        // The head took the GUI back: its console's line on the loss, then the welcome.
        const int welcomes = TextCount("Communications Established.");
        ASSERT_TRUE(WaitUntil([&] { return count("Lost Communications with GUI ") > losses; }, 30s)) << head_->Output();
        ASSERT_TRUE(WaitUntil([&] { return TextCount("Communications Established.") > welcomes; }, 30s))
            << head_->Output();
    }
    // Ctrl+C while the GUI owes the acknowledgement of a text.
    ASSERT_NO_FATAL_FAILURE(freezeOwingAText());
    head_->Signal(SIGINT);
    const auto code = head_->WaitForExit(120s);
    ASSERT_TRUE(code) << head_->Output();
    EXPECT_EQ(*code, 0);
    const std::string out = head_->Output().substr(outputBefore);
    head_.reset();
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
    const std::vector<NXPeer::Text> sent = peer_.Texts();
    for (size_t i = textsBefore; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].text.find("ERROR"), std::string::npos) << sent[i].text;
        EXPECT_EQ(sent[i].text.find("Error"), std::string::npos) << sent[i].text;
    }
}

}  // namespace

namespace {

// A GUI that closes its links while its START's laser on is on its way, on the real clock: while
// the laser on waits out its settle time (its T0 current set, the frame 3 s off), or while the
// board holds its answer to the last exchange before the frame (the status poll after the settle
// time). The supervisor looks at the links only once a second; the thread of the link that finds
// its GUI gone stops the scan at once. A GUI that had only its control link up (the supervisor
// still waiting for the others, so it never looks at the scan) is a case of its own: only the
// link's own reaction can stop that scan. No laser-on frame reaches the board after the close,
// and the laser off does.
enum class CloseMoment { DuringSettle, AtTheLastExchange };
struct CloseCase {
    const char* name;
    CloseMoment moment;
    bool onlyControlLink;
};

void PrintTo(const CloseCase& c, std::ostream* out)
{
    *out << c.name;
}

class LinksClosedDuringLaserOn : public LaserSafety, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(LinksClosedDuringLaserOn, NoLaserOnFrameAfterTheCloseAndTheLaserOffFollows)
{
    const CloseCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartHead("", ""));
    std::unique_ptr<platform::Socket> control;
    if (c.onlyControlLink) {
        // The GUI goes; the supervisor closes the links and waits for all three again. Then the
        // GUI's control link alone comes back and starts a scan.
        peer_.Close();
        ASSERT_TRUE(head_->WaitForOutput("Comms::DoDisConnect complete", 60s)) << head_->Output();
        ASSERT_TRUE(WaitUntil(
            [&] { return (control = platform::Socket::ConnectWithin("127.0.0.1", ports_.control, 1000)) != nullptr; },
            20s, 20ms));
    }
    const BoardMarks marks = Marks();
    const int offs = EmissionFrames(0);
    if (c.moment == CloseMoment::AtTheLastExchange)
        held_->beforeLaserOn.Close();
    const auto startSent = std::chrono::steady_clock::now();
    if (c.onlyControlLink) {
        NXGuiCFGPacket start;
        start.SetConfig(SimScanStart());
        ASSERT_TRUE(control->SendAll(start.Bytes()));
    } else {
        ASSERT_TRUE(peer_.SendGuiConfig(SimScanStart(), 10s));
    }
    switch (c.moment) {
    case CloseMoment::DuringSettle: ASSERT_NO_FATAL_FAILURE(ReachStartPoint(marks, StartPoint::SettleTime)); break;
    case CloseMoment::AtTheLastExchange:
        ASSERT_TRUE(held_->beforeLaserOn.WaitHeld(60s)) << head_->Output();
        break;
    }
    ASSERT_EQ(EmissionFrames(1), 0) << "the laser was on before the close";
    const double closeAfter = SecondsSince(startSent);
    const auto closed = std::chrono::steady_clock::now();
    if (c.onlyControlLink)
        control.reset();
    else
        peer_.Close();
    if (c.moment == CloseMoment::AtTheLastExchange) {
        // The board answers once the head has seen the close (or after a bound the head never
        // needs when it sees it).
        WaitUntil(
            [&] {
                const std::string out = head_->Output();
                return out.find("link to the GUI lost") != std::string::npos ||
                       out.find("Lost Communications with GUI") != std::string::npos;
            },
            10s, 5ms);
        held_->beforeLaserOn.Open();
    }

    // Either a laser-on frame comes, or the laser off has reached the board and the stop ended.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return EmissionFrames(1) > 0 ||
                   (EmissionFrames(0) > offs && head_->Output().find("Scan operation Stopped") != std::string::npos);
        },
        60s, 5ms))
        << head_->Output();
    EXPECT_EQ(EmissionFrames(1), 0) << "laser-on frame sent to the optics board after the GUI closed its links";
    const LaserOff off = LaserOffAfter(closed, closed);
    EXPECT_TRUE(off.seen);
    EXPECT_FALSE(board_->LaserSwitchedOn());
    // The scan was stopped by the link that found the GUI gone, before the supervisor looked.
    const std::string out = head_->Output();
    const auto stopped = out.find("link to the GUI lost: scan stopped");
    EXPECT_NE(stopped, std::string::npos) << out;
    const auto supervisor = out.find("Lost Communications with GUI");
    if (!c.onlyControlLink && stopped != std::string::npos && supervisor != std::string::npos) {
        EXPECT_LT(stopped, supervisor) << out;
    }
    std::printf("real clock, %s: links closed %s s after the START, laser-off frame %s s after the close, laser-on "
                "frames %d\n",
                c.name, numtext::Fixed(closeAfter, 2).c_str(), numtext::Fixed(off.seconds, 3).c_str(),
                EmissionFrames(1));
}

INSTANTIATE_TEST_SUITE_P(
    NXEC, LinksClosedDuringLaserOn,
    ::testing::Values(CloseCase{"DuringSettle", CloseMoment::DuringSettle, false},
                      CloseCase{"AtTheLastExchange", CloseMoment::AtTheLastExchange, false},
                      CloseCase{"OnlyControlLinkAtTheLastExchange", CloseMoment::AtTheLastExchange, true},
                      CloseCase{"OnlyControlLinkDuringSettle", CloseMoment::DuringSettle, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Only the data link closed while a scan runs, the control and text links left up, on the real
// clock. The GUI closes it right after it acknowledged a packet, so the head has nothing in flight
// on it and, at the simulated head's line rate, lines to pack for the next packet only a while
// later: the head must find the GUI gone while it waits for them, not by writing that packet. It
// stops the scan from the data link (before the supervisor's look), and the laser-off frame
// reaches the board within a quarter second of the close; no laser-on frame follows.
TEST_F(LaserSafety, ADataLinkClosedDuringAScanStopsItBeforeAnotherPacketIsWritten)
{
    ASSERT_NO_FATAL_FAILURE(StartHead("", ""));
    StartDataDrain();
    const int ons = EmissionFrames(1);
    ASSERT_TRUE(peer_.SendGuiConfig(SimScanStart(), 10s));
    ASSERT_TRUE(WaitUntil([&] { return EmissionFrames(1) > ons; }, 60s, 2ms)) << head_->Output();
    // Lines are flowing: packets come and are acknowledged.
    const int acked = packetsAcked_.load();
    ASSERT_TRUE(WaitUntil([&] { return packetsAcked_.load() >= acked + 2; }, 60s, 5ms)) << head_->Output();
    const int onsAtClose = EmissionFrames(1);
    closeDataAfterAck_.store(true);
    ASSERT_TRUE(WaitUntil([&] { return dataClosed_.load(); }, 60s, 1ms)) << head_->Output();
    const auto closed = dataClosedAt_;

    ASSERT_TRUE(WaitUntil(
        [&] {
            return LaserOffAfter(closed, closed).seen &&
                   head_->Output().find("Scan operation Stopped") != std::string::npos;
        },
        60s, 5ms))
        << head_->Output();
    const LaserOff off = LaserOffAfter(closed, closed);
    const std::string out = head_->Output();
    EXPECT_EQ(EmissionFrames(1), onsAtClose) << "laser-on frame sent after the data link closed";
    EXPECT_FALSE(board_->LaserSwitchedOn());
    const auto stopped = out.find("Data link to the GUI lost: scan stopped");
    EXPECT_NE(stopped, std::string::npos) << out;
    // Found gone by the link's own look, not by a packet sent into the closed link ("ERROR B") or
    // the acknowledgement that then never came ("ERROR A").
    EXPECT_EQ(out.find("   ERROR A: "), std::string::npos) << out;
    EXPECT_EQ(out.find("   ERROR B: "), std::string::npos) << out;
    EXPECT_EQ(out.find("   Data link closed with a packet"), std::string::npos) << out;
    const auto supervisor = out.find("Lost Communications with GUI");
    if (stopped != std::string::npos && supervisor != std::string::npos) {
        EXPECT_LT(stopped, supervisor) << out;
    }
    // Within a quarter second: the link's own look on each pass, not the next packet (its lines
    // wait out the 0.25 s limit for a partly filled packet) or the supervisor's look.
    EXPECT_LE(off.seconds, 0.25) << "laser-off frame after the data link closed";
    std::printf("real clock: data link closed during a scan, laser-off frame %s s after the close "
                "(must be within 0.25 s)\n",
                numtext::Fixed(off.seconds, 3).c_str());
}

}  // namespace

namespace {

// A GUI that hangs with its links open (its process stopped: nothing sent, nothing read), on the
// real clock. The head cannot see a hang on a socket; it sees that nothing comes from the GUI any
// more (the GUI asks for the status every half second while connected, and answers its texts and
// laser-data packets). No laser-on frame may reach the board once the GUI has shown no sign of
// life for 2.5 s, and the laser-off frame must reach it within 5 s of the GUI's last sign of life,
// whenever the GUI hangs; the scan is stopped on the silence while the links are still up, long
// before their 10 s time-outs drop them.
bool Holds(const std::string& out, const std::string& fragment)
{
    return out.find(fragment) != std::string::npos;
}
int Occurrences(const std::string& out, const std::string& fragment)
{
    int count = 0;
    for (size_t at = out.find(fragment); at != std::string::npos; at = out.find(fragment, at + 1))
        ++count;
    return count;
}
const std::string kSilentGui = "no answer from the GUI";
constexpr double kNoLaserOnAfterSeconds = 2.5;
constexpr double kLaserOffWithinSeconds = 5.0;

// The moments. Each case begins with every text the head had logged read and answered (the head
// sends its texts one at a time, each after the one before is answered, so after a stop and a
// reconnection they trail the events by seconds; a STOP to the idle head is the mark: its
// "Received request: STOP" comes after all of them). At each moment the GUI has read every text
// of the START that the head sent it so far, and the head is held at a board exchange whose answer
// it waits for (a gate in the simulated board) while the GUI hangs, so the moment is the same on
// any machine:
//  - the START's acknowledgement: the START's texts follow, unanswered;
//  - the laser on's settle time: the answer to the T0 current is held until the GUI has read the
//    eye-safe check's last text and hangs; nothing goes to the GUI before the laser-on frame,
//    which is due 3 s after that answer;
//  - the scan's first seconds: the emission is on and the prepare's texts (its last ones before
//    the data) are read and answered, so the head owes the GUI nothing; the laser on's check of
//    its echo is answered 2.5 s into the silence, and the laser's warm-up, which waits for the
//    laser on to be over, holds the scan's first data packet until after that answer;
//  - a scan whose data flows (two packets acknowledged): the third is read and goes unanswered.
// In the first and the last the head has sent something the GUI owes an answer for; in the two
// between it owes nothing, and only the GUI's silence as such shows the hang.
enum class HangMoment {
    AtTheStartsAcknowledgement,
    DuringTheSettleTime,
    InTheScansFirstSeconds,
    WhileDataFlows,
};

TEST_F(LaserSafety, AGuiThatHangsAtAnyMomentGetsNoLaserOnAfter2500MsAndTheLaserOffWithin5s)
{
    ASSERT_NO_FATAL_FAILURE(StartHead("", ""));
    const struct {
        const char* name;
        HangMoment moment;
        Gate HeldOpticsBoard::*gate;  // the exchange the head is held at while the GUI hangs
        const char* read;             // the last text the GUI reads and answers before it hangs
        bool answerLate;              // the held answer comes 2.5 s into the silence, not at once
    } cases[] = {
        {"at the START's acknowledgement", HangMoment::AtTheStartsAcknowledgement, nullptr, nullptr, false},
        {"during the laser on's settle time, its texts read", HangMoment::DuringTheSettleTime,
         &HeldOpticsBoard::atSettleStart, "Eye Safe Optical Filter check Passed", false},
        {"in the scan's first seconds, its texts read, the laser's echo 2.5 s into the silence",
         HangMoment::InTheScansFirstSeconds, &HeldOpticsBoard::atLaserOnEcho, "Configured for WATER Processing",
         true},
        {"while data flows", HangMoment::WhileDataFlows, nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto caseStart = std::chrono::steady_clock::now();
        const std::string before = head_->Output();
        const int stops = Occurrences(before, "Scan operation Stopped");
        const int ons = EmissionFrames(1);
        const int acked = packetsAcked_.load();
        // Texts the GUI read without answering (as an earlier case's GUI hung), kept by the peer.
        const auto Unanswered = [&] { return peer_.Texts().size() - peer_.TextsAnswered(); };
        const size_t unanswered = Unanswered();
        ASSERT_NO_FATAL_FAILURE(StopAsAMark());
        // The texts of this case's START come after these.
        const size_t caseTexts = peer_.Texts().size();
        const auto ReadThisCase = [&](const std::string& fragment) {
            const std::vector<NXPeer::Text> texts = peer_.Texts();
            for (size_t i = caseTexts; i < texts.size(); ++i)
                if (texts[i].text.find(fragment) != std::string::npos)
                    return true;
            return false;
        };
        Gate* gate = c.gate ? &((*held_).*c.gate) : nullptr;
        packetHeld_.store(false);
        ackUpTo_.store(c.moment == HangMoment::WhileDataFlows ? acked + 2 : std::numeric_limits<int>::max());
        StartDataDrain();
        if (gate)
            gate->Close();
        ASSERT_TRUE(peer_.SendGuiConfig(SimScanStart(), 10s)) << head_->Output();
        if (gate) {
            ASSERT_TRUE(gate->WaitHeld(60s)) << head_->Output();
        }
        if (c.read) {
            // Read and answered: a text read as the GUI hangs would be one it owes an answer for.
            ASSERT_TRUE(WaitUntil([&] { return ReadThisCase(c.read) && Unanswered() == unanswered; }, 30s, 2ms))
                << head_->Output();
        }
        if (c.moment == HangMoment::WhileDataFlows) {
            // Two packets answered, the third read and not: the GUI hangs owing its answer, not in
            // a pause of the lines after an answer, when it owes nothing.
            ASSERT_TRUE(WaitUntil([&] { return packetHeld_.load(); }, 60s, 5ms)) << head_->Output();
        }
        StopDataDrain();
        peer_.Freeze();
        const auto lastLife = std::max(
            peer_.LastSent(), std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastAckAt_.load())));
        const double hungAfter = SecondsSince(lastLife);
        if (gate && c.answerLate) {
            // The board's answer is what comes late here (it may take up to 5 s): the head has
            // had nothing from the GUI for 2.5 s when its next step is due.
            std::this_thread::sleep_until(lastLife + std::chrono::milliseconds(2500));
        }
        if (gate)
            gate->Open();

        // The head stops the scan on the silence and the laser off reaches the board. Then the
        // GUI's process ends (its links close), so the stop need not wait out the data link's
        // time-out for a packet nobody reads, and runs to its end.
        ASSERT_TRUE(WaitUntil(
            [&] {
                return LaserOffAfter(lastLife, lastLife).seen && Holds(head_->Output().substr(before.size()), kSilentGui);
            },
            60s, 5ms))
            << head_->Output();
        const double silenceSeen = SecondsSince(caseStart);
        peer_.Close();
        ASSERT_TRUE(WaitUntil([&] { return Occurrences(head_->Output(), "Scan operation Stopped") > stops; }, 60s,
                              5ms))
            << head_->Output();
        const double stopped = SecondsSince(caseStart);
        const LaserOff off = LaserOffAfter(lastLife, lastLife);
        // The laser-on frames that reached the board after the GUI's last sign of life.
        double lastOn = -1.0;
        for (const devices::TranscriptEntry& e : device_->Transcript())
            if (e.direction == devices::TranscriptEntry::Direction::Received && e.time > lastLife &&
                e.bytes.size() >= 5 && static_cast<uint8_t>(e.bytes[0]) == 0xAA &&
                static_cast<uint8_t>(e.bytes[1]) == OpticsBoardUnit::kLaserEmission && e.bytes[3] == 1)
                lastOn = std::chrono::duration<double>(e.time - lastLife).count();
        EXPECT_LT(lastOn, kNoLaserOnAfterSeconds) << "laser-on frame " << lastOn << " s after the GUI's last sign of life";
        // A laser that went on for this START is off again within the bound; one that never went
        // on (the hang came before its laser on was asked for) has been off throughout.
        if (EmissionFrames(1) > ons) {
            ASSERT_TRUE(off.seen) << head_->Output();
            EXPECT_LE(off.seconds, kLaserOffWithinSeconds) << "laser-off frame after the GUI's last sign of life";
        }
        EXPECT_FALSE(board_->LaserSwitchedOn());
        // Stopped on the silence, while the links were up (the console's line on a lost link).
        const std::string out = head_->Output().substr(before.size());
        const auto silent = out.find(kSilentGui);
        EXPECT_NE(silent, std::string::npos) << out;
        EXPECT_FALSE(Holds(out.substr(0, silent), "Lost Communications with GUI ")) << out;
        std::printf("real clock, GUI hung %s (%s s after its last sign of life): last laser-on frame %s s, laser-off "
                    "frame %s s after it\n",
                    c.name, numtext::Fixed(hungAfter, 3).c_str(),
                    lastOn < 0.0 ? "none" : numtext::Fixed(lastOn, 3).c_str(), numtext::Fixed(off.seconds, 3).c_str());

        // The GUI comes back (it was restarted) for the next moment.
        ASSERT_TRUE(peer_.Connect("127.0.0.1", ports_, 60s)) << head_->Output();
        peer_.PollStatus();
        std::printf("  (stop seen %s s, stopped %s s, GUI back %s s after the case began)\n",
                    numtext::Fixed(silenceSeen, 1).c_str(), numtext::Fixed(stopped, 1).c_str(),
                    numtext::Fixed(SecondsSince(caseStart), 1).c_str());
    }
}

// A GUI that sends something unasked on one of its links (an acknowledgement too many on the
// data or the text link, a status request whose answer it never reads on the control link) and
// then hangs, at moments spread over its START and the scan's first seconds, on the real clock.
// What it sent early is read as it comes: it is a sign of life when it arrives, not for as long
// as it would stand unread. The bounds are those of a GUI that sent nothing extra: no laser-on
// frame 2.5 s after its last sign of life, the laser-off frame within 5 s of it.
enum class StrayLink { Data, Text, Control };
enum class StrayMoment { DuringTheEyeSafeCheck, AtTheSettleTime, InTheSettleTime, AtTheLaserOnFrame, IntoTheScan };

TEST_F(LaserSafety, AGuiThatSentBytesUnaskedAndHangsGetsNoLaserOnAfter2500MsAndTheLaserOffWithin5s)
{
    ASSERT_NO_FATAL_FAILURE(StartHead("", ""));
    const struct {
        const char* name;
        StrayLink link;
        StrayMoment moment;
    } cases[] = {
        {"an acknowledgement too many on the data link, hung during the eye-safe check", StrayLink::Data,
         StrayMoment::DuringTheEyeSafeCheck},
        {"an acknowledgement too many on the data link, hung as the settle time begins", StrayLink::Data,
         StrayMoment::AtTheSettleTime},
        {"an acknowledgement too many on the data link, hung 1 s into the settle time", StrayLink::Data,
         StrayMoment::InTheSettleTime},
        {"an acknowledgement too many on the data link, hung at the laser-on frame", StrayLink::Data,
         StrayMoment::AtTheLaserOnFrame},
        {"an acknowledgement too many on the data link, hung 1 s into the scan", StrayLink::Data,
         StrayMoment::IntoTheScan},
        {"an acknowledgement too many on the text link, hung during the eye-safe check", StrayLink::Text,
         StrayMoment::DuringTheEyeSafeCheck},
        {"an acknowledgement too many on the text link, hung 1 s into the settle time", StrayLink::Text,
         StrayMoment::InTheSettleTime},
        {"an acknowledgement too many on the text link, hung 1 s into the scan", StrayLink::Text,
         StrayMoment::IntoTheScan},
        {"a status request never read on the control link, hung as the settle time begins", StrayLink::Control,
         StrayMoment::AtTheSettleTime},
        {"a status request never read on the control link, hung 1 s into the scan", StrayLink::Control,
         StrayMoment::IntoTheScan},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case begins with the head idle and every text it had sent read and answered.
        ASSERT_NO_FATAL_FAILURE(StopAsAMark());
        const std::string before = head_->Output();
        const int stops = Occurrences(before, "Scan operation Stopped");
        const BoardMarks marks = Marks();
        const int ons = marks.laserOns;
        StartDataDrain();

        // Sent unasked, then the START.
        switch (c.link) {
        case StrayLink::Data: {
            const auto socket = peer_.DataSocket();
            ASSERT_TRUE(socket && SendLaserDataAck(*socket));
            break;
        }
        case StrayLink::Text: {
            NXTextACKPacket ack;
            ASSERT_TRUE(peer_.SendTextBytes(ack.Bytes()));
            break;
        }
        case StrayLink::Control: break;  // sent right before the hang
        }
        const auto strayAt = std::chrono::steady_clock::now();
        const auto startSent = std::chrono::steady_clock::now();
        ASSERT_TRUE(peer_.SendGuiConfig(SimScanStart(), 10s)) << head_->Output();
        switch (c.moment) {
        case StrayMoment::DuringTheEyeSafeCheck: ReachStartPoint(marks, StartPoint::EyeSafeCheck); break;
        case StrayMoment::AtTheSettleTime: ReachStartPoint(marks, StartPoint::SettleTime); break;
        case StrayMoment::InTheSettleTime: ReachStartPoint(marks, StartPoint::SettleTime, 1s); break;
        case StrayMoment::AtTheLaserOnFrame: ReachStartPoint(marks, StartPoint::LaserOnFrame); break;
        case StrayMoment::IntoTheScan: ReachStartPoint(marks, StartPoint::LaserOnFrame, 1s); break;
        }
        ASSERT_FALSE(HasFatalFailure());
        if (c.link == StrayLink::Control) {
            NXSensorStatusREQPacket request;
            ASSERT_TRUE(peer_.SendControlBytes(request.Bytes()));
        }
        StopDataDrain();
        peer_.Freeze();
        const auto lastLife =
            std::max({peer_.LastSent(), strayAt,
                      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastAckAt_.load()))});
        const double hungAfter = SecondsSince(startSent);

        // The head stops the scan on the silence (the console's own line, not a text's echo); a
        // START whose laser had not gone on yet ends without its laser-on frame. Then the GUI's
        // process ends.
        const auto consoleSays = [&](const std::string& fragment) {
            const std::string out = head_->Output().substr(before.size());
            const std::string echo = "sending: ";
            for (size_t at = out.find(fragment); at != std::string::npos; at = out.find(fragment, at + 1))
                if (at < echo.size() || out.compare(at - echo.size(), echo.size(), echo) != 0)
                    return true;
            return false;
        };
        ASSERT_TRUE(WaitUntil(
            [&] {
                return consoleSays("All links: " + kSilentGui) || consoleSays("Text link: " + kSilentGui) ||
                       consoleSays("Data link: " + kSilentGui) ||
                       consoleSays("Laser on refused: the GUI does not answer");
            },
            60s, 5ms))
            << head_->Output();
        // A laser that went on is off again within the bound; give it the bound's time to come.
        WaitUntil([&] { return EmissionFrames(1) == ons || LaserOffAfter(lastLife, lastLife).seen; }, 30s, 5ms);
        peer_.Close();
        ASSERT_TRUE(WaitUntil([&] { return Occurrences(head_->Output(), "Scan operation Stopped") > stops; }, 60s, 5ms))
            << head_->Output();
        double lastOn = -1.0;
        for (const devices::TranscriptEntry& e : device_->Transcript())
            if (e.direction == devices::TranscriptEntry::Direction::Received && e.time > lastLife &&
                e.bytes.size() >= 5 && static_cast<uint8_t>(e.bytes[0]) == 0xAA &&
                static_cast<uint8_t>(e.bytes[1]) == OpticsBoardUnit::kLaserEmission && e.bytes[3] == 1)
                lastOn = std::chrono::duration<double>(e.time - lastLife).count();
        EXPECT_LT(lastOn, kNoLaserOnAfterSeconds)
            << "laser-on frame " << lastOn << " s after the GUI's last sign of life";
        const LaserOff off = LaserOffAfter(lastLife, lastLife);
        if (EmissionFrames(1) > ons) {
            ASSERT_TRUE(off.seen) << head_->Output();
            EXPECT_LE(off.seconds, kLaserOffWithinSeconds) << "laser-off frame after the GUI's last sign of life";
        }
        EXPECT_FALSE(board_->LaserSwitchedOn());
        std::printf("real clock, GUI sent %s (hung %s s after its START): last laser-on frame %s s, laser-off frame "
                    "%s s after its last sign of life\n",
                    c.name, numtext::Fixed(hungAfter, 2).c_str(),
                    lastOn < 0.0 ? "none" : numtext::Fixed(lastOn, 3).c_str(),
                    off.seen ? numtext::Fixed(off.seconds, 3).c_str() : "none");

        ASSERT_TRUE(peer_.Connect("127.0.0.1", ports_, 60s)) << head_->Output();
        peer_.PollStatus();
    }
}

// A slow GUI that still lives: it asks for the status every half second, but answers every text
// and every laser-data packet 2.4 s after it came, with six threads busy beside it. Its scan is
// never stopped: no laser-off frame from the START until the GUI's own STOP, lines keep coming.
TEST_F(LaserSafety, ASlowGuiThatStillAsksForItsStatusIsNeverStopped)
{
    ASSERT_NO_FATAL_FAILURE(StartHead("", ""));
    std::atomic<bool> busy{true};
    std::vector<std::thread> spinners;
    for (int i = 0; i < 6; ++i)
        spinners.emplace_back([&] {
            volatile uint64_t n = 0;
            while (busy.load(std::memory_order_relaxed))
                n = n + 1;
        });
    struct Join {
        std::atomic<bool>& busy;
        std::vector<std::thread>& threads;
        ~Join()
        {
            busy = false;
            for (std::thread& t : threads)
                t.join();
        }
    } join{busy, spinners};

    constexpr auto kLate = 2400ms;
    peer_.SetTextAnswerDelay(kLate);
    StartDataDrain(kLate);
    const int offs = EmissionFrames(0);
    const int ons = EmissionFrames(1);
    const auto startSent = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer_.SendGuiConfig(SimScanStart(), 10s));
    ASSERT_TRUE(WaitUntil([&] { return EmissionFrames(1) > ons; }, 60s, 5ms)) << head_->Output();
    // Packets answered late, one after the other: the scan has run through its first seconds and
    // several late answers.
    constexpr int kPackets = 4;
    ASSERT_TRUE(WaitUntil([&] { return packetsAcked_.load() >= kPackets || EmissionFrames(0) > offs; }, 120s, 10ms))
        << head_->Output();
    const double ran = SecondsSince(startSent);
    EXPECT_EQ(EmissionFrames(0), offs) << "laser-off frame sent to a live GUI\n" << head_->Output();
    EXPECT_FALSE(Holds(head_->Output(), kSilentGui)) << head_->Output();
    EXPECT_TRUE(board_->LaserSwitchedOn());

    NXGuiConfig stop = SimScanStart();
    stop.start = 0;
    ASSERT_TRUE(peer_.SendGuiConfig(stop, 10s));
    ASSERT_TRUE(WaitUntil([&] { return EmissionFrames(0) > offs; }, 60s, 5ms)) << head_->Output();
    std::printf("real clock: GUI answering 2.4 s late with six busy threads scanned %s s, %d packets, until its "
                "STOP\n",
                numtext::Fixed(ran, 1).c_str(), packetsAcked_.load());
}

// A GUI that closes its links and opens them again at once (it restarted, or reconnects of its
// own accord), three times over: each time its new links are taken as they are, not reset and
// taken on a later attempt, and it is served (its first request answered, "Communications
// Established." on its new text link). The head counts one loss per close. The time from the
// reconnection to the first answer is printed.
TEST_F(LaserSafety, AGuiThatComesStraightBackIsServedOnItsFirstConnection)
{
    ASSERT_NO_FATAL_FAILURE(StartHead("", ""));
    constexpr int kRounds = 3;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        const int established = TextCount("Communications Established.");
        peer_.Close();
        const auto back = std::chrono::steady_clock::now();
        // Connect fails when a link it made is reset (its first request then goes unanswered).
        ASSERT_TRUE(peer_.Connect("127.0.0.1", ports_, 30s)) << "the GUI's new links were reset\n" << head_->Output();
        peer_.PollStatus();
        const double answered = SecondsSince(back);
        ASSERT_TRUE(WaitUntil([&] { return TextCount("Communications Established.") > established; }, 30s))
            << head_->Output();
        const double texts = SecondsSince(back);
        ASSERT_TRUE(Status()) << head_->Output();
        std::printf("real clock, round %d: GUI back at once, first request answered %s s after, its text link "
                    "served %s s after\n",
                    round, numtext::Fixed(answered, 3).c_str(), numtext::Fixed(texts, 3).c_str());
    }
    const std::string out = head_->Output();
    // The console's line ("Lost Communications with GUI 0,0"), not the text sent about it.
    int losses = 0;
    for (size_t at = out.find("Lost Communications with GUI "); at != std::string::npos;
         at = out.find("Lost Communications with GUI ", at + 1))
        ++losses;
    EXPECT_EQ(losses, kRounds) << out;
}

}  // namespace
