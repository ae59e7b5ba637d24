// The laser of NX_EC seen from its optics board: the test runs the board itself on a
// pseudo-terminal (KVD_COM3 points the head's OCB_COMM_PORT at it) and reads every frame the head
// sends it. A START is refused, with the laser left off, while an emergency fault stands and for
// a configuration the scan cannot be built from; a GUI that vanishes mid-scan turns the laser off.
#include "devices/serial/OpticsBoardUnit.h"
#include "devices/serial/SerialDeviceSimulator.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreePorts.h"
#include "tests/support/NXPeer.h"
#include "tests/support/TempDir.h"
#include "tests/twohead_controller/HeadFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

using namespace std::chrono_literals;

namespace {

using devices::OpticsBoardUnit;

// One NX_EC on the simulated head whose optics board lives in this process.
class LaserSafety : public ::testing::Test {
protected:
    void TearDown() override
    {
        peer_.Close();
        if (head_) {
            head_->Signal(SIGINT);
            const auto code = head_->WaitForExit(60s);
            EXPECT_TRUE(code.has_value()) << head_->Output();
        }
        if (device_)
            device_->Stop();
    }

    // Starts the board and the head with the simulator's file, with `replace` put in for the
    // line that starts like it; connects the GUI and waits for the head's start-up.
    void StartHead(const std::string& replace = "")
    {
        board_ = std::make_shared<OpticsBoardUnit>(OpticsBoardUnit::Variant::TwoHead);
        board_->SetLaserTiming(100ms, 100ms);
        device_ = std::make_unique<devices::SerialDeviceSimulator>(board_, "optics board");
        device_->SetTranscriptCapacity(200000);
        ASSERT_TRUE(device_->Start()) << device_->LastError();

        const uint16_t base = FreeLoopbackPorts(5);
        ASSERT_NE(base, 0);
        ports_ = {base, static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 2)};
        std::string file = SimHeadFileText(1, static_cast<uint16_t>(base + 3), static_cast<uint16_t>(base + 4));
        if (!replace.empty()) {
            const std::string key = replace.substr(0, replace.find(' '));
            const size_t at = file.find(key + " ");
            ASSERT_NE(at, std::string::npos);
            file.replace(at, file.find('\n', at) - at, replace);
        }
        WriteHeadFile(root_.Path(), file);

        head_ = std::make_unique<ChildProcess>(NX_EC_PATH);
        head_->DropEnvironment("KVD_");
        head_->SetEnvironment("KVD_ROOT", root_.Path().string());
        head_->SetEnvironment("KVD_TIME_SCALE", "10");
        head_->SetEnvironment("KVD_COM3", device_->SlavePath());
        head_->SetEnvironment("KVD_NX_RAW_POOL_MB", "20");
        head_->SetEnvironment("KVD_NX_RANGE_POOL_MB", "5");
        head_->SetEnvironment("KVD_NX_DATA_PORT", std::to_string(ports_.data));
        head_->SetEnvironment("KVD_NX_CONTROL_PORT", std::to_string(ports_.control));
        head_->SetEnvironment("KVD_NX_TEXT_PORT", std::to_string(ports_.text));
        ASSERT_TRUE(head_->Start());
        ASSERT_TRUE(peer_.Connect("127.0.0.1", ports_, 60s)) << head_->Output();
        ASSERT_TRUE(WaitUntil(
            [&] {
                return peer_.WaitForText("Initialization Complete", 0s) ||
                       peer_.WaitForText("FAILED TO INITIALIZE", 0s);
            },
            120s, 100ms))
            << head_->Output();
        ASSERT_TRUE(peer_.WaitForText("Farsweep Sensor Head 1 Initialization Complete", 0s)) << head_->Output();
    }

    // Laser emission frames (AA 03 04 arg sum) the head sent with the argument, in order.
    int EmissionFrames(uint8_t arg) const
    {
        int count = 0;
        for (const std::string& frame : device_->ReceivedCommands())
            if (frame.size() >= 5 && static_cast<uint8_t>(frame[0]) == 0xAA &&
                static_cast<uint8_t>(frame[1]) == OpticsBoardUnit::kLaserEmission &&
                static_cast<uint8_t>(frame[3]) == arg)
                ++count;
        return count;
    }

    std::optional<std::array<uint8_t, nxstatus::kBlockSize>> Status() { return peer_.RequestStatus(10s); }

    TempDir root_;
    NXPeer::Ports ports_;
    std::shared_ptr<OpticsBoardUnit> board_;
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

}  // namespace
