#pragma once
// What the pan-tilt driver tests share: a parameter set with fast axes, a simulated unit on a
// pseudo-terminal exported as COM8, the platform clock running fast (the simulated units move in
// the same scaled time, so every fixed pause of the drivers passes quickly), bounded real-time
// waits, and a look at the transcript of the line.
#include "devices/serial/PanTiltSimulator.h"
#include "platform/Clock.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/pantilt/PanTiltSidus250.h"
#include "tests/sensor_controller/ControllerProcess.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pantilt_test {

using namespace std::chrono_literals;

// Waits in real time, bounded, until the condition holds.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

inline uint8_t StatusByte(SensorData& data)
{
    uint8_t block[109] = {};
    data.CopyStatus(block);
    return block[6];
}

// The drivers log the end of an initialisation or of a move before they publish the status byte
// that goes with it: a test that reads the byte after seeing the text waits for the byte too.
// Initialisation ended: initialised, or failed with the fault bit.
inline bool WaitInitPublished(SensorData& data, std::chrono::milliseconds timeout = 30s)
{
    return WaitUntil([&] { return (StatusByte(data) & (PANTILT_INITIALISED | PANTILT_FAULT)) != 0; }, timeout);
}

// Move ended: motion complete, no longer moving.
inline bool WaitMoveEndPublished(SensorData& data, std::chrono::milliseconds timeout = 30s)
{
    return WaitUntil([&] { return (StatusByte(data) & (PANTILT_MOVING | PANTILT_MOTION_COMPLETE)) == PANTILT_MOTION_COMPLETE; },
                     timeout);
}

inline PanTiltCFG Position(SensorData& data)
{
    PanTiltCFG position{};
    data.GetPanTiltPosition(&position);
    return position;
}

inline int Count(const std::vector<std::string>& list, const std::string& item)
{
    int n = 0;
    for (const auto& s : list)
        n += s == item;
    return n;
}

inline std::vector<std::string> StartingWith(const std::vector<std::string>& list, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const auto& s : list)
        if (s.rfind(prefix, 0) == 0)
            out.push_back(s);
    return out;
}

// The controller parameter keys the drivers read, with fast axes (14 deg/s); tests change some.
inline std::map<std::string, std::string> DefaultPanTiltKeys()
{
    return {{"PAN_PRE_HOME_ANGLE", "0.0"},   {"TILT_PRE_HOME_ANGLE", "0.0"},    {"PAN_SPEED_DEG_SEC", "14.0"},
            {"TILT_SPEED_DEG_SEC", "14.0"},  {"PAN_OVERSHOOT_DEG", "4.0"},      {"PAN_HOME_TIMEOUT_SEC", "60"},
            {"TILT_HOME_TIMEOUT_SEC", "30"}, {"PAN_TILT_STABILITY_DEG", "0.3"}};
}

class PanTiltTest : public ::testing::Test {
protected:
    static constexpr double kClockFactor = 5.0;

    void SetUp() override { WriteParameters(DefaultPanTiltKeys()); }

    void WriteParameters(const std::map<std::string, std::string>& keys)
    {
        WriteGoodParameterFiles(root.Path());
        std::string text =
            "RAW_ARCHIVE_PATH = \"D:\\DATA\"\nINU = \"NONE\"\nCTD = \"OPERATOR\"\nEMERGENCY_SHUTDOWN = \"true\"\n"
            "L_D_CABLE_SET = \"PRIMARY\"\nGPS_SYNC_CLOCK = 0\n";
        for (const auto& [key, value] : keys)
            text += key + " = " + value + "\n";
        WriteFile(root.Path() / "D" / "KVD" / "CFG" / "params_ec.cfg", text);
    }

    std::unique_ptr<devices::PanTiltSimulator> Simulator(const char* model, const devices::PanTiltUnitOptions& options = {})
    {
        auto sim = devices::PanTiltSimulator::Create(model, options);
        if (sim)
            sim->Device().ExportAsComPort("COM8:");
        return sim;
    }

    // Simulated seconds since `start`, on the test clock.
    static double SimSecondsSince(platform::SteadyTime start)
    {
        return std::chrono::duration<double>(platform::Now() - start).count();
    }

    ScopedKvdRoot root;
    RecordingSink sink;
    platform::ScaledClock clock{kClockFactor};
    platform::ScopedTestClock useClock{clock};
    SensorData data;
};

// Every byte the driver published as the status byte, in order. The step-controller drivers
// publish every event they apply, so the events they apply are the bytes the GUI sees.
class StatusLog {
public:
    void Add(uint8_t status)
    {
        std::lock_guard lock(mutex_);
        if (bytes_.empty() || bytes_.back() != status)
            bytes_.push_back(status);
    }
    std::vector<uint8_t> Bytes()
    {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    void Clear()
    {
        std::lock_guard lock(mutex_);
        bytes_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<uint8_t> bytes_;
};

// The step-controller driver (SS250, or SS350 through its profile) with its status events
// recorded. Its destructor joins the driver thread before the log goes away.
class RecordedSidus250 : public PanTiltSidus250 {
public:
    RecordedSidus250() = default;
    explicit RecordedSidus250(const Profile& profile) : PanTiltSidus250(profile) {}
    ~RecordedSidus250() override { ShutDown(); }

    uint8_t ApplyStatusEvent(uint8_t event) override
    {
        const uint8_t next = PanTiltSidus250::ApplyStatusEvent(event);
        log.Add(next);
        return next;
    }
    StatusLog log;
};

}  // namespace pantilt_test
