// Nothing lases on a configuration it cannot acquire: settings with no points, no waveforms or no
// samples are refused as they arrive, naming the limit, whether they come whole or block by
// block, and the laser-on and manual acquisition sent after them are refused too. First the
// limits themselves, then on the real EC-QX with its optics board on a pseudo-terminal of the
// test's own, so the laser's state is what the board was told.
#include "devices/serial/OpticsBoardUnit.h"
#include "devices/serial/SerialDeviceSimulator.h"
#include "protocol/CommandIds.h"
#include "protocol/DigitizerCFGPacket.h"
#include "protocol/ScannerCFGPacket.h"
#include "sensor_controller/scan/AutoMode.h"
#include "tests/sensor_controller/MainRoadFixture.h"
#include "tests/support/BoundedWait.h"

#include <functional>

namespace mainroad {
namespace {

FullCFG GoodSettings()
{
    SimScanSettings settings;
    settings.points = 60;
    settings.lines = 4;
    settings.samples = 400;
    settings.stream = false;
    return MakeSimScanConfig(settings);
}

struct LimitCase {
    const char* name;
    std::function<void(FullCFG&)> change;
    const char* limit;  // empty: acquirable
};

std::vector<LimitCase> LimitCases()
{
    return {
        {"as they are", [](FullCFG&) {}, ""},
        {"no points", [](FullCFG& c) { c.Scanner.PointsPerLine = 0; }, "0 points per line: a line needs at least 1 point"},
        {"no waveforms", [](FullCFG& c) { c.Digitizer.NumWaveforms = 0; },
         "400 samples x 0 waveforms: the digitizer reads 1 to 12000 waveforms of 1 or more samples, at most 100000000 bytes"},
        {"no samples", [](FullCFG& c) { c.Digitizer.NumSamples = 0; }, "0 samples x 60 waveforms"},
        {"no points and no waveforms",
         [](FullCFG& c) {
             c.Scanner.PointsPerLine = 0;
             c.Digitizer.NumWaveforms = 0;
         },
         "400 samples x 0 waveforms"},
        {"more waveforms than a read takes", [](FullCFG& c) { c.Digitizer.NumWaveforms = 12'001; },
         "400 samples x 12001 waveforms"},
        {"a frame of no points", [](FullCFG& c) { c.Scanner.ScanMode = SCAN_MODE_MOVING_RASTER; c.Scanner.PointsPerLine = 0; },
         "frame of 0 x 4 waveforms: a frame needs at least 1 point and 1 line"},
        {"a frame of no lines", [](FullCFG& c) { c.Scanner.ScanMode = SCAN_MODE_MOVING_RASTER; c.Scanner.Lines = 0; },
         "frame of 60 x 0 waveforms"},
        {"fewer waveforms than points", [](FullCFG& c) { c.Digitizer.NumWaveforms = 10; },
         "60 points per line need at least 60 waveforms per line (10 set)"},
    };
}

TEST(CannotAcquire, SettingsWithNothingToAcquireAreRefusedNamingTheLimit)
{
    for (const LimitCase& c : LimitCases()) {
        SCOPED_TRACE(c.name);
        FullCFG cfg = GoodSettings();
        c.change(cfg);
        const std::string limit = AutoMode::CheckAcquisition(cfg.Scanner, cfg.Digitizer);
        if (std::string(c.limit).empty())
            EXPECT_EQ(limit, "");
        else
            EXPECT_EQ(limit.rfind(c.limit, 0), 0u) << limit;
    }
}

class CannotAcquireOnTheSensor : public MainRoadOnOwnBoard {
protected:
    void SendWhole(const FullCFG& cfg)
    {
        FullCFGPacket packet;
        packet.SetCFG(cfg);
        ASSERT_TRUE(client->Send(packet));
    }

};

// As the topside's manual mode sends them: whole, or the digitizer and scanner blocks alone, each
// after settings that were accepted. The laser-on and the manual acquisition sent after them are
// refused with the limit, and the board never lases. Accepted settings then lase.
TEST_F(CannotAcquireOnTheSensor, NothingLasesOnSettingsItCannotAcquire)
{
    ASSERT_NO_FATAL_FAILURE(StartOnOwnBoard());
    const FullCFG good = GoodSettings();
    struct Sent {
        const char* name;
        std::function<void()> send;
        std::string limit;
    };
    const std::vector<Sent> cases = {
        {"no points, whole",
         [&] {
             FullCFG cfg = good;
             cfg.Scanner.PointsPerLine = 0;
             SendWhole(cfg);
         },
         "0 points per line: a line needs at least 1 point"},
        {"no waveforms, whole",
         [&] {
             FullCFG cfg = good;
             cfg.Digitizer.NumWaveforms = 0;
             SendWhole(cfg);
         },
         "400 samples x 0 waveforms"},
        {"no points and no waveforms, whole",
         [&] {
             FullCFG cfg = good;
             cfg.Scanner.PointsPerLine = 0;
             cfg.Digitizer.NumWaveforms = 0;
             SendWhole(cfg);
         },
         "400 samples x 0 waveforms"},
        {"no waveforms, the digitizer block alone",
         [&] {
             DigitizerCFG digitizer = good.Digitizer;
             digitizer.NumWaveforms = 0;
             DigitizerCFGPacket packet;
             packet.SetCFG(digitizer);
             ASSERT_TRUE(client->Send(packet));
         },
         "400 samples x 0 waveforms"},
        {"no points, the scanner block alone",
         [&] {
             ScannerCFG scanner = good.Scanner;
             scanner.PointsPerLine = 0;
             ScannerCFGPacket packet;
             packet.SetCFG(scanner);
             ASSERT_TRUE(client->Send(packet));
         },
         "0 points per line: a line needs at least 1 point"},
    };
    int refusals = 0;
    for (const Sent& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(SendWhole(good));
        ASSERT_NO_FATAL_FAILURE(c.send());
        ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::LaserOn)));
        ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::ContinuousOn)));
        ++refusals;
        ASSERT_TRUE(watch->Until(
            [&] {
                return watch->Count("Laser on refused: the scan configuration sent last was refused") >= refusals &&
                       watch->Count("Manual acquisition refused: the scan configuration sent last was refused") >=
                           refusals;
            },
            60s))
            << watch->Dump();
        EXPECT_TRUE(watch->Saw("Scan configuration refused: " + c.limit)) << watch->Dump();
        EXPECT_TRUE(watch->Saw("     " + c.limit)) << watch->Dump();
        EXPECT_FALSE(board->LaserSwitchedOn());
        watch->texts.clear();
        refusals = 0;
    }
    // A few status blocks more: the laser never came on and nothing acquires.
    const uint64_t seen = watch->statusCount;
    ASSERT_TRUE(watch->Until([&] {
        EXPECT_FALSE(board->LaserSwitchedOn());
        EXPECT_EQ(watch->status.LaserOn, 0);
        return watch->statusCount > seen + 3;
    }, 60s)) << watch->Dump();
    EXPECT_EQ(controller.Output().find("failed manual mode single sample"), std::string::npos) << controller.Output();

    // The same sensor lases on settings it can acquire.
    ASSERT_NO_FATAL_FAILURE(SendWhole(good));
    ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::LaserOn)));
    ASSERT_TRUE(watch->Until([&] { return board->LaserSwitchedOn(); }, 60s)) << watch->Dump() << controller.Output();
    EXPECT_FALSE(watch->Saw("refused")) << watch->Dump();
}

}  // namespace
}  // namespace mainroad
