#include "sensor_gui/ManualModeLogic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "platform/PathMap.h"
#include "sensor_controller/scan/AutoMode.h"
#include "sensor_controller/scan/Electronics.h"
#include "sensor_gui/GuiProcessing.h"
#include "sensor_gui/ScanForm.h"
#include "sensor_gui/StatusStore.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;

struct RecordedRequests final : ManualModeRequests {
    std::vector<std::string> sent;
    std::vector<FullCFG> records;
    void RequestFullCFG(const FullCFG& r) override
    {
        sent.push_back("cfg");
        records.push_back(r);
    }
    void RequestManualMode(bool on) override { sent.push_back(on ? "3" : "4"); }
    void RequestContinuousAcq(bool on) override { sent.push_back(on ? "5" : "6"); }
    void RequestLaser(bool on) override { sent.push_back(on ? "7" : "8"); }
    void RequestSensorFlag(bool flag) override { sent.push_back(std::string("13:") + (flag ? "1" : "0")); }
    void RequestManualAzimuth(float d) override { sent.push_back("9:" + Text(d)); }
    void RequestManualElevation(float d) override { sent.push_back("10:" + Text(d)); }
    void RequestTriggerTest() override { sent.push_back("22"); }
    void RequestAzElTest() override { sent.push_back("23"); }
    void AlarmBeep() override { sent.push_back("beep"); }
    void SaveFailed(const std::string& text) override { saveFailures.push_back(text); }
    std::vector<std::string> saveFailures;
    static std::string Text(float d)
    {
        char t[32];
        std::snprintf(t, sizeof t, "%.2f", double(d));
        return t;
    }
};

std::string ReadFileText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteText(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// An acquisition with n raw samples i - 100 and processed values i / 4.
ManModeAcqPacket Acquisition(uint16_t n, float stdDev = 0.0005f, uint8_t saturated = 0)
{
    ManModeAcqPacket p;
    p.SetSampleCount(n);
    if (n == 0)
        return p;
    std::vector<int16_t> raw(std::min<uint16_t>(n, ManModeAcqPacket::kMaxSamples));
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<int16_t>(int(i) - 100);
    p.SetRawSamples(raw);
    std::vector<float> processed(4 * raw.size());
    for (size_t i = 0; i < processed.size(); ++i)
        processed[i] = float(i) / 4.0f;
    p.SetCorrelation(processed);
    ProcessingCFG proc;
    proc.InterpolationFactor = 4.0;
    p.SetProcessingCFG(proc);
    p.SetRange(4.5f);
    p.SetRangeStdDev(stdDev);
    p.SetSNR(123.4f);
    p.SetAmplitude(812.25f);
    p.SetPeakPosition(240.5f);
    p.SetSaturated(saturated);
    return p;
}

class ManualModeLogicTest : public ::testing::Test {
protected:
    ScopedKvdRoot root;
    StatusStore store;
    RecordedRequests requests;
    RecordingSink log;
    std::filesystem::path cfgFolder = root.Path() / "elsewhere" / "cfg";

    std::unique_ptr<ManualModeLogic> Make(bool factory)
    {
        // The program's configuration folder, as an installation has it.
        std::filesystem::create_directories(platform::MapPath("C:\\KVD\\CFG"));
        return std::make_unique<ManualModeLogic>(store, requests, &log, factory, cfgFolder);
    }
    void WriteScanFile(double temperature)
    {
        CFGParams_Scan scan(&log);
        scan.SetDefaults();
        FullCFG cfg = ScanForm::DefaultRecord();
        cfg.Processing.CtdTemperature = temperature;
        cfg.Processing.CtdSalinity = 35.0;
        cfg.Processing.CtdPressure = 100.0;
        std::filesystem::create_directories(cfgFolder);
        ASSERT_TRUE(scan.WriteFile(cfgFolder / "default.cfg", cfg));
    }
};

TEST_F(ManualModeLogicTest, OpeningReadsTheScanFileFromTheConfiguredFolderAndSendsInOrder)
{
    WriteScanFile(4.0);
    struct Case { bool factory; double expectedIndex; const char* logged; };
    const double sea = GuiProcessing::ComputeSeawaterIndex(4.0, 35.0, 100.0);
    char seaText[32];
    std::snprintf(seaText, sizeof seaText, "index: %.3f", sea);
    const Case cases[] = {{true, 1.0, "index: 1.000"}, {false, sea, seaText}};
    for (const Case& c : cases) {
        requests.sent.clear();
        requests.records.clear();
        log.Clear();
        auto logic = Make(c.factory);
        logic->Open();
        EXPECT_EQ(requests.sent, (std::vector<std::string>{"9:0.00", "10:0.00", "cfg", "3"})) << c.factory;
        ASSERT_EQ(requests.records.size(), 1u);
        EXPECT_DOUBLE_EQ(requests.records[0].Processing.RefractiveIndex, c.expectedIndex);
        EXPECT_DOUBLE_EQ(requests.records[0].Processing.CtdTemperature, 4.0) << "the record came from CFG_PATH";
        EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
        EXPECT_TRUE(logic->ManualModeOn());
    }
}

TEST_F(ManualModeLogicTest, FactorySettingsFillTheControlsAndAnUnknownRangeFallsBackToTwoVolts)
{
    WriteScanFile(10.0);
    WriteText(platform::MapPath("C:\\KVD\\CFG\\FactoryMode.CFG"),
              "GAIN = 6\nNUM_SAMPLES = 716\nNUM_SEGMENTS = 50\nRANGE_V = 0.3\nOFFSET_V = 0.25\n"
              "TRIGGER_RANGE_V = 0.5\nTRIGGER_LEVEL_MV = 650\nPROCESS_START_M = 2.5\nPROCESS_END_M = 12\n"
              "DO_STDDEV = \"true\"\nAZ_INC_DEG = 0.5\nEL_INC_DEG = 0.25\n");
    auto logic = Make(true);
    logic->Open();
    const ManualModeControls& c = logic->Controls();
    EXPECT_EQ(c.chRange, 7) << "0.3 V matches no entry: 2.0 v";
    EXPECT_EQ(c.trRange, 5);
    EXPECT_EQ(c.gain, 5);
    EXPECT_DOUBLE_EQ(c.samples, 716);
    EXPECT_DOUBLE_EQ(c.segments, 50);
    EXPECT_DOUBLE_EQ(c.trLevel, 650);
    EXPECT_DOUBLE_EQ(c.azIncrement, 0.5);
    EXPECT_DOUBLE_EQ(c.elIncrement, 0.25);
    EXPECT_TRUE(c.stdDev100);

    // The next Acquire writes the shown 2.0 V into the record and into the file.
    requests.sent.clear();
    logic->Controls().acquire = true;
    logic->AcquireClick();
    EXPECT_EQ(requests.sent, (std::vector<std::string>{"cfg", "5", "13:1"}));
    const FullCFG& r = requests.records.back();
    EXPECT_FLOAT_EQ(r.Digitizer.Ch1FullScale, 2.0f);
    EXPECT_FLOAT_EQ(r.Digitizer.ExtFullScale, 0.5f);
    EXPECT_EQ(r.Digitizer.NumSamples, 716);
    EXPECT_EQ(r.Digitizer.GainCode, 6);
    EXPECT_DOUBLE_EQ(r.Processing.ProcessingStart, 2.5);
    const std::string file = ReadFileText(platform::MapPath("C:\\KVD\\CFG\\FactoryMode.CFG"));
    EXPECT_NE(file.find("RANGE_V = 2"), std::string::npos) << file;
}

// The Factory Mode file is written at every click. One that cannot be replaced (a folder stands
// under its name here, as a full disk would refuse it) is told to the operator, naming it, once
// while it keeps failing, and again after a save in between went through; what the click sends
// goes all the same, the dialog's close with its laser off among it.
TEST_F(ManualModeLogicTest, AFactoryFileThatCannotBeSavedIsToldOnceAndTheClickStillSends)
{
    auto logic = Make(true);
    logic->Open();
    const std::filesystem::path file = platform::MapPath("C:\\KVD\\CFG\\FactoryMode.CFG");
    std::filesystem::remove(file);
    std::filesystem::create_directories(file);
    requests.sent.clear();
    logic->Controls().acquire = true;
    logic->AcquireClick();
    logic->Controls().acquire = false;
    logic->AcquireClick();
    ASSERT_EQ(requests.saveFailures.size(), 1u);
    EXPECT_EQ(requests.saveFailures[0].rfind("Unable to write CFG file: " + file.string(), 0), 0u) << requests.saveFailures[0];
    EXPECT_EQ(requests.sent, (std::vector<std::string>{"cfg", "5", "13:0", "cfg", "6", "13:0"}));

    std::filesystem::remove(file);
    logic->AcquireClick();
    EXPECT_EQ(requests.saveFailures.size(), 1u) << "a save that went through";
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    std::filesystem::remove(file);
    std::filesystem::create_directories(file);
    requests.sent.clear();
    logic->Close();
    EXPECT_EQ(requests.saveFailures.size(), 2u) << "failing again after a save went through";
    EXPECT_EQ(requests.sent, (std::vector<std::string>{"8", "6", "4"}));
}

TEST_F(ManualModeLogicTest, PositionsUseTheDialogsAzimuthSignAndCloseSendsOffInOrder)
{
    auto logic = Make(true);
    logic->Open();
    requests.sent.clear();
    logic->Controls().azPosition = 2.0;
    logic->Controls().azIncrement = 0.5;
    logic->AzimuthLeft();
    EXPECT_DOUBLE_EQ(logic->Controls().azPosition, 1.5);
    logic->Controls().elIncrement = 1.0;
    logic->ElevationUp();
    EXPECT_EQ(requests.sent, (std::vector<std::string>{"9:-1.50", "10:1.00"}));

    StatusBlock s;
    s.ScannerAz = -1.5f;
    s.ScannerEl = 1.0f;
    store.SetStatus(s);
    logic->UpdateReadbacks();
    EXPECT_DOUBLE_EQ(logic->View().azReadback, 1.5);

    requests.sent.clear();
    logic->Close();
    EXPECT_EQ(requests.sent, (std::vector<std::string>{"8", "6", "4"}));
    EXPECT_TRUE(std::filesystem::exists(platform::MapPath("C:\\KVD\\CFG\\FactoryMode.CFG")))
        << "the settings are written before the commands go";

    // Opening again sends exactly what was last sent and shows it in the dialog's sign.
    requests.sent.clear();
    logic->Open();
    EXPECT_EQ(requests.sent[0], "9:-1.50");
    EXPECT_EQ(requests.sent[1], "10:1.00");
    EXPECT_DOUBLE_EQ(logic->Controls().azPosition, 1.5);
}

TEST_F(ManualModeLogicTest, TestTriggerLeavesLaserAndAcquisitionOnInOrder)
{
    auto logic = Make(true);
    logic->Open();
    requests.sent.clear();
    logic->TestTrigger();
    EXPECT_EQ(requests.sent, (std::vector<std::string>{"cfg", "beep", "7", "cfg", "5", "13:0", "22"}));
    EXPECT_TRUE(logic->Controls().laser);
    EXPECT_TRUE(logic->Controls().acquire);
}

// Every record the dialog sends is one the sensor takes, whatever Number Segments says: the
// scan file's line of 200 points stays behind, the line follows Number Segments. The sensor's
// own check of a configuration is the judge; the gain sent is the one the dialog shows.
TEST_F(ManualModeLogicTest, EveryRecordSentIsOneTheSensorAccepts)
{
    struct ScanFile {
        const char* name;
        uint16_t points, waveforms;
    };
    // The main window's file, and one edited by hand with fewer waveforms than points.
    for (const ScanFile& file : {ScanFile{"scan_form", 200, 200}, ScanFile{"edited", 200, 100}}) {
        SCOPED_TRACE(file.name);
        std::filesystem::remove(platform::MapPath("C:\\KVD\\CFG\\FactoryMode.CFG"));
        FullCFG cfg = ScanForm::DefaultRecord();
        cfg.Scanner.PointsPerLine = file.points;
        cfg.Digitizer.NumWaveforms = file.waveforms;
        cfg.Digitizer.GainCode = 12;
        std::filesystem::create_directories(cfgFolder);
        ASSERT_TRUE(CFGParams_Scan(&log).WriteFile(cfgFolder / "default.cfg", cfg));
        requests.records.clear();
        auto logic = Make(true);
        logic->Open();
        EXPECT_EQ(logic->Controls().segments, 100.0) << "FactoryMode.CFG's default";
        EXPECT_EQ(logic->Controls().gain, 0) << "\"1 (eye safe)\"";
        for (const double segments : {100.0, 1.0, 199.0, 250.0, 2000.0}) {
            logic->Controls().segments = segments;
            logic->Controls().gain = static_cast<int>(segments) % 12;
            logic->Controls().laser = true;
            logic->LaserClick();
            logic->Controls().acquire = true;
            logic->AcquireClick();
            logic->Controls().laser = false;
            logic->LaserClick();
            ASSERT_FALSE(requests.records.empty());
            const FullCFG& sent = requests.records.back();
            EXPECT_EQ(sent.Digitizer.NumWaveforms, static_cast<uint16_t>(segments));
            EXPECT_EQ(sent.Digitizer.GainCode, static_cast<int>(segments) % 12 + 1);
        }
        ASSERT_EQ(requests.records.size(), 11u);  // the opening's and two per round
        for (const FullCFG& sent : requests.records)
            EXPECT_EQ(AutoMode::CheckAcquisition(sent.Scanner, sent.Digitizer), "")
                << sent.Scanner.PointsPerLine << " points, " << sent.Digitizer.NumWaveforms << " waveforms";
    }
}

// The sensor's refusals, shown in the dialog while it is open, in the words of its own controls
// (it has no "points per line" and no "waveforms"); a refusal and its reason come as two texts.
// Texts that refuse nothing are not shown; the next click that sends settings clears the line.
TEST_F(ManualModeLogicTest, RefusalsAreShownInTheDialogsOwnWords)
{
    struct Case {
        std::vector<std::string> said;
        std::string shown;
    };
    const std::string limit = "200 points per line need at least 200 waveforms per line (100 set): each point is read "
                              "on one laser shot";
    const Case cases[] = {
        {{("Scan configuration refused: " + limit).substr(0, 123)},
         "The sensor refused these settings: Number Segments 100 is below the 200 it needs. Nothing is switched on "
         "until settings are accepted."},
        {{"Laser on refused: the scan configuration sent last was refused", "     " + limit},
         "The sensor refused Laser ON: Number Segments 100 is below the 200 it needs."},
        {{"Manual acquisition refused: the scan configuration sent last was refused", "     " + limit},
         "The sensor refused Acquire ON: Number Segments 100 is below the 200 it needs."},
        {{"Trigger test refused: the scan configuration sent last was refused", "     " + limit},
         "The sensor refused Test Trigger: Number Segments 100 is below the 200 it needs."},
        {{"     ERROR: Digitizer CFG refused, samples: 358, waveforms: 0 (at most 12000 waveforms and 100000000 "
          "bytes a line)"},
         "The sensor refused these settings: its digitizer cannot read Samples per Pulse 358 x Number Segments 0."},
        {{"     ERROR: Digitizer read refused, samples: 2048, segments: 2000 (at most 12000 segments and 100000000 "
          "bytes)"},
         "The sensor refused these settings: its digitizer cannot read Samples per Pulse 2048 x Number Segments 2000."},
        {{"Manual Mode: continuous acquisition refused while an automatic scan runs"},
         "The sensor refused Acquire ON: an automatic scan is running."},
        {{"Laser on refused: this topside has not armed its keep-alive (command 19)",
          "     for an older topside start EC-QX with KVD_TOPSIDE_WITHOUT_KEEPALIVE=1"},
         "The sensor refused Laser ON: this topside has not armed its keep-alive (command 19)"},
        {{"Scan configuration refused:"},
         "The sensor refused these settings. Nothing is switched on until settings are accepted."},
        {{"Ethernet: refused data link from 10.0.0.9 (the status link is held by 127.0.0.1)"}, ""},
        {{"Stable Platform AzEl Scan Complete", "     200 points"}, ""},
    };
    auto logic = Make(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said.front());
        for (const std::string& text : c.said)
            logic->SensorSaid(text);
        EXPECT_EQ(logic->View().refusal, "") << "shown while the dialog is closed";
        logic->Open();
        EXPECT_EQ(logic->View().refusal, "");
        for (const std::string& text : c.said)
            logic->SensorSaid(text);
        EXPECT_EQ(logic->View().refusal, c.shown);
        EXPECT_EQ(logic->View().refusal.find("points per line"), std::string::npos);
        EXPECT_EQ(logic->View().refusal.find("waveforms"), std::string::npos);
        logic->Controls().acquire = !logic->Controls().acquire;
        logic->AcquireClick();
        EXPECT_EQ(logic->View().refusal, "") << "kept past the next settings sent";
        logic->Close();
    }
}

TEST(ManualModeWaveforms, SampleCountsAreCappedToWhatThePacketHolds)
{
    struct Case { uint16_t written; uint16_t headerCount; size_t raw; size_t processed; };
    // The 1600-sample packet's last processed value is not on the wire: 6399 values.
    const Case cases[] = {{358, 358, 358, 1432}, {1600, 1600, 1600, 6399}, {1600, 65535, 1600, 6399}, {0, 0, 0, 0}};
    for (const Case& c : cases) {
        ManModeAcqPacket p = Acquisition(c.written);
        // A peer may claim any count: write it straight into the payload.
        const uint16_t claimed = c.headerCount;
        std::memcpy(p.GetPayload() + 145, &claimed, 2);
        ManualWaveforms w;
        const bool made = ManualModeLogic::PrepareWaveforms(p, 4.0, 1.0, w);
        EXPECT_EQ(made, c.raw > 0) << c.headerCount;
        if (!made)
            continue;
        EXPECT_EQ(w.raw.size(), c.raw) << c.headerCount;
        EXPECT_EQ(w.processed.size(), c.processed) << c.headerCount;
    }
}

TEST(ManualModeWaveforms, RangesStepByTheSamplePeriodInTheMedium)
{
    ManModeAcqPacket p = Acquisition(358);
    ManualWaveforms w;
    ASSERT_TRUE(ManualModeLogic::PrepareWaveforms(p, 4.0, 1.0, w));
    EXPECT_NEAR(ManualModeLogic::RangeStep(1.0), 0.03747405725, 1e-11);
    EXPECT_FLOAT_EQ(w.range[357], float(357 * 0.03747405725));
    EXPECT_FLOAT_EQ(w.rawMin, -100.0f);
    EXPECT_FLOAT_EQ(w.rawMax, 257.0f);
    EXPECT_EQ(w.processed.size(), 1432u);
    EXPECT_FLOAT_EQ(w.processedMax, 1431.0f / 4.0f);
}

TEST_F(ManualModeLogicTest, RefreshRescalesUpperThenLowerAndColoursSaturation)
{
    auto logic = Make(true);
    EXPECT_FALSE(logic->RefreshFromStatus().plotted) << "nothing while manual mode is off";
    logic->Open();
    EXPECT_FALSE(logic->RefreshFromStatus().plotted) << "no acquisition yet";

    store.SetManualData(Acquisition(358, 0.0005f, 1));
    auto r = logic->RefreshFromStatus();
    EXPECT_TRUE(r.plotted && r.rescaleUpper && !r.rescaleLower);
    EXPECT_TRUE(logic->View().saturated);
    EXPECT_EQ(logic->View().rangeFromGlass, "Range From Glass\t: 4.5000 m");
    EXPECT_EQ(logic->View().peakSample, "Peak Sample\t\t: 240.50");
    EXPECT_EQ(logic->View().aveHeight, "Ave Peak Height\t: 812.2");
    EXPECT_EQ(logic->View().snr, "SNR\t\t\t: 123");
    store.SetManualData(Acquisition(358));
    r = logic->RefreshFromStatus();
    EXPECT_TRUE(r.plotted && !r.rescaleUpper && r.rescaleLower);
    EXPECT_FALSE(logic->View().saturated);
    r = logic->RefreshFromStatus();
    EXPECT_TRUE(r.plotted && !r.rescaleUpper && !r.rescaleLower);
    logic->RequestRescale(false);
    EXPECT_TRUE(logic->RefreshFromStatus().rescaleLower);
    StatusBlock s;
    s.Supply5V = 5.126f;
    s.Tilt = -12.5f;
    store.SetStatus(s);
    logic->RefreshFromStatus();
    EXPECT_EQ(logic->View().statusLines[0], "Voltag 5V:\t5.13 V");
    EXPECT_EQ(logic->View().statusLines[14], "Tilt Deg:\t-12.500");
}

TEST_F(ManualModeLogicTest, TemperatureTestStoppedSwitchesTheLaserOffAndReopeningRestartsTheCycle)
{
    platform::ManualClock clock{platform::LocalTime{2016, 6, 4, 30, 14, 5, 0, 0}};
    platform::ScopedTestClock useClock{clock};
    auto logic = Make(true);
    logic->Open();
    logic->ToggleTemperatureTest();
    requests.sent.clear();
    for (int i = 0; i < 30; ++i) {  // into the 20 s settling wait (state 10)
        logic->StepTemperatureTest();
        clock.Advance(1000ms);
    }
    ASSERT_EQ(logic->TemperatureTestRun().State(), 10);
    EXPECT_EQ(requests.sent.front(), "cfg");
    EXPECT_EQ(requests.sent[2], "7") << "the test switches the laser on";

    // The dialog closes and opens a minute later: the opening itself never switches the laser
    // on; the test waits for the operator, then starts its cycle again (no stale sample).
    logic->Close();
    clock.Advance(60s);
    requests.sent.clear();
    logic->Open();
    EXPECT_TRUE(logic->TemperatureTestWaiting());
    EXPECT_EQ(std::find(requests.sent.begin(), requests.sent.end(), "7"), requests.sent.end())
        << "opening manual mode never fires the laser";
    EXPECT_FALSE(logic->Controls().laser);
    logic->ResumeTemperatureTest();
    EXPECT_EQ(logic->TemperatureTestRun().State(), 1);
    EXPECT_EQ(requests.sent.back(), "7") << "the laser goes on again with the restarted cycle";
    logic->StepTemperatureTest();
    EXPECT_EQ(logic->TemperatureTestRun().State(), 2);

    requests.sent.clear();
    logic->ToggleTemperatureTest();
    EXPECT_FALSE(logic->Controls().laser);
    EXPECT_NE(std::find(requests.sent.begin(), requests.sent.end(), "8"), requests.sent.end());
    EXPECT_TRUE(std::filesystem::exists(TemperatureTest::FileFor(platform::LocalTime{2016, 6, 4, 30, 14, 5, 0, 0})));
}

TEST_F(ManualModeLogicTest, ReopeningWithTheTemperatureTestOnAndTheAnswerNoLeavesTheLaserOff)
{
    platform::ManualClock clock{platform::LocalTime{2016, 6, 4, 30, 14, 5, 0, 0}};
    platform::ScopedTestClock useClock{clock};
    auto logic = Make(true);
    logic->Open();
    logic->ToggleTemperatureTest();  // on, not yet stepped: its first step would fire the laser
    logic->Close();
    requests.sent.clear();
    logic->Open();
    ASSERT_TRUE(logic->TemperatureTestWaiting());
    logic->ToggleTemperatureTest();  // the operator's No
    EXPECT_FALSE(logic->TemperatureTestWaiting());
    for (int i = 0; i < 5; ++i) {
        logic->StepTemperatureTest();
        clock.Advance(1000ms);
    }
    EXPECT_EQ(std::find(requests.sent.begin(), requests.sent.end(), "7"), requests.sent.end());
}

// The sensor's status as it comes: current, the laser as given, the receiver at `gain`.
void SensorShows(StatusStore& store, bool laserOn, uint8_t gain)
{
    StatusBlock s;
    s.LaserOn = laserOn ? 1 : 0;
    s.GainCode = gain;
    store.SetStatus(s);
}

// The Gain list while the sensor works: a pick is sent at once, and what would make the sensor
// act on it (the laser on again sets the receiver gain, a restarted acquisition configures the
// digitizer); the list shows the gain the status says is in force, never the pick before the
// sensor has taken it, and an "eye safe" item only while the receiver is at that gain.
TEST_F(ManualModeLogicTest, AGainPickedWhileTheSensorWorksIsSentAtOnceAndShownOnlyOnceInForce)
{
    struct Case {
        const char* name;
        bool laser, acquire;
        std::vector<std::string> sentOnPick;
    };
    const Case cases[] = {
        {"lasing", true, false, {"cfg", "7"}},
        {"acquiring", false, true, {"cfg", "6", "5", "13:0"}},
        {"lasing and acquiring", true, true, {"cfg", "7", "6", "5", "13:0"}},
        {"neither: a setting for the next click", false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto logic = Make(true);
        logic->Open();
        SensorShows(store, false, 1);
        logic->GainPicked(11);  // "4000", before any click
        if (c.laser) {
            logic->Controls().laser = true;
            logic->LaserClick();
        }
        if (c.acquire) {
            logic->Controls().acquire = true;
            logic->AcquireClick();
        }
        SensorShows(store, c.laser, c.laser || c.acquire ? 12 : 1);
        logic->RefreshFromStatus();
        EXPECT_EQ(logic->View().gain, 11);
        EXPECT_EQ(logic->View().gainNote, "");

        requests.sent.clear();
        requests.records.clear();
        logic->GainPicked(0);  // "1 (eye safe)"
        EXPECT_EQ(requests.sent, c.sentOnPick);
        if (!c.sentOnPick.empty()) {
            ASSERT_EQ(requests.records.size(), 1u);
            EXPECT_EQ(requests.records[0].Digitizer.GainCode, 1);
            // Sent, not yet taken: the gain in force is shown, and what was sent beside it.
            logic->RefreshFromStatus();
            EXPECT_EQ(logic->View().gain, 11);
            EXPECT_EQ(std::string(ManualModeLogic::kGainItems[size_t(logic->View().gain)]).find("eye safe"),
                      std::string::npos);
            EXPECT_EQ(logic->View().gainNote, "Gain 1 sent, 4000 in force");
            SensorShows(store, c.laser, 1);
        }
        logic->RefreshFromStatus();
        EXPECT_EQ(logic->View().gain, 0) << "taken (or only a setting): the pick";
        EXPECT_EQ(logic->View().gainNote, "");
        logic->Close();
    }
}

// Acquire switched off while the laser stays on, the record's gain not the one the receiver was
// last given: the laser on goes again, so the receiver takes the record's gain now, not at the
// next acquisition start.
TEST_F(ManualModeLogicTest, AcquisitionOffWithTheLaserOnGivesTheReceiverTheGainSent)
{
    auto logic = Make(true);
    logic->Open();
    logic->Controls().gain = 11;
    logic->Controls().laser = true;
    logic->LaserClick();
    logic->Controls().acquire = true;
    logic->AcquireClick();
    struct Case {
        int gain;
        std::vector<std::string> sent;
    };
    // The same gain: nothing more; another gain: the laser on follows.
    for (const Case& c : {Case{11, {"cfg", "6", "13:0"}}, Case{0, {"cfg", "6", "13:0", "7"}}}) {
        logic->Controls().acquire = true;
        logic->AcquireClick();
        requests.sent.clear();
        logic->Controls().gain = c.gain;
        logic->Controls().acquire = false;
        logic->AcquireClick();
        EXPECT_EQ(requests.sent, c.sent) << c.gain;
        EXPECT_EQ(requests.records.back().Digitizer.GainCode, c.gain + 1);
    }
}

// The count fields cannot reach a configuration the sensor cannot acquire, whatever the file or
// the controls held: at least one waveform (so one point a line) and enough samples for the
// pulse template with the record's interpolation factor of 4.
TEST_F(ManualModeLogicTest, CountsNeverReachAConfigurationTheSensorCannotAcquire)
{
    WriteText(platform::MapPath("C:\\KVD\\CFG\\FactoryMode.CFG"),
              "GAIN = 1\nNUM_SAMPLES = 0\nNUM_SEGMENTS = 0\nRANGE_V = 2\nOFFSET_V = 0\n"
              "TRIGGER_RANGE_V = 2\nTRIGGER_LEVEL_MV = 700\nPROCESS_START_M = 3\nPROCESS_END_M = 15\n"
              "DO_STDDEV = \"false\"\nAZ_INC_DEG = 1\nEL_INC_DEG = 1\n");
    auto logic = Make(true);
    logic->Open();
    ASSERT_EQ(logic->MinSamples(), 25);
    EXPECT_EQ(logic->Controls().samples, 25.0);
    EXPECT_EQ(logic->Controls().segments, ManualModeLogic::kMinSegments);
    struct Case {
        double samples, segments;
        uint16_t sentSamples, sentWaveforms;
    };
    const Case cases[] = {{0, 0, 25, 1},  {0.5, 0.9, 25, 1},        {24.9, 1, 25, 1},        {-3, -1, 25, 1},
                          {25, 1, 25, 1}, {2048, 2000, 2048, 2000}, {9999, 9999, 2048, 2000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.samples) + " x " + std::to_string(c.segments));
        logic->Controls().samples = c.samples;
        logic->Controls().segments = c.segments;
        logic->Controls().laser = !logic->Controls().laser;
        logic->LaserClick();
        logic->Controls().acquire = !logic->Controls().acquire;
        logic->AcquireClick();
        const FullCFG& sent = requests.records.back();
        EXPECT_EQ(sent.Digitizer.NumSamples, c.sentSamples);
        EXPECT_EQ(sent.Digitizer.NumWaveforms, c.sentWaveforms);
        EXPECT_EQ(sent.Scanner.PointsPerLine, c.sentWaveforms);
        EXPECT_TRUE(Electronics::ReadFits(sent.Digitizer.NumSamples, sent.Digitizer.NumWaveforms));
        EXPECT_GE(sent.Digitizer.NumSamples * 4, 100) << "the pulse template fits the interpolated samples";
    }
}

// An acquisition whose noise beside the peak has no spread (a quantised flat floor) has no
// ratio: the label shows none ("--", short enough for the label) instead of "inf" or "nan".
TEST_F(ManualModeLogicTest, AnSnrWithoutNoiseIsShownAsNone)
{
    auto logic = Make(true);
    logic->Open();
    struct Case {
        float snr;
        const char* shown;
    };
    for (const Case& c :
         {Case{std::numeric_limits<float>::infinity(), "SNR\t\t\t: --"},
          Case{std::numeric_limits<float>::quiet_NaN(), "SNR\t\t\t: --"}, Case{57.4f, "SNR\t\t\t: 57"}}) {
        ManModeAcqPacket packet = Acquisition(358);
        packet.SetSNR(c.snr);
        store.SetManualData(packet);
        ASSERT_TRUE(logic->RefreshFromStatus().plotted);
        EXPECT_EQ(logic->View().snr, c.shown);
    }
}

// No FactoryMode.CFG yet is Manual Mode's first use: said plainly, no error and no refused file;
// the closing writes the file and the next opening reads it without a word.
TEST_F(ManualModeLogicTest, AFirstOpeningWithoutTheFactoryFileIsNoError)
{
    WriteScanFile(10.0);
    const std::filesystem::path file = platform::MapPath("C:\\KVD\\CFG\\FactoryMode.CFG");
    std::filesystem::remove(file);
    auto logic = Make(true);
    logic->Open();
    EXPECT_TRUE(log.Contains("First use of Manual Mode")) << ::testing::PrintToString(log.Texts());
    for (const char* fault : {"Invalid Factory Mode CFG file", "unable to open", "ERROR"})
        EXPECT_FALSE(log.Contains(fault)) << fault << "\n" << ::testing::PrintToString(log.Texts());
    EXPECT_EQ(logic->FactoryFileProblem(), "");
    EXPECT_EQ(logic->Controls().segments, 100.0) << "the defaults stand";
    logic->Close();
    ASSERT_TRUE(std::filesystem::exists(file));
    log.Clear();
    logic->Open();
    EXPECT_FALSE(log.Contains("First use")) << ::testing::PrintToString(log.Texts());
    EXPECT_FALSE(log.Contains("Invalid Factory Mode CFG file")) << ::testing::PrintToString(log.Texts());
}

}  // namespace
