#include "sensor_controller/core/FaultMonitor.h"

#include "platform/Clock.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/core/StatusReporter.h"
#include "tests/sensor_controller/ControllerProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Flags = std::array<uint8_t, EMERGENCY_FAULT_COUNT>;

// The six limits at construction, in table order.
constexpr std::array<float, FaultMonitor::LIMIT_COUNT> kConstructionLimits = {50, 45, 50, 50, 45, 50};

// The fault monitor inside a data object whose status reporter runs no thread (its queue and
// pending emergency packet can be read), on a clock that moves only when the test moves it.
class FaultMonitorTest : public ::testing::Test {
protected:
    std::filesystem::path Cfg() const { return root.Path() / "D" / "KVD" / "CFG"; }

    void WriteParams(const std::string& emergencyLine)
    {
        WriteFile(Cfg() / "params_ec.cfg", "INU = \"NONE\"\n" + emergencyLine);
    }
    void WriteLimits(const std::string& text) { WriteFile(Cfg() / "faults_ec.cfg", text); }

    // Wires the data object and initialises it, which initialises the monitor.
    void Start()
    {
        data.SetComponents(&status, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr);
        monitor().SetPowerDownAction([this] {
            std::lock_guard lock(mutex);
            powerDowns.push_back(platform::Now());
        });
        ASSERT_TRUE(data.Init());
    }

    FaultMonitor& monitor() { return data.Faults(); }

    // An optics status record as the board sends it: temperature and humidity as whole bytes.
    void OpticsReport(uint8_t temperature, uint8_t humidity)
    {
        std::array<uint8_t, 40> record{};
        record[7] = temperature;
        record[8] = humidity;
        data.SetMicroPReadings(record.data(), record.size());
    }

    Flags PendingEmergency() const
    {
        Flags flags{};
        if (!status.PendingEmergency(flags))
            return Flags{};
        return flags;
    }
    bool EmergencyRequested() const
    {
        Flags flags{};
        return status.PendingEmergency(flags);
    }

    std::vector<std::string> Texts(uint8_t level) const
    {
        std::vector<std::string> texts;
        for (const auto& entry : status.PendingTexts())
            if (entry.level == level)
                texts.push_back(entry.text);
        return texts;
    }
    int Count(uint8_t level, const std::string& text) const
    {
        int n = 0;
        for (const std::string& t : Texts(level))
            n += t == text ? 1 : 0;
        return n;
    }
    std::size_t PowerDownCount()
    {
        std::lock_guard lock(mutex);
        return powerDowns.size();
    }

    ScopedKvdRoot root;
    platform::ManualClock clock;
    platform::ScopedTestClock useClock{clock};
    // Before the data object: its monitor's thread records here until the monitor is gone.
    std::mutex mutex;
    std::vector<platform::SteadyTime> powerDowns;
    StatusReporter status;
    SensorData data;
};

Flags OnlyFlag(int byte)
{
    Flags flags{};
    flags[static_cast<std::size_t>(byte)] = 1;
    return flags;
}

TEST_F(FaultMonitorTest, ConstructionLimitsStayWithoutAFaultFile)
{
    WriteParams("");
    Start();
    for (int i = 0; i < FaultMonitor::LIMIT_COUNT; ++i)
        EXPECT_FLOAT_EQ(monitor().GetLimit(i), kConstructionLimits[static_cast<std::size_t>(i)]) << i;
    EXPECT_TRUE(monitor().EmergencyShutdownEnabled());
}

TEST_F(FaultMonitorTest, TheFaultFileSetsAllSixLimits)
{
    WriteParams("");
    WriteLimits("OCB_TEMPERATURE_LIMIT_C = 61\nOCB_HUMIDITY_LIMIT = 56\nPB_TEMPERATURE_LIMIT_1_C = 62\n"
                "PB_TEMPERATURE_LIMIT_2_C = 63\nPB_HUMIDITY_LIMIT = 57\nDIG_TEMPERATURE_LIMIT_C = 51\n");
    Start();
    const std::array<float, 6> expected = {61, 56, 62, 63, 57, 51};
    for (int i = 0; i < FaultMonitor::LIMIT_COUNT; ++i)
        EXPECT_FLOAT_EQ(monitor().GetLimit(i), expected[static_cast<std::size_t>(i)]) << i;
}

TEST_F(FaultMonitorTest, KeysMissingFromAReadFaultFileTakeTheFileDefaults)
{
    WriteParams("");
    WriteLimits("DIG_TEMPERATURE_LIMIT_C = 45.5\n");
    Start();
    const std::array<float, 6> expected = {60, 55, 60, 60, 55, 45.5};
    for (int i = 0; i < FaultMonitor::LIMIT_COUNT; ++i)
        EXPECT_FLOAT_EQ(monitor().GetLimit(i), expected[static_cast<std::size_t>(i)]) << i;
}

struct EnableCase {
    const char* name;
    const char* paramsLine;  // nullptr: no params_ec.cfg at all
    bool enabled;
};

class FaultMonitorEnableTest : public FaultMonitorTest, public ::testing::WithParamInterface<EnableCase> {};

TEST_P(FaultMonitorEnableTest, EmergencyShutdownSetting)
{
    if (GetParam().paramsLine)
        WriteParams(GetParam().paramsLine);
    Start();
    EXPECT_EQ(monitor().EmergencyShutdownEnabled(), GetParam().enabled);
    EXPECT_EQ(Count(kLevelInfo, "Warning, Emergency Shutdown is disabled"), GetParam().enabled ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, FaultMonitorEnableTest,
    ::testing::Values(EnableCase{"true", "EMERGENCY_SHUTDOWN = \"true\"\n", true},
                      EnableCase{"false", "EMERGENCY_SHUTDOWN = \"false\"\n", false},
                      EnableCase{"missing_key", "", true}, EnableCase{"missing_file", nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

// 61 degrees C against a limit of 60, reported every second: nothing for 60 s, the packet at the
// first report after 60 s, the power-down 3 s after the first report more than 30 s later.
TEST_F(FaultMonitorTest, AnOpticsTemperatureOverItsLimitLatchesSendsAndPowersDown)
{
    WriteParams("EMERGENCY_SHUTDOWN = \"true\"\n");
    WriteLimits("OCB_TEMPERATURE_LIMIT_C = 60\n");
    Start();
    testing::internal::CaptureStdout();

    for (int t = 0; t <= 60; ++t) {
        OpticsReport(61, 20);
        EXPECT_FALSE(EmergencyRequested()) << t;
        clock.Advance(1s);
    }
    EXPECT_EQ(monitor().FaultFlags(), Flags{});

    OpticsReport(61, 20);  // t = 61
    EXPECT_EQ(monitor().FaultFlags(), OnlyFlag(FAULT_OPTICS_HIGH_TEMP));
    EXPECT_EQ(PendingEmergency(), OnlyFlag(FAULT_OPTICS_HIGH_TEMP));
    EXPECT_TRUE(monitor().InShutdown(FaultMonitor::LIMIT_OCB_TEMPERATURE));

    // The shutdown phase does not look at the value any more.
    for (int t = 62; t <= 91; ++t) {
        clock.Advance(1s);
        OpticsReport(t % 2 ? 20 : 61, 20);
    }
    EXPECT_EQ(monitor().GetPowerDownState(), FaultMonitor::PowerDownState::Idle);
    EXPECT_EQ(PowerDownCount(), 0u);

    clock.Advance(1s);
    const platform::SteadyTime decided = platform::Now();
    OpticsReport(20, 20);  // t = 92
    ASSERT_TRUE(monitor().WaitForPowerDown(10s));
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("Performing Emergency Shutdown!"), std::string::npos);
    ASSERT_EQ(PowerDownCount(), 1u);
    EXPECT_EQ(powerDowns[0] - decided, std::chrono::milliseconds(3000));

    // Later checks of the limit in shutdown ask again; the board is switched off only once.
    for (int t = 93; t < 100; ++t) {
        clock.Advance(1s);
        OpticsReport(61, 20);
    }
    EXPECT_EQ(PowerDownCount(), 1u);
    EXPECT_EQ(monitor().FaultFlags(), OnlyFlag(FAULT_OPTICS_HIGH_TEMP));
}

TEST_F(FaultMonitorTest, AReadingBelowTheLimitStartsTheFaultTimeAgain)
{
    WriteParams("");
    WriteLimits("OCB_TEMPERATURE_LIMIT_C = 60\n");
    Start();
    for (int t = 0; t < 50; ++t) {
        OpticsReport(61, 20);
        clock.Advance(1s);
    }
    OpticsReport(59, 20);  // t = 50
    EXPECT_FALSE(monitor().InFault(FaultMonitor::LIMIT_OCB_TEMPERATURE));
    for (int t = 51; t <= 111; ++t) {
        clock.Advance(1s);
        OpticsReport(61, 20);
    }
    EXPECT_FALSE(EmergencyRequested()) << "60 s after the restart at 51 s is not more than 60 s";
    clock.Advance(1s);
    OpticsReport(61, 20);  // t = 112
    EXPECT_EQ(PendingEmergency(), OnlyFlag(FAULT_OPTICS_HIGH_TEMP));
}

// Each watched value against a limit of 40, held exactly at the limit (which counts as out of
// bounds), latches its own byte of the packet; the leak and laser bytes never latch.
struct LimitCase {
    const char* name;
    std::function<void(SensorData&, float)> report;  // the watched value, the others normal
    int flag;
};

class FaultMonitorLimitTest : public FaultMonitorTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(FaultMonitorLimitTest, EachValueLatchesItsFlag)
{
    WriteParams("");
    WriteLimits("OCB_TEMPERATURE_LIMIT_C = 40\nOCB_HUMIDITY_LIMIT = 40\nPB_TEMPERATURE_LIMIT_1_C = 40\n"
                "PB_TEMPERATURE_LIMIT_2_C = 40\nPB_HUMIDITY_LIMIT = 40\nDIG_TEMPERATURE_LIMIT_C = 40\n");
    Start();
    for (int t = 0; t <= 60; ++t) {
        GetParam().report(data, 40.0f);
        clock.Advance(1s);
    }
    EXPECT_EQ(monitor().FaultFlags(), Flags{});
    GetParam().report(data, 40.0f);
    EXPECT_EQ(monitor().FaultFlags(), OnlyFlag(GetParam().flag));
    EXPECT_EQ(PendingEmergency(), OnlyFlag(GetParam().flag));
}

INSTANTIATE_TEST_SUITE_P(
    Values, FaultMonitorLimitTest,
    ::testing::Values(
        LimitCase{"optics_temperature",
                  [](SensorData& d, float v) { d.Faults().CheckOpticsElectronics(v, 20); }, FAULT_OPTICS_HIGH_TEMP},
        LimitCase{"optics_humidity",
                  [](SensorData& d, float v) { d.Faults().CheckOpticsElectronics(20, v); }, FAULT_OPTICS_HUMIDITY},
        LimitCase{"power_board_temperature_1",
                  [](SensorData& d, float v) { d.Faults().CheckPowerBoard(v, 20, 20); }, FAULT_POWER_BOARD_HIGH_TEMP_1},
        LimitCase{"power_board_temperature_2",
                  [](SensorData& d, float v) { d.Faults().CheckPowerBoard(20, v, 20); }, FAULT_POWER_BOARD_HIGH_TEMP_2},
        LimitCase{"power_board_humidity",
                  [](SensorData& d, float v) { d.Faults().CheckPowerBoard(20, 20, v); }, FAULT_POWER_BOARD_HUMIDITY},
        LimitCase{"digitizer_temperature", [](SensorData& d, float v) { d.SetDigitizerTemps(v, 20); },
                  FAULT_PROCESSOR_HIGH_TEMP}),
    [](const auto& info) { return std::string(info.param.name); });

// Power-board humidity high, polled every 20 s as the Status Thread does, with emergency
// shutdown disabled: report after 60 s, announce the (disabled) shutdown 30 s later and start
// all six cycles again; the report comes again after the next 60 s.
TEST_F(FaultMonitorTest, DisabledModeReportsAndStartsTheCyclesAgain)
{
    WriteParams("EMERGENCY_SHUTDOWN = \"false\"\n");
    WriteLimits("PB_HUMIDITY_LIMIT = 45\n");
    Start();
    const std::string inFault = "ERROR: SENSOR IS IN FAULT, (AUTO POWER OFF DISABLED) FAULT:";
    const std::string shutdown = "ERROR: SENSOR FAULT - SENSOR AUTO SHUTDOWN (DISABLED)";
    auto poll = [&] {
        monitor().CheckPowerBoard(30, 30, 70);
        clock.Advance(20s);
    };

    for (int t = 0; t <= 60; t += 20)
        poll();
    EXPECT_EQ(Count(kLevelError, inFault), 0);
    poll();  // t = 80
    EXPECT_EQ(Texts(kLevelError), (std::vector<std::string>{inFault, "     POWER BOARD HUMIDITY"}));
    EXPECT_FALSE(EmergencyRequested());

    poll();  // t = 100: 20 s into the shutdown time
    EXPECT_EQ(Count(kLevelError, shutdown), 0);
    poll();  // t = 120
    EXPECT_EQ(Count(kLevelError, shutdown), 1);
    for (int i = 0; i < FaultMonitor::LIMIT_COUNT; ++i) {
        EXPECT_FALSE(monitor().InFault(i)) << i;
        EXPECT_FALSE(monitor().InShutdown(i)) << i;
    }
    EXPECT_EQ(monitor().GetPowerDownState(), FaultMonitor::PowerDownState::Idle);

    for (int t = 140; t <= 200; t += 20)
        poll();
    EXPECT_EQ(Count(kLevelError, inFault), 1);
    poll();  // t = 220: more than 60 s after the restart at 140
    EXPECT_EQ(Count(kLevelError, inFault), 2);
    EXPECT_EQ(PowerDownCount(), 0u);
    EXPECT_EQ(monitor().FaultFlags(), OnlyFlag(FAULT_POWER_BOARD_HUMIDITY));
}

TEST_F(FaultMonitorTest, DisabledModeListsEveryLatchedFlagInByteOrder)
{
    WriteParams("EMERGENCY_SHUTDOWN = \"false\"\n");
    Start();
    for (int t = 0; t <= 61; ++t) {
        monitor().CheckDigitizer(80);
        clock.Advance(1s);
    }
    for (int t = 0; t <= 61; ++t) {
        monitor().CheckPowerBoard(80, 20, 80);
        clock.Advance(1s);
    }
    const std::vector<std::string> texts = Texts(kLevelError);
    const std::vector<std::string> last(texts.end() - 4, texts.end());
    EXPECT_EQ(last, (std::vector<std::string>{"ERROR: SENSOR IS IN FAULT, (AUTO POWER OFF DISABLED) FAULT:",
                                              "     PROCESSOR HIGH TEMPERATURE",
                                              "     POWER BOARD HIGH TEMPERATURE 1", "     POWER BOARD HUMIDITY"}));
}

// The power-down runs outside the data lock: the optics check that decides it returns at once,
// and the rest of the controller can use the data object while the sequence runs.
TEST_F(FaultMonitorTest, ThePowerDownDoesNotHoldTheDataLock)
{
    WriteParams("");
    WriteLimits("OCB_HUMIDITY_LIMIT = 45\n");
    std::mutex gate;
    std::condition_variable changed;
    bool running = false, release = false;
    Start();
    monitor().SetPowerDownAction([&] {
        std::unique_lock lock(gate);
        running = true;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return release; });
    });

    for (int t = 0; t <= 92; ++t) {
        OpticsReport(20, 60);
        clock.Advance(1s);
    }
    {
        std::unique_lock lock(gate);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return running; }));
    }
    // The sequence is running; the data lock is free.
    std::array<uint8_t, kStatusBlockSize> block{};
    data.CopyStatus(block.data());
    OpticsReport(20, 60);
    EXPECT_EQ(monitor().GetPowerDownState(), FaultMonitor::PowerDownState::Pending);
    {
        std::lock_guard lock(gate);
        release = true;
    }
    changed.notify_all();
    ASSERT_TRUE(monitor().WaitForPowerDown(10s));
}

TEST_F(FaultMonitorTest, StopCarriesOutADecidedPowerDownAndRefusesNewOnes)
{
    WriteParams("");
    Start();
    for (int t = 0; t <= 92; ++t) {
        monitor().CheckDigitizer(70);
        clock.Advance(1s);
    }
    monitor().Stop();
    EXPECT_EQ(monitor().GetPowerDownState(), FaultMonitor::PowerDownState::Done);
    EXPECT_EQ(PowerDownCount(), 1u);
}

TEST_F(FaultMonitorTest, NoPowerDownStartsAfterStop)
{
    WriteParams("");
    Start();
    monitor().Stop();
    for (int t = 0; t <= 92; ++t) {
        monitor().CheckDigitizer(70);
        clock.Advance(1s);
    }
    EXPECT_EQ(monitor().GetPowerDownState(), FaultMonitor::PowerDownState::Idle);
    EXPECT_EQ(PowerDownCount(), 0u);
    // The fault itself is still reported.
    EXPECT_EQ(PendingEmergency(), OnlyFlag(FAULT_PROCESSOR_HIGH_TEMP));
}

}  // namespace
