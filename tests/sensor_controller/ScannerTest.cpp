/*
 * Checks how the Scanner sets up its I/O tasks, switches the power lines and reads the power
 * board, using a simulated device that records calls and line changes. Initialize has to come
 * first, and the power board version has to be probed before the shutdown and the second
 * temperature sensor, because both act on the board found. State flows through the shared
 * SensorData hub: the scanner posts the aux power state there and reads the scanning flag from it
 * to leave the device alone during a scan. Waits run on a manual clock, so their lengths can be
 * checked exactly.
 */
#include "sensor_controller/scan/Scanner.h"

#include "devices/SimDaq.h"
#include "platform/Clock.h"
#include "protocol/StatusBlock.h"
#include "sensor_controller/core/SensorData.h"
#include "tests/sensor_controller/ControllerProcess.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace daq = devices::daq;
namespace daqline = devices::daqline;
using devices::PulseTrain;
using devices::SimDaq;

// Each run is half open, from the first index up to but not including the second, and is cut off
// at n. The samples outside the runs stay at 0 V.
std::vector<double> Square(std::size_t n, std::vector<std::pair<std::size_t, std::size_t>> highRuns)
{
    std::vector<double> s(n, 0.0);
    for (auto [from, to] : highRuns)
        for (std::size_t i = from; i < to && i < n; ++i)
            s[i] = 5.0;
    return s;
}

// The second argument is the voltage level that separates low from high. The period results fit
// 1.5625 degrees per sample minus 273.25: 190 samples give 296.875 - 273.25 = 23.625. A signal
// without edges gives the value for a period of one sample, -271.6875, so it shows as an
// impossible temperature and not as an error.
TEST(PowerBoardDecoding, PeriodAndDutySignals)
{
    // Rising edges at 100 and 290: 190 ms period.
    EXPECT_FLOAT_EQ(Scanner::PeriodToCelsius(Square(800, {{100, 195}, {290, 385}}), 2.0), 23.625f);
    EXPECT_FLOAT_EQ(Scanner::PeriodToCelsius(std::vector<double>(800, 0.0), 2.0), -271.6875f);
    EXPECT_FLOAT_EQ(Scanner::PeriodToCelsius(std::vector<double>(800, 5.0), 2.0), -271.6875f);
    // Rise at 100, fall at 400, rise at 600: high 300, low 200, duty 0.6.
    const auto duty = Square(800, {{100, 400}, {600, 800}});
    // The results fit -46.85 + 175.72 x duty for temperature and -6 + 125 x duty for humidity: 0.6
    // gives 58.582 and 69.
    EXPECT_NEAR(Scanner::DutyToCelsius(duty, 1.5), 58.582f, 1e-3);
    EXPECT_FLOAT_EQ(Scanner::DutyToHumidity(duty, 1.22), 69.0f);
    // Without edges the duty counts as 1 whether the line is stuck low or high, which gives 128.87
    // degrees and 119 percent, above any real humidity.
    for (double level : {0.0, 5.0}) {
        const std::vector<double> constant(800, level);
        EXPECT_NEAR(Scanner::DutyToCelsius(constant, 1.5), 128.87f, 1e-3);
        EXPECT_FLOAT_EQ(Scanner::DutyToHumidity(constant, 1.22), 119.0f);
    }
    // An empty read has its own result, 10, and must not be indexed like a normal one.
    EXPECT_FLOAT_EQ(Scanner::DutyToHumidity({}, 1.22), 10.0f);
}

// Does not call Initialize, so a test can change the factory file first or look at the
// uninitialised state. The parameter files are written here because Initialize takes settings from
// them.
class ScannerTest : public ::testing::Test {
protected:
    ScannerTest() : clockScope(clock)
    {
        WriteGoodParameterFiles(root.Path());
        scanner.SetHub(&data);
        scanner.SetLogger(&sink);
    }

    // Must run before the Initialize that is to see the change. Only the first match is replaced.
    // If the text is not found, find returns npos and replace throws, so a key that no longer
    // matches the file fails the test rather than leaving it unchanged.
    void SetFactoryKeys(const std::string& from, const std::string& to)
    {
        const auto path = root.Path() / "D" / "KVD" / "CFG" / "factory_ec.cfg";
        std::string text;
        {
            std::ifstream in(path);
            text.assign(std::istreambuf_iterator<char>(in), {});
        }
        text.replace(text.find(from), from.size(), to);
        WriteFile(path, text);
    }

    int64_t Ms(platform::SteadyTime t) const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    }

    // Takes a snapshot, so it has to be called again after each change in the hub.
    StatusBlock Status()
    {
        StatusBlock block;
        data.CopyStatus(reinterpret_cast<uint8_t*>(&block));
        return block;
    }

    ScopedKvdRoot root;
    platform::ManualClock clock;
    platform::ScopedTestClock clockScope;
    SensorData data;
    // This member hides the namespace alias of the same name for ordinary use, but daq:: in the
    // tests still finds the namespace, because a name before :: is not looked up among objects.
    SimDaq daq;
    RecordingSink sink;
    Scanner scanner{daq};
};

// Tasks may be created and started here, but no level may be written, as that would switch power
// during start-up. The "ASSERT" task must not exist yet: the emergency shutdown creates it.
TEST_F(ScannerTest, InitializeCreatesTheTasksAndWritesNoLine)
{
    ASSERT_TRUE(scanner.Initialize());
    EXPECT_TRUE(sink.Contains("Initializing the IO ..."));
    EXPECT_TRUE(sink.Contains("     Successful"));
    EXPECT_TRUE(daq.LineHistory().empty());
    const auto azIn = daq.Task("ScannerAZIN");
    ASSERT_TRUE(azIn);
    EXPECT_EQ(azIn->terminal, daq::kNonReferencedSingleEnded);
    EXPECT_TRUE(azIn->lowpassEnabled);
    EXPECT_DOUBLE_EQ(azIn->lowpassCutoff, 40000.0);
    // The order of the channels is the order of the data, azimuth before elevation, and it is the
    // same for input and output.
    EXPECT_EQ(daq.Task("ScannerAZELIN")->channels, (std::vector<std::string>{"ai4", "ai1"}));
    EXPECT_FALSE(daq.Task("ScannerAZELIN")->lowpassEnabled);
    EXPECT_EQ(daq.Task("ScannerAZELOUT")->channels, (std::vector<std::string>{"ao1", "ao0"}));
    EXPECT_EQ(daq.Task("PowerBrdIN")->terminal, daq::kReferencedSingleEnded);
    EXPECT_TRUE(daq.Task("Enable Scanner")->started);
    EXPECT_TRUE(daq.Task("Disable PB")->started);
    EXPECT_FALSE(daq.Task("ASSERT"));
    // Nothing reached a line: no call with an error either.
    for (const auto& text : sink.Texts())
        EXPECT_EQ(text.find("DAQmx Error"), std::string::npos) << text;
}

// A second scanner is used on the same device while the fixture's own stays uninitialised, so
// their equally named tasks do not collide. The power board input stays single-ended whatever the
// factory setting for the mirror feedback.
TEST_F(ScannerTest, DifferentialFeedbackAndScalesFromTheFactoryFile)
{
    SetFactoryKeys("OCB_DIFF_COMMS = 0", "OCB_DIFF_COMMS = 1");
    SetFactoryKeys("AZ_AI_POS_V_TO_DEG = 4.0", "AZ_AI_POS_V_TO_DEG = 3.9");
    Scanner differential(daq);
    differential.SetHub(&data);
    ASSERT_TRUE(differential.Initialize());
    for (const char* task : {"ScannerAZIN", "ScannerELIN", "ScannerAZELIN"})
        EXPECT_EQ(daq.Task(task)->terminal, daq::kDifferential) << task;
    EXPECT_EQ(daq.Task("PowerBrdIN")->terminal, daq::kReferencedSingleEnded);
    // +1 V of AZ feedback reads with the positive scale 3.9, -1 V with the negative 4.0.
    daq.SetFeedbackNoise(0.0, 0.0);
    // An offset applies to a whole averaged read, so the first call sees +1 V and the second -1 V.
    // Only the positive scale was changed in the file, which is why the negative side still gives
    // -4.0.
    daq.QueueFeedbackOffsets(true, {1.0, -1.0});
    EXPECT_NEAR(differential.ReadAzAngle(10), 3.9f, 1e-4);
    EXPECT_NEAR(differential.ReadAzAngle(10), -4.0f, 1e-4);
}

// The version byte starts at 7 so that any write to it would show. The aux power state stays at
// 40, the value for off, although sensor 2 was asked to go on.
TEST_F(ScannerTest, LinesDoNothingBeforeInitialize)
{
    scanner.EnableScanner(1);
    scanner.EnableSensor2(true);
    uint8_t version = 7;
    EXPECT_FALSE(scanner.GetPowerBoardVersion(&version));
    EXPECT_EQ(version, 7);
    EXPECT_FALSE(scanner.SetAzAngle(1.0f));
    EXPECT_TRUE(daq.Calls().empty());
    EXPECT_EQ(Status().AuxPowerState, 40);
}

TEST_F(ScannerTest, EnableLinesWriteTheirLevels)
{
    ASSERT_TRUE(scanner.Initialize());
    struct Case {
        // Pointers to member functions let one loop cover the switches that share this signature.
        // Sensor 1 is last in the table on purpose: the check of the last device call after the
        // loop expects its line.
        void (Scanner::*enable)(uint8_t);
        const char* line;
    } cases[] = {{&Scanner::EnableScanner, daqline::kEnableScanner}, {&Scanner::EnableOCB, daqline::kEnableOcb},
                 {&Scanner::EnableLaser, daqline::kEnableLaser},     {&Scanner::EnableRotator, daqline::kEnableRotator},
                 {&Scanner::EnableSensor1, daqline::kEnableSensor1}};
    for (const auto& c : cases) {
        (scanner.*c.enable)(1);
        EXPECT_EQ(daq.LineLevel(c.line), 1) << c.line;
        (scanner.*c.enable)(0);
        EXPECT_EQ(daq.LineLevel(c.line), 0) << c.line;
    }
    EXPECT_EQ(daq.CallTexts().back(), "WriteDigitalLines(\"Enable Sensor 1\", 1, 1, 10, 0, [0])");
}

// State 41 is on and 40 is off. The failed write comes while sensor 2 is off, so the state must
// remain 40: the status reports what reached the line, not what was requested.
TEST_F(ScannerTest, Sensor2PostsTheAuxPowerStateOnlyWhenWritten)
{
    ASSERT_TRUE(scanner.Initialize());
    scanner.EnableSensor2(true);
    EXPECT_EQ(daq.LineLevel(daqline::kEnableSensor2), 1);
    EXPECT_EQ(Status().AuxPowerState, 41);
    scanner.EnableSensor2(false);
    EXPECT_EQ(daq.LineLevel(daqline::kEnableSensor2), 0);
    EXPECT_EQ(Status().AuxPowerState, 40);
    daq.InjectError("Enable Sensor 2", "WriteDigitalLines", -200000, "line broken");
    scanner.EnableSensor2(true);
    EXPECT_EQ(Status().AuxPowerState, 40);
    EXPECT_TRUE(sink.Contains("DAQmx Error: Status -200000: line broken"));
}

// A board that answers the loop-back gives version 4 and true. One that does not gives false and
// version 0, which is a valid finding and not an error; the 9 put in beforehand proves that the 0
// was written.
TEST_F(ScannerTest, PowerBoardVersionByLoopBack)
{
    ASSERT_TRUE(scanner.Initialize());
    uint8_t version = 0;
    EXPECT_TRUE(scanner.GetPowerBoardVersion(&version));
    EXPECT_EQ(version, 4);
    EXPECT_TRUE(scanner.IsPowerBoardD());
    // The probe's tasks are gone afterwards, so a second probe works.
    EXPECT_FALSE(daq.Task("PB OUT"));
    EXPECT_FALSE(daq.Task("PB IN"));

    daq.SetPowerBoardD(false);
    version = 9;
    EXPECT_FALSE(scanner.GetPowerBoardVersion(&version));
    EXPECT_EQ(version, 0);
    EXPECT_FALSE(scanner.IsPowerBoardD());
}

// Unlike a board that does not answer, a device error leaves the version byte alone, so a caller
// can keep its earlier value. The probe still removes its task on this path, otherwise the second
// probe could not create it.
TEST_F(ScannerTest, ProbeErrorLeavesTheVersionByte)
{
    ASSERT_TRUE(scanner.Initialize());
    daq.InjectError("PB OUT", "WriteDigitalLines", -200100, "probe line");
    uint8_t version = 3;
    EXPECT_FALSE(scanner.GetPowerBoardVersion(&version));
    EXPECT_EQ(version, 3);
    EXPECT_FALSE(daq.Task("PB OUT"));
    // 250 ms settle only after a good write.
    daq.ClearCalls();
    // The clock is manual, so the difference is exactly the wait the probe asked for.
    const auto before = platform::Now();
    EXPECT_TRUE(scanner.GetPowerBoardVersion(&version));
    EXPECT_EQ(platform::Now() - before, std::chrono::milliseconds(250));
}

// The version is probed first because the switching sequence is for board D only. All five outputs
// are turned on beforehand and the history is cleared, leaving just the changes made by the
// shutdown.
TEST_F(ScannerTest, EmergencyShutdownOnBoardD)
{
    ASSERT_TRUE(scanner.Initialize());
    uint8_t version = 0;
    scanner.GetPowerBoardVersion(&version);
    for (auto enable : {&Scanner::EnableScanner, &Scanner::EnableOCB, &Scanner::EnableLaser, &Scanner::EnableRotator,
                        &Scanner::EnableSensor1})
        (scanner.*enable)(1);
    daq.ClearLineHistory();
    const int64_t start = Ms(platform::Now());
    testing::internal::CaptureStdout();
    scanner.EmergencyShutdown();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Enabling Emergency ShutDn\n"), std::string::npos);

    // Laser and sensor 1 go off together after 2500 ms, then rotator, scanner and OCB follow 250
    // ms apart. At 3500 ms the assert line goes low before the power board is disabled, which
    // comes last because it takes the power away.
    struct Event {
        const char* line;
        int level;
        int64_t atMs;  // after the call
    } expected[] = {{daqline::kEnableLaser, 0, 2500},   {daqline::kEnableSensor1, 0, 2500},
                    {daqline::kEnableRotator, 0, 2750}, {daqline::kEnableScanner, 0, 3000},
                    {daqline::kEnableOcb, 0, 3250},     {daqline::kAssert, 0, 3500},
                    {daqline::kDisablePowerBoard, 1, 3500}};
    const auto history = daq.LineHistory();
    ASSERT_EQ(history.size(), std::size(expected));
    for (std::size_t i = 0; i < history.size(); ++i) {
        EXPECT_EQ(history[i].line, expected[i].line) << i;
        EXPECT_EQ(history[i].level, expected[i].level) << i;
        EXPECT_EQ(Ms(history[i].time) - start, expected[i].atMs) << i;
    }
    EXPECT_TRUE(daq.PowerBoardDisabled());

    // A second shutdown repeats the sequence; the refused re-creation of "ASSERT" is reported.
    daq.ClearLineHistory();
    // The log is cleared so that the error found must come from the second run. The history again
    // has all seven changes, so the refused task does not cut the sequence short.
    sink.Clear();
    testing::internal::CaptureStdout();
    scanner.EmergencyShutdown();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(daq.LineHistory().size(), std::size(expected));
    EXPECT_TRUE(sink.Contains("DAQmx Error"));
}

// The probe writes lines itself, so the history is cleared after it. On this board the shutdown
// takes 250 ms and switches nothing.
TEST_F(ScannerTest, BoardCShutdownOnlyPrintsAndReadsNoSecondSensors)
{
    daq.SetPowerBoardD(false);
    ASSERT_TRUE(scanner.Initialize());
    uint8_t version = 0;
    scanner.GetPowerBoardVersion(&version);
    daq.ClearLineHistory();
    const auto before = platform::Now();
    testing::internal::CaptureStdout();
    scanner.EmergencyShutdown();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Enabling Emergency ShutDn\n");
    EXPECT_EQ(platform::Now() - before, std::chrono::milliseconds(250));
    EXPECT_TRUE(daq.LineHistory().empty());

    float t2 = -1.0f, humidity = -1.0f;
    daq.ClearCalls();
    // The read succeeds with both values at 0 and without a device call, so true does not mean
    // here that a sensor was read.
    EXPECT_TRUE(scanner.ReadPowerBoardTemp2Humidity(t2, humidity));
    EXPECT_EQ(t2, 0.0f);
    EXPECT_EQ(humidity, 0.0f);
    EXPECT_TRUE(daq.Calls().empty());
}

// A pulse train is given as period, duty, start, low and high level, with times in seconds. At 1
// kHz a period of 0.190 s is 190 samples. At 100 kHz 0.005 s is 500 samples, 300 of them high,
// which is the duty of 0.6 used in the decoding test, so the same results are expected.
TEST_F(ScannerTest, PowerBoardSensorsThroughTheDevice)
{
    ASSERT_TRUE(scanner.Initialize());
    uint8_t version = 0;
    scanner.GetPowerBoardVersion(&version);
    // Rising edges at samples 100 and 290 of the 1 kHz read.
    daq.SetInputSignal(11, PulseTrain{0.190, 0.5, 0.100, 0.0, 5.0});
    // 100 kHz: rise at 100, fall at 400, rise at 600.
    daq.SetInputSignal(14, PulseTrain{0.005, 0.6, 0.001, 0.0, 3.3});
    // Input 14 and input 3 get the same signal, and it is decoded once as temperature and once as
    // humidity.
    daq.SetInputSignal(3, PulseTrain{0.005, 0.6, 0.001, 0.0, 3.3});
    float t1 = 0.0f, t2 = 0.0f, humidity = 0.0f, v5 = 0.0f, v3 = 0.0f;
    ASSERT_TRUE(scanner.ReadPowerBoardTemp(t1));
    EXPECT_FLOAT_EQ(t1, 23.625f);
    ASSERT_TRUE(scanner.ReadPowerBoardTemp2Humidity(t2, humidity));
    EXPECT_NEAR(t2, 58.582f, 1e-3);
    EXPECT_FLOAT_EQ(humidity, 69.0f);
    ASSERT_TRUE(scanner.ReadSupplyVoltages(v5, v3));
    EXPECT_NEAR(v5, 5.02f, 0.005);
    EXPECT_NEAR(v3, 3.31f, 0.005);
    const auto texts = daq.CallTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "ConfigureSampleClock(\"PowerBrd Temp2\", \"OnboardClock\", 100000, 10280, 10178, 800)"),
              texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "ReadAnalog(\"5VIN\", 50, 1, 0, 50)"), texts.end());

    // While a scan runs the feedback and sensor tasks are the scan's: nothing is read.
    data.SetScanning(true);
    daq.ClearCalls();
    // The value -5 shows that a refused read leaves its output untouched, so the caller has to
    // look at the return value before using it.
    t1 = -5.0f;
    EXPECT_FALSE(scanner.ReadPowerBoardTemp(t1));
    EXPECT_FALSE(scanner.ReadPowerBoardTemp2Humidity(t2, humidity));
    EXPECT_FALSE(scanner.ReadSupplyVoltages(v5, v3));
    EXPECT_EQ(t1, -5.0f);
    EXPECT_TRUE(daq.Calls().empty());
}

// Zero and positive codes pass without a message; only negative ones are errors. The failing
// StopTask comes first because the checker is given just the number and takes the text from the
// device's last error. The message goes to the console with a line end and to the log without one.
TEST_F(ScannerTest, CheckDAQmxErrorReportsOnlyErrors)
{
    EXPECT_TRUE(scanner.CheckDAQmxError(0));
    EXPECT_TRUE(scanner.CheckDAQmxError(200));
    EXPECT_TRUE(sink.Entries().empty());
    daq.InjectError("", "StopTask", -50103, "The specified resource is reserved.");
    daq.StopTask(12345);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(scanner.CheckDAQmxError(-50103));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DAQmx Error: Status -50103: The specified resource is reserved.\n");
    ASSERT_EQ(sink.Entries().size(), 1u);
    EXPECT_EQ(sink.Entries()[0].level, kLevelInfo);
    EXPECT_EQ(sink.Entries()[0].text, "DAQmx Error: Status -50103: The specified resource is reserved.");
}

}  // namespace
