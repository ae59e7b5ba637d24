// The Status Thread on a manual clock (every pause of the thread moves the clock on at once, so
// minutes pass in moments) with a recording link: the status packet every pass, the time packet
// on the first pass and every 60 s when GPS_SYNC_CLOCK asks for it, the power-board and supply
// poll every 20 s, and no hardware reads at all while a scan runs.
#include "devices/SimDaq.h"
#include "platform/Clock.h"
#include "protocol/StatusBlock.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/core/StatusReporter.h"
#include "sensor_controller/scan/Scanner.h"
#include "tests/sensor_controller/ControllerProcess.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

double Seconds(platform::SteadyTime t)
{
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Records every status packet with the clock time and the time flag. A changed 5 V reading marks
// a supply poll; the link then moves the simulated supply on, so the next poll shows too.
class RecordingLink final : public StatusLink {
public:
    explicit RecordingLink(devices::SimDaq& daq) : daq_(daq) {}

    struct Pass {
        double seconds;
        bool sendTime;
    };
    // What went out on the link, in order: a text, or a status packet (a poll's first or not).
    struct Sent {
        std::string text;  // empty for a status packet
        bool poll = false;
    };

    bool IsConnected() const override { return true; }
    bool SendStatus(const uint8_t* block, bool sendTime) override
    {
        StatusBlock status;
        std::memcpy(&status, block, sizeof status);
        std::lock_guard lock(mutex_);
        passes_.push_back({Seconds(platform::Now()), sendTime});
        const bool poll = status.Supply5V != lastSupply_;
        sent_.push_back({"", poll});
        if (poll) {
            lastSupply_ = status.Supply5V;
            polls_.push_back(passes_.back().seconds);
            daq_.SetSupplies(4.5 + 0.01 * static_cast<double>(polls_.size()), 3.3);
        }
        return true;
    }
    bool SendText(uint8_t, std::string_view text) override
    {
        std::lock_guard lock(mutex_);
        sent_.push_back({std::string(text), false});
        return true;
    }
    bool SendEmergency(const std::array<uint8_t, 9>&) override { return true; }
    bool SendScanLog(const ScanLogPacket&) override { return true; }

    std::vector<Pass> Passes()
    {
        std::lock_guard lock(mutex_);
        return passes_;
    }
    std::vector<Sent> SentInOrder()
    {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<double> Polls()
    {
        std::lock_guard lock(mutex_);
        return polls_;
    }
    double LastSeconds()
    {
        std::lock_guard lock(mutex_);
        return passes_.empty() ? 0.0 : passes_.back().seconds;
    }

private:
    devices::SimDaq& daq_;
    std::mutex mutex_;
    std::vector<Pass> passes_;
    std::vector<Sent> sent_;
    std::vector<double> polls_;
    float lastSupply_ = 5.0f;  // the status block's default
};

class StatusThreadTest : public ::testing::Test {
protected:
    // Replaces one line of the controller's parameter file.
    void ReplaceParamLine(const std::string& line, const std::string& replacement)
    {
        const auto params = root.Path() / "D" / "KVD" / "CFG" / "params_ec.cfg";
        std::string text;
        {
            std::ifstream in(params);
            text.assign(std::istreambuf_iterator<char>(in), {});
        }
        ASSERT_NE(text.find(line), std::string::npos) << text;
        text.replace(text.find(line), line.size(), replacement);
        WriteFile(params, text);
    }
    void Start(int gpsSyncClock)
    {
        WriteGoodParameterFiles(root.Path());
        ASSERT_NO_FATAL_FAILURE(ReplaceParamLine("GPS_SYNC_CLOCK = 0", "GPS_SYNC_CLOCK = " + std::to_string(gpsSyncClock)));

        scanner.SetHub(&data);
        scanner.SetLogger(&sink);
        ASSERT_TRUE(scanner.Initialize());
        data.SetComponents(reporter.get(), nullptr, nullptr, &scanner, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr);
        data.SetReady();
        start = Seconds(platform::Now());
        reporter->SetHub(&data);
        reporter->SetLink(&link);
        reporter->Init();
    }
    // Waits (real time, bounded) until the thread has run `seconds` of the test clock.
    bool RunFor(double seconds)
    {
        const double until = Seconds(platform::Now()) + seconds;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (link.LastSeconds() < until) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    int HardwareReads()
    {
        int reads = 0;
        for (const auto& call : daq.Calls())
            reads += call.task == "PowerBrdIN" || call.task == "ScannerAZIN" || call.task == "ScannerELIN" ||
                     call.task == "ScannerAZELIN";
        return reads;
    }

    ScopedKvdRoot root;
    platform::ManualClock clock;
    platform::ScopedTestClock useClock{clock};
    devices::SimDaq daq;
    RecordingSink sink;
    SensorData data;
    Scanner scanner{daq};
    RecordingLink link{daq};
    double start = 0.0;
    // Made last and stopped first: its thread uses everything above.
    std::unique_ptr<StatusReporter> reporter = std::make_unique<StatusReporter>();

    void TearDown() override { reporter.reset(); }
};

}  // namespace

TEST_F(StatusThreadTest, PowerBoardAndSuppliesArePolledEveryTwentySeconds)
{
    Start(0);
    ASSERT_TRUE(RunFor(105.0));
    reporter.reset();
    const auto passes = link.Passes();
    // A status packet every 150 ms of the clock.
    ASSERT_GT(passes.size(), 600u);
    for (std::size_t i = 1; i < passes.size(); ++i)
        EXPECT_NEAR(passes[i].seconds - passes[i - 1].seconds, 0.15, 0.05) << "pass " << i;
    const auto polls = link.Polls();
    ASSERT_GE(polls.size(), 5u);
    EXPECT_GT(polls[0] - start, 20.0);
    EXPECT_LT(polls[0] - start, 20.5);
    for (std::size_t i = 1; i < polls.size(); ++i) {
        EXPECT_GT(polls[i] - polls[i - 1], 20.0) << "poll " << i;
        EXPECT_LT(polls[i] - polls[i - 1], 20.5) << "poll " << i;
    }
}

// GPS_SYNC_CLOCK 0: the GUI sets the sensor's clock, so no time packet goes out. Any other value:
// one on the first pass and then every 60 s.
class StatusThreadTimeTest : public StatusThreadTest, public ::testing::WithParamInterface<int> {};

TEST_P(StatusThreadTimeTest, TimePacketOnTheFirstPassThenEverySixtySecondsWhenAskedFor)
{
    const int gps = GetParam();
    Start(gps);
    ASSERT_TRUE(RunFor(130.0));
    reporter.reset();
    std::vector<double> times;
    const auto passes = link.Passes();
    for (const auto& pass : passes)
        if (pass.sendTime)
            times.push_back(pass.seconds);
    if (gps == 0) {
        EXPECT_TRUE(times.empty());
        return;
    }
    ASSERT_EQ(times.size(), 3u);
    EXPECT_EQ(times[0], passes.front().seconds);
    EXPECT_GT(times[1] - times[0], 60.0);
    EXPECT_LT(times[1] - times[0], 60.5);
    EXPECT_GT(times[2] - times[1], 60.0);
    EXPECT_LT(times[2] - times[1], 60.5);
}

INSTANTIATE_TEST_SUITE_P(GpsSyncClock, StatusThreadTimeTest, ::testing::Values(0, 1, 2));

// While a scan runs the scan owns the I/O device: no power-board, supply or mirror-angle reads;
// they come back when it ends.
TEST_F(StatusThreadTest, NoHardwarePollsWhileScanning)
{
    data.SetScanning(true);
    Start(0);
    daq.ClearCalls();
    ASSERT_TRUE(RunFor(65.0));
    EXPECT_EQ(HardwareReads(), 0);
    EXPECT_TRUE(link.Polls().empty());

    data.SetScanning(false);
    ASSERT_TRUE(RunFor(25.0));
    EXPECT_GT(HardwareReads(), 0);
    EXPECT_FALSE(link.Polls().empty());
}

// A text logged while a pass polls the hardware goes out before that pass's status: a GUI that
// acts on the status (closes its links once a scan is seen ended) has heard what was said
// before the change. Here the power board runs over its temperature limit; the monitor's fault
// text is logged at the poll that finds it there long enough.
TEST_F(StatusThreadTest, ATextLoggedAtAPollGoesOutBeforeThatPollsStatus)
{
    daq.SetBoardTemperature(90.0);
    Start(0);
    ASSERT_NO_FATAL_FAILURE(ReplaceParamLine("EMERGENCY_SHUTDOWN = \"true\"", "EMERGENCY_SHUTDOWN = \"false\""));
    ASSERT_TRUE(data.Init());  // the fault monitor reads its settings and logs through the reporter
    ASSERT_TRUE(RunFor(200.0));
    reporter.reset();
    const auto sent = link.SentInOrder();
    const auto fault = std::find_if(sent.begin(), sent.end(), [](const RecordingLink::Sent& s) {
        return s.text.find("SENSOR IS IN FAULT") != std::string::npos;
    });
    ASSERT_NE(fault, sent.end());
    const auto status = std::find_if(fault, sent.end(), [](const RecordingLink::Sent& s) { return s.text.empty(); });
    ASSERT_NE(status, sent.end());
    EXPECT_TRUE(status->poll) << "the fault text went out after the status of the poll that found the fault";
}
