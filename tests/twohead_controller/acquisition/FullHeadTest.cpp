// The whole head in one process on the simulated hardware: the real scanner I/O on the simulated
// DAQ, the real optics electronics on the simulated board (a pseudo-terminal), the simulated
// digitizer triggered by the board's laser. The tests check what the simulators saw.
#include "twohead_controller/SimulatedTwoHead.h"

#include "devices/serial/OpticsBoardUnit.h"
#include "devices/serial/SerialDeviceSimulator.h"
#include "platform/Clock.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "twohead_controller/Acquisition.h"
#include "twohead_controller/HeadDevices.h"
#include "twohead_controller/HeadStatus.h"
#include "twohead_controller/LaserDataLink.h"
#include "twohead_controller/LaserHead.h"
#include "twohead_controller/LinkSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>

using namespace std::chrono_literals;

namespace {

// The port name must be the one the fixture gives to SimulatedTwoHead and ComPortVariable, or the
// optics would look for the board on another port. snprintf gets the size of each field, so a text
// that is too long is cut and still ends in a null.
HeadParameters FullHeadParams()
{
    HeadParameters p = DefaultHeadParameters();
    std::snprintf(p.ocbCommPort, sizeof p.ocbCommPort, "%s", "COM41:");
    std::snprintf(p.ocbCommCfg, sizeof p.ocbCommCfg, "%s", "57600,N,8,1,1000");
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

// Builds the head from the hardware upwards: simulators first, then the scanner and optics
// electronics on them, then the mirror and laser adapters, and last the head that is given those
// adapters. A test still has to call Init before Start.
class FullHead : public ::testing::Test {
protected:
    FullHead()
    {
        // A board of an earlier test must not count as an outside device on this port.
        ::unsetenv(devices::SerialDeviceSimulator::ComPortVariable("COM41:").c_str());
        status_.Write(nxstatus::kRefractiveIndex, 1.34f);
        // Room for six records of each kind at the size Start asks for, 500 lines of sight by 527
        // samples with one return: 6 x 537,035 = 3,222,210 bytes for the raw ones. Larger values
        // in Start would leave fewer records.
        settings_.poolBudget = {6 * records::RawRecordSize(500, 527), 6 * records::RangeRecordSize(500, 1)};
        hardware_ = std::make_unique<SimulatedTwoHead>(1, settings_, "COM41:");
        scanner_ = std::make_unique<ScannerIO>(hardware_->Daq(), &log_, status_);
        optics_ = std::make_unique<OpticsElectronics>(&log_, status_);
        mirror_ = std::make_unique<ScannerMirror>(*scanner_);
        laser_ = std::make_unique<OpticsLaser>(*optics_);
        HeadDevices devices;
        // Plain pointers: the fixture keeps ownership, so the scope, mirror and laser have to stay
        // alive as long as the head uses them.
        devices.scope = &hardware_->Scope();
        devices.mirror = mirror_.get();
        devices.laser = laser_.get();
        devices.poolBudget = settings_.poolBudget;
        head_ = std::make_unique<LaserHead>(&log_, status_, &link_, FullHeadParams(), 1);
        head_->SetDevices(devices);
    }
    ~FullHead() override
    {
        // The head goes first because it was given pointers to the other objects; the optics
        // follow while the simulated board they talk to still exists.
        head_.reset();
        optics_.reset();
        hardware_.reset();
        ::unsetenv(devices::SerialDeviceSimulator::ComPortVariable("COM41:").c_str());
    }

    // The whole log as text for a failed assertion. The message after << is built only when the
    // assertion fails, so a passing test doesn't pay for it.
    std::string Dump() const
    {
        std::ostringstream out;
        for (const auto& e : log_.Entries())
            out << e.level << ": " << e.text << "\n";
        return out.str();
    }
    // Gain 5 is what the first test later looks for at the board, on solenoid 2. The sizes must
    // agree with the pool budget set in the constructor.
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
    // Dereferences without a check, so the board must have been created; the first test asserts
    // that and prints BoardError if it was not.
    devices::OpticsBoardUnit& Board() { return *hardware_->OpticsBoard(); }

    platform::ScaledClock clock_{20.0};
    platform::ScopedTestClock scoped_{clock_};
    ScopedKvdRoot root_;
    RecordingSink log_;
    HeadStatus status_;
    SimHeadSettings settings_;
    LaserDataLink link_{&log_, 2001, LinkSettings{}};
    std::unique_ptr<SimulatedTwoHead> hardware_;
    std::unique_ptr<ScannerIO> scanner_;
    std::unique_ptr<OpticsElectronics> optics_;
    std::unique_ptr<ScannerMirror> mirror_;
    std::unique_ptr<OpticsLaser> laser_;
    std::unique_ptr<LaserHead> head_;
};

TEST_F(FullHead, AScanSwitchesTheBoardsLaserAndFillsRecordsFromItsPulses)
{
    ASSERT_NE(hardware_->OpticsBoard(), nullptr) << hardware_->BoardError();
    ASSERT_TRUE(head_->Init()) << Dump();
    EXPECT_FALSE(Board().LaserSwitchedOn());
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitUntil([&] { return head_->GetAcquisition()->LinesAcquired() >= 2; }, 60s)) << Dump();
    EXPECT_TRUE(Board().LaserSwitchedOn());
    // The gain goes through the board's queue and thread.
    EXPECT_TRUE(WaitUntil([&] { return optics_->GainCode() == 5; }, 30s)) << Dump();
    EXPECT_EQ(Board().Solenoid2(), 1) << "gains 5 to 8 on solenoid 2";
    // Two lines of 500 lines of sight need at least 2 x 500 = 1000 clock edges. Edges of a third
    // line may already be counted, hence the lower bound.
    EXPECT_GE(hardware_->Daq().ClockEdges(), 1000u);
    EXPECT_GE(hardware_->Scope().State().linesTaken, 2u);

    head_->RequestStop();
    ASSERT_TRUE(WaitUntil([&] { return head_->ScansStopped() == 1; }, 60s)) << Dump();
    // Waited for and not read at once, because these requests pass through the board's queue.
    // Besides switching the laser off, the stop takes the gain from 5 back to 1.
    ASSERT_TRUE(WaitUntil([&] { return !Board().LaserSwitchedOn() && optics_->GainCode() == 1; }, 30s)) << Dump();
    EXPECT_EQ(hardware_->Scope().State().aborts, 1);
}

TEST_F(FullHead, AFilterThatNeverMovesStopsTheScanWithTheLaserOff)
{
    ASSERT_TRUE(head_->Init()) << Dump();
    // Set after Init, so the head comes up normally and the fault is met by the scan itself.
    Board().SetFilterStuck(true);
    ASSERT_TRUE(Start());
    // No stop is requested here: the scan has to end by itself, before the digitizer is ever
    // initiated.
    ASSERT_TRUE(WaitUntil([&] { return head_->ScansStopped() == 1; }, 60s)) << Dump();
    EXPECT_TRUE(log_.Contains("Safety check failed or filters out of position, stopping the scan"));
    EXPECT_FALSE(Board().LaserSwitchedOn());
    EXPECT_EQ(hardware_->Scope().State().initiations, 0);
    EXPECT_EQ(head_->GetAcquisition()->LinesAcquired(), 0u);
}

TEST_F(FullHead, NoLaserPulsesGiveTheNoTriggerError)
{
    ASSERT_TRUE(head_->Init()) << Dump();
    Board().SetLaserPowered(false);  // switched on, but its supply is off: no pulses
    ASSERT_TRUE(Start());
    // Waits for the acquisition's message; the digitizer's more exact one must be in the log by
    // then, as it is checked without a wait.
    ASSERT_TRUE(WaitUntil([&] { return log_.Contains("Error Acquiring data"); }, 60s)) << Dump();
    EXPECT_TRUE(log_.Contains("Error, Check External RF cable - no trigger."));
    EXPECT_EQ(hardware_->Scope().State().recordsFetched, 0);
    EXPECT_EQ(head_->GetAcquisition()->LinesAcquired(), 0u);
    head_->RequestStop();
    ASSERT_TRUE(WaitUntil([&] { return head_->ScansStopped() == 1; }, 60s)) << Dump();
}

}  // namespace
