// A GUI that closes its links while the laser is being switched on, in one process: the links
// (Comms) with the NX peer playing the GUI on loopback, the laser head on the simulated head, its
// optics electronics on a simulated optics board on a pseudo-terminal that the test can hold.
//
// The board holds its answer to the last exchange before the laser-on frame (the status poll
// after the laser on's settle time, its T0 current set), so the close comes at a known point
// after the laser on was asked for and before its frame. The supervisor is given no laser head:
// whatever stops the scan is the links' own reaction to the close.
#include "devices/serial/OpticsBoardUnit.h"
#include "devices/serial/SerialDeviceSimulator.h"
#include "platform/Clock.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/FreePorts.h"
#include "tests/support/NXPeer.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "tests/twohead_controller/HeldOpticsBoard.h"
#include "twohead_controller/Comms.h"
#include "twohead_controller/HeadDevices.h"
#include "twohead_controller/HeadStatus.h"
#include "twohead_controller/LaserHead.h"
#include "twohead_controller/MessageRing.h"
#include "twohead_controller/SimulatedTwoHead.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

using namespace std::chrono_literals;

namespace {

using devices::OpticsBoardUnit;

constexpr const char* kBoardPort = "COM42:";

HeadParameters LinkLossParams()
{
    HeadParameters p = DefaultHeadParameters();
    std::snprintf(p.ocbCommPort, sizeof p.ocbCommPort, "%s", kBoardPort);
    p.processForAir = 0;
    p.laserStartTimeSec = 3.0f;
    p.digRefPosT0Cnts = 75;
    p.digitizerVoltageRangeV = 1.0f;
    p.azAoDegToVolt = 2.2f;
    const double identity[5] = {1, 0, 0, 0, 0};
    std::copy(identity, identity + 5, p.scannerNegPolynom);
    std::copy(identity, identity + 5, p.scannerPosPolynom);
    return p;
}

class LinkLossDuringLaserOn : public ::testing::Test {
protected:
    void SetUp() override
    {
        board_->SetLaserTiming(100ms, 100ms);
        device_ = std::make_unique<devices::SerialDeviceSimulator>(held_, "optics board");
        ASSERT_TRUE(device_->Start()) << device_->LastError();
        ASSERT_TRUE(device_->ExportAsComPort(kBoardPort));

        const uint16_t base = FreeLoopbackPorts(3);
        ASSERT_NE(base, 0);
        ports_ = {base, static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 2)};
        status_.Write(nxstatus::kRefractiveIndex, 1.34f);
        settings_.poolBudget = {6 * records::RawRecordSize(500, 527), 6 * records::RangeRecordSize(500, 1)};
        comms_ = std::make_unique<Comms>(ring_, status_, ports_, LinkSettings{});
        ASSERT_TRUE(comms_->Start(params_));

        hardware_ = std::make_unique<SimulatedTwoHead>(1, settings_, kBoardPort);
        scanner_ = std::make_unique<ScannerIO>(hardware_->Daq(), &log_, status_);
        optics_ = std::make_unique<OpticsElectronics>(&log_, status_);
        mirror_ = std::make_unique<ScannerMirror>(*scanner_);
        laser_ = std::make_unique<OpticsLaser>(*optics_);
        HeadDevices devices;
        devices.scope = &hardware_->Scope();
        devices.mirror = mirror_.get();
        devices.laser = laser_.get();
        devices.poolBudget = settings_.poolBudget;
        head_ = std::make_unique<LaserHead>(&log_, status_, comms_->GetDataLink(), params_, 1);
        head_->SetDevices(devices);
        ASSERT_TRUE(head_->Init()) << Dump();
        // Only the links know the head: the supervisor's once-a-second look cannot stop the scan.
        comms_->GetControlLink()->SetLaserHead(head_.get());
        ASSERT_TRUE(peer_.Connect("127.0.0.1", {ports_.data, ports_.control, ports_.text}, 20s));
        peer_.PollStatus();  // a live GUI, as Ysolde is: only the close stops the scan
        ASSERT_TRUE(WaitUntil([&] { return comms_->IsConnected(); }, 20s));
    }
    void TearDown() override
    {
        held_->beforeLaserOn.Open();
        peer_.Close();
        comms_.reset();
        head_.reset();
        laser_.reset();
        mirror_.reset();
        optics_.reset();
        scanner_.reset();
        hardware_.reset();
        device_->Stop();
        ::unsetenv(devices::SerialDeviceSimulator::ComPortVariable(kBoardPort).c_str());
    }

    bool Start()
    {
        GuiConfig config;
        config.bytes[1] = 1;
        config.bytes[GuiConfig::kGain] = 5;
        config.Set(GuiConfig::kSamples, 527u);
        config.Set(GuiConfig::kLinesOfSight, 500u);
        config.Set(GuiConfig::kPoints, 1u);
        config.Set(GuiConfig::kScanWidth, 7.0f);
        config.Set(GuiConfig::kMinRange, 1.5f);
        config.Set(GuiConfig::kMaxRange, 10.0f);
        return head_->Start(config.bytes);
    }
    // Emission frames with the argument (1 on, 0 off) the board received so far.
    int EmissionFrames(uint8_t arg) const
    {
        int count = 0;
        for (const std::string& f : device_->ReceivedCommands())
            count += f.size() >= 5 && static_cast<uint8_t>(f[1]) == OpticsBoardUnit::kLaserEmission &&
                     static_cast<uint8_t>(f[3]) == arg;
        return count;
    }
    std::string Dump() const
    {
        std::ostringstream out;
        for (const auto& e : log_.Entries())
            out << e.level << ": " << e.text << "\n";
        return out.str();
    }

    platform::ScaledClock clock_{20.0};
    platform::ScopedTestClock scoped_{clock_};
    ScopedKvdRoot root_;
    RecordingSink log_;
    MessageRing ring_;
    HeadStatus status_;
    HeadParameters params_ = LinkLossParams();
    SimHeadSettings settings_;
    LinkPorts ports_;
    std::shared_ptr<OpticsBoardUnit> board_ = std::make_shared<OpticsBoardUnit>(OpticsBoardUnit::Variant::TwoHead);
    std::shared_ptr<HeldOpticsBoard> held_ = std::make_shared<HeldOpticsBoard>(board_);
    std::unique_ptr<devices::SerialDeviceSimulator> device_;
    std::unique_ptr<Comms> comms_;
    std::unique_ptr<SimulatedTwoHead> hardware_;
    std::unique_ptr<ScannerIO> scanner_;
    std::unique_ptr<OpticsElectronics> optics_;
    std::unique_ptr<ScannerMirror> mirror_;
    std::unique_ptr<OpticsLaser> laser_;
    std::unique_ptr<LaserHead> head_;
    NXPeer peer_;
};

TEST_F(LinkLossDuringLaserOn, LinksClosedBeforeTheLaserOnFrameKeepItFromTheBoardAndTheLaserOffFollows)
{
    const int offs = EmissionFrames(0);
    held_->beforeLaserOn.Close();
    ASSERT_TRUE(Start());
    // The laser on has been asked for and is carried out up to its last look before the frame.
    ASSERT_TRUE(held_->beforeLaserOn.WaitHeld(60s)) << Dump();
    ASSERT_EQ(EmissionFrames(1), 0);

    peer_.Close();
    // The head has seen the close once a link counts as down.
    ControlLink& links = *comms_->GetControlLink();
    LinkEnd& data = comms_->GetDataLink()->Data();
    ASSERT_TRUE(WaitUntil([&] { return !links.Control().Connected() || !links.Text().Connected() || !data.Connected(); },
                          30s));
    held_->beforeLaserOn.Open();

    // Either the laser-on frame comes, or the stop has run and its laser off reached the board.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return EmissionFrames(1) > 0 || (EmissionFrames(0) > offs && head_->ScansStopped() > 0);
        },
        60s))
        << Dump();
    EXPECT_EQ(EmissionFrames(1), 0) << "laser-on frame written after the GUI closed its links\n" << Dump();
    EXPECT_GT(EmissionFrames(0), offs);
    EXPECT_FALSE(board_->LaserSwitchedOn());
    EXPECT_FALSE(head_->IsScanning());
}

}  // namespace
