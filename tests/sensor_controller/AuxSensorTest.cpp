/*
 * Checks an auxiliary serial sensor on two levels: the reply parser and the salinity formula are
 * called directly, and the whole sensor object is run against a simulated unit behind a named
 * port. In the second part a power request returns before its work is done, and the effects appear
 * later in the shared SensorData block and as messages in the sink. The tests therefore poll those
 * two places with a time limit instead of expecting results straight after a call. Power state is
 * byte 8 of the status block, and the measured values are floats at offsets 88, 92 and 96.
 */
#include "devices/serial/AuxSensorUnit.h"
#include "devices/serial/SerialDeviceSimulator.h"
#include "platform/Clock.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/sensors/AuxSensor.h"
#include "tests/support/TempDir.h"
#include "utils/MessageSink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The predicate is tried before the deadline is looked at, so it runs at least once even with a
// zero timeout. The limit is counted on the steady clock, in real time, and is not shortened by
// the faster test clock. A false result means the time ran out.
template <typename Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds timeout = 30000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct ParseCase {
    const char* name;
    std::string line;
    bool accepted;
    float pressure, temperature, salinity;
};

void PrintTo(const ParseCase& c, std::ostream* out)
{
    *out << c.name;
}

// Conductivity is rounded to float first and then widened, so the power is taken of the float
// nearest 42.1 and not of the double 42.1. Only the final result is narrowed. Changing the order
// of the casts could alter the last bits, and the exact comparisons against this constant would
// fail.
const float kSalinity421 = static_cast<float>(0.4665 * std::pow(static_cast<double>(42.1f), 1.0878));

class AuxParseTest : public ::testing::TestWithParam<ParseCase> {};

}  // namespace

TEST_P(AuxParseTest, LineGrammar)
{
    const ParseCase& c = GetParam();
    // No case expects -99, so a value left in place shows that the parser did not touch that
    // output. A rejected line must leave all three as they were.
    float p = -99.0f, t = -99.0f, s = -99.0f;
    EXPECT_EQ(AuxSensor::ParseReply(c.line.c_str(), p, t, s), c.accepted);
    if (c.accepted) {
        EXPECT_EQ(p, c.pressure);
        EXPECT_EQ(t, c.temperature);
        EXPECT_NEAR(s, c.salinity, 1e-4);
    } else {
        EXPECT_EQ(p, -99.0f);  // nothing written
        EXPECT_EQ(t, -99.0f);
        EXPECT_EQ(s, -99.0f);
    }
}

// Every one of the three letters D, C and M must be present for a line to count, but a missing
// number does not reject it: "D 15.2C 42.1M" is accepted with pressure 0. LongTokens is also
// accepted, with pressure 0 although a 7 stands before its D, and the temperature behind the long
// run of x is still read as 1.
INSTANTIATE_TEST_SUITE_P(
    Lines, AuxParseTest,
    ::testing::Values(ParseCase{"Typical", "12.5D 15.2C 42.1M\r\n", true, 12.5f, 15.2f, 27.2738f},
                      ParseCase{"NoM", "12.5D 15.2C\r\n", false, 0, 0, 0},
                      ParseCase{"NoD", "12.5 15.2C 42.1M", false, 0, 0, 0},
                      ParseCase{"LeadingD", "D 15.2C 42.1M", true, 0.0f, 15.2f, 27.2738f},
                      ParseCase{"NegativeTemperature", "3D -1.5C 42.1M", true, 3.0f, -1.5f, 27.2738f},
                      ParseCase{"Empty", "", false, 0, 0, 0},
                      ParseCase{"LongTokens", std::string(200, ' ') + "7D" + std::string(100, 'x') + "1C 42.1M", true,
                                0.0f, 1.0f, 27.2738f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AuxSalinityTest, ComputedInDoubleFromSinglePrecisionConductivity)
{
    EXPECT_EQ(AuxSensor::ConductivityToSalinity(42.1f), kSalinity421);
    EXPECT_NEAR(kSalinity421, 27.2738f, 1e-4);
}

namespace {

// Remembers the auxiliary power state at the moment each message was logged, so short-lived
// states (42 while the port opens) are seen for certain.
class StateSink final : public MessageSink {
public:
    explicit StateSink(SensorData& data) : data_(data) {}
    struct Entry {
        std::string text;
        uint8_t state;
    };
    std::vector<Entry> Entries() const
    {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    bool Contains(const std::string& fragment) const
    {
        for (const auto& e : Entries())
            if (e.text.find(fragment) != std::string::npos)
                return true;
        return false;
    }
    // Gives the state stored with the first matching message, or -1 if there is none. As a stored
    // state is an unsigned byte, -1 cannot be mistaken for one.
    int StateAt(const std::string& fragment) const
    {
        for (const auto& e : Entries())
            if (e.text.find(fragment) != std::string::npos)
                return e.state;
        return -1;
    }

protected:
    void PostText(std::string_view text) override { Add(text); }
    void PostTextLevel(uint8_t, std::string_view text) override { Add(text); }

private:
    // The state is copied on the thread that logs, before the call returns, so it belongs to that
    // message and not to a later poll. The mutex covers just the list, which the test thread reads
    // through a copy while the sensor may still be logging.
    void Add(std::string_view text)
    {
        uint8_t status[109];
        data_.CopyStatus(status);
        std::lock_guard lock(mutex_);
        entries_.push_back({std::string(text), status[8]});
    }
    SensorData& data_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The sensor object with the simulated unit on "COM93:", run on a clock five times faster.
class AuxSensorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The port name in this file has to match the one the simulator is exported under below,
        // otherwise the sensor would open something else.
        const fs::path cfg = root.Path() / "D/KVD/CFG";
        fs::create_directories(cfg);
        std::ofstream(cfg / "factory_ec.cfg") << "SENSOR_SERIAL_NUMBER = \"QX1-007\"\n"
                                                 "AUXSENSOR_COMM_PORT = \"COM93:\"\n"
                                                 "AUXSENSOR_COMM_CFG = \"115200,N,8,1,10000\"\n";
        ASSERT_TRUE(simulator.Start()) << simulator.LastError();
        ASSERT_TRUE(simulator.ExportAsComPort("COM93:"));
        aux.SetHub(&data);
        aux.SetLogger(&sink);
    }

    uint8_t PowerState()
    {
        uint8_t status[109];
        data.CopyStatus(status);
        return status[8];
    }
    float FloatAt(std::size_t offset)
    {
        uint8_t status[109];
        data.CopyStatus(status);
        float value = 0.0f;
        std::memcpy(&value, status + offset, sizeof value);
        return value;
    }
    // Polls the power state until `final` (or the time-out), keeping each new value.
    std::vector<int> WatchStates(uint8_t final)
    {
        // Starting with the current state keeps back() valid from the first poll. A state shorter
        // than the 1 ms polling step can be missed, which is why 42 is checked through the sink.
        // The wait result is dropped, so callers must check that the last entry is the state they
        // wanted.
        std::vector<int> seen{PowerState()};
        WaitFor([&] {
            const int state = PowerState();
            if (state != seen.back())
                seen.push_back(state);
            return state == final;
        });
        return seen;
    }

    // Members are destroyed in reverse order, so aux goes first and its threads end while the
    // sink, data, simulator and clock they may use still exist. Keep aux last.
    ScopedKvdRoot root;
    platform::ScaledClock clock{5.0};
    platform::ScopedTestClock useClock{clock};
    std::shared_ptr<devices::AuxSensorUnit> unit = std::make_shared<devices::AuxSensorUnit>();
    devices::SerialDeviceSimulator simulator{unit, "aux sensor"};
    SensorData data;
    StateSink sink{data};
    AuxSensor aux;
};

}  // namespace

TEST_F(AuxSensorTest, PowerUpReadsLinesIntoTheCtdFields)
{
    EXPECT_EQ(PowerState(), AuxSensor::kPowerDown);
    aux.RequestPowerUp();
    const std::vector<int> states = WatchStates(AuxSensor::kReading);
    EXPECT_EQ(states.front(), 40);
    EXPECT_EQ(states.back(), 43);
    EXPECT_NE(std::find(states.begin(), states.end(), 41), states.end());
    EXPECT_EQ(sink.StateAt("Initializing the Aux Sensor ..."), 42);
    EXPECT_TRUE(sink.Contains("     Aux Sensor Initialization Complete"));

    ASSERT_TRUE(WaitFor([&] { return sink.Contains("TEMPORARY: AUX_SENSOR read: 12.5D 15.2C 42.1M"); }));
    EXPECT_EQ(FloatAt(88), 15.2f);
    EXPECT_EQ(FloatAt(92), kSalinity421);
    EXPECT_EQ(FloatAt(96), 12.5f);
    EXPECT_TRUE(aux.IsPowered());

    aux.RequestPowerDown();
    ASSERT_TRUE(WaitFor([&] { return !aux.IsPowered(); }));
    EXPECT_EQ(PowerState(), AuxSensor::kPowerDown);
    EXPECT_TRUE(sink.Contains("Powering down AuxSensor Unit..."));

    // Each power-up opens the port again.
    aux.RequestPowerUp();
    EXPECT_EQ(WatchStates(AuxSensor::kReading).back(), 43);
    // A second power-up while the port is open restarts it instead of failing on the open.
    aux.RequestPowerUp();
    // The state is still 43 from the previous power-up, so WatchStates alone would return at once.
    // Seeing kPoweringUp first proves that a restart took place.
    ASSERT_TRUE(WaitFor([&] { return PowerState() == AuxSensor::kPoweringUp; }));
    EXPECT_EQ(WatchStates(AuxSensor::kReading).back(), 43);
}

TEST_F(AuxSensorTest, BadPortGivesStateFortyFiveAndTheNextPowerUpRetries)
{
    // Points COM93: at a path that does not exist, so the open fails. The second ExportAsComPort
    // below makes the name usable again for the retry.
    setenv("KVD_COM93", (root.Path() / "no-such-port").c_str(), 1);
    aux.RequestPowerUp();
    ASSERT_TRUE(WaitFor([&] { return PowerState() == AuxSensor::kFailed; }));
    EXPECT_TRUE(sink.Contains("AuxSensor ERROR: opening COM93:"));
    EXPECT_TRUE(sink.Contains("     Aux Sensor Initialization ERROR - restart"));
    // A failed start still counts as powered; only IsInitialised tells it apart from a working
    // one.
    EXPECT_TRUE(aux.IsPowered());
    EXPECT_FALSE(aux.IsInitialised());
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(sink.Contains("TEMPORARY: AUX_SENSOR read"));  // the reader stays idle

    ASSERT_TRUE(simulator.ExportAsComPort("COM93:"));
    aux.RequestPowerUp();
    ASSERT_TRUE(WaitFor([&] { return PowerState() == AuxSensor::kReading; }));
    ASSERT_TRUE(WaitFor([&] { return FloatAt(96) == 12.5f; }));
}

TEST_F(AuxSensorTest, PowerDownWhileNotPoweredStillSwitchesOff)
{
    // The state is written straight into the shared data, without any power-up, so the sensor
    // itself has never been on when the power-down request arrives.
    data.SetAuxPowerState(45);
    aux.RequestPowerDown();
    ASSERT_TRUE(WaitFor([&] { return PowerState() == AuxSensor::kPowerDown; }));
    EXPECT_TRUE(sink.Contains("Powering down AuxSensor Unit..."));
}

TEST_F(AuxSensorTest, GarbageLinesAreLoggedAndChangeNothing)
{
    // The three different values show whether a bad line overwrote a field. They land at offsets
    // 88, 96 and 92 in argument order, so the checks below read 1, 3, 2.
    data.SetCTD(1.0f, 2.0f, 3.0f);
    unit->SetLine(std::string("\x01\x02\xff garbage 12C\r\n", 16));
    aux.RequestPowerUp();
    ASSERT_TRUE(WaitFor([&] { return sink.Contains("garbage 12C"); }));
    EXPECT_EQ(FloatAt(88), 1.0f);
    EXPECT_EQ(FloatAt(92), 3.0f);
    EXPECT_EQ(FloatAt(96), 2.0f);
    EXPECT_EQ(PowerState(), AuxSensor::kReading);
    unit->SetLine(std::string(3000, '7') + "\r\n");  // longer than one read and than a token
    std::this_thread::sleep_for(400ms);
    unit->SetLine(devices::AuxSensorUnit::kDefaultLine);
    // Pressure was not 12.5 before the default line came back, so reaching it shows that the
    // reader got over the oversized line and parses again.
    ASSERT_TRUE(WaitFor([&] { return FloatAt(96) == 12.5f; }));
}

TEST_F(AuxSensorTest, UnitGoingAwayAndShutdownWhileReading)
{
    aux.RequestPowerUp();
    ASSERT_TRUE(WaitFor([&] { return FloatAt(96) == 12.5f; }));
    simulator.Stop();  // the line goes dead under the reader
    std::this_thread::sleep_for(300ms);
    // The destructor (end of the test) stops and joins both threads within the read time-out.
}
