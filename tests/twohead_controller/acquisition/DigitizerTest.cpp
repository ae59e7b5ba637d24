/*
 * Drives the digitizer against a simulated scope and checks both the driver calls it makes and
 * what ends up in the raw record. A test opens the board, configures it for a line, takes a raw
 * record from a pool of the same layout, then initiates, arms and fetches. The armed flag is
 * shared between threads: clearing it during a fetch is the stop, and a completed fetch clears it
 * too. The fixture's scaled clock makes seconds of head time pass in a fraction of a wall second.
 * Errors are judged by the texts in the recording sink.
 */
#include "twohead_controller/Digitizer.h"

#include "devices/SimScope.h"
#include "platform/Clock.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/RecordingSink.h"
#include "twohead_controller/HeadStatus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

HeadParameters DigitizerParams()
{
    HeadParameters p = DefaultHeadParameters();
    p.digRefPosT0Cnts = 75;
    p.digitizerVoltageRangeV = 0.5f;
    p.triggerLevelVolt = 0.05;
    p.triggerCouplingType = 1;
    return p;
}

// In the fetch tests n and s must be those given to Pool, since the fetched waveforms go into a
// record laid out for exactly these counts.
GuiConfig DigitizerConfig(uint32_t n, uint32_t s)
{
    GuiConfig config;
    config.bytes[GuiConfig::kGain] = 3;
    config.Set(GuiConfig::kSamples, s);
    config.Set(GuiConfig::kLinesOfSight, n);
    config.Set(GuiConfig::kPoints, 1u);
    return config;
}

class DigitizerTest : public ::testing::Test {
protected:
    DigitizerTest() : scoped_(clock_) {}

    // A pool with `count` raw records of the layout.
    void Pool(uint32_t n, uint32_t s, size_t count = 2)
    {
        // The budgets are in bytes, so the pool holds `count` raw records and one range record.
        // For two records of 2500 by 400 the raw part is 2 x 2,050,035 = 4,100,070 bytes.
        pool_ = std::make_unique<RecordPool>(nullptr, records::PoolBudget{count * records::RawRecordSize(n, s),
                                                                          records::RangeRecordSize(n, 1)});
        pool_->Build();
        pool_->Rebuild({n, s, 1});
    }

    // The order of these members matters: scoped_ is built on clock_, and digitizer_ on scope_,
    // log_ and status_, so those are constructed first and destroyed last. At a scale of 20, five
    // seconds of head time take about 0.25 s.
    platform::ScaledClock clock_{20.0};
    platform::ScopedTestClock scoped_;
    RecordingSink log_;
    HeadStatus status_;
    devices::SimScope scope_;
    Digitizer digitizer_{scope_, &log_, status_, DigitizerParams()};
    std::unique_ptr<RecordPool> pool_;
};

TEST_F(DigitizerTest, OpenAndConfigureSetTheDeviceUpInOrder)
{
    ASSERT_TRUE(digitizer_.Open());
    EXPECT_EQ(status_.Read<float>(nxstatus::kDigitizerTemperature), 35.0f);
    // Whatever Open called is dropped, so the list below holds the calls of Configure alone.
    scope_.ClearCalls();
    ASSERT_TRUE(digitizer_.Configure(DigitizerConfig(2500, 400)));
    // The list is compared as a whole, so an extra, missing or moved call fails the test, as does
    // a number that is formatted differently.
    const std::vector<std::string> expected = {
        "ResetDevice",
        "SetAttributeReal64(1250103,50)",
        "ConfigureVertical(0.5)",
        "ConfigureChanCharacteristics",
        "ConfigureHorizontalTiming(5e+09,400,18.75,2500)",
        "ActualNumWfms",
        "ConfigureTriggerEdge(0,0.05)",
        "SetAttributeReal64(1150075,50)",
        "SetAttributeReal64(1150075,50)",
        "SetAttributeReal64(1150321,1000)",
        "ExportSignal(4,VAL_PFI_0)",
        "SetAttributeBoolean(1150068,1)",
    };
    EXPECT_EQ(scope_.Calls(), expected);
    const devices::SimScopeState state = scope_.State();
    EXPECT_EQ(state.inputImpedance, 50.0);
    EXPECT_EQ(state.maxInputFrequency, -1.0);
    EXPECT_EQ(state.triggerSlope, 1);
    EXPECT_EQ(state.triggerCoupling, 1);
    EXPECT_TRUE(state.enforceRealtime);
    EXPECT_TRUE(state.channelEnabled);
}

TEST_F(DigitizerTest, AFailingStepEndsTheConfigurationWithTheDriversTexts)
{
    ASSERT_TRUE(digitizer_.Open());
    scope_.ClearCalls();
    // In a good configuration this is the third call, so steps before it succeed and many after it
    // must not be made.
    scope_.InjectStatus("ConfigureVertical", devices::kScopeInjectedFault);
    EXPECT_FALSE(digitizer_.Configure(DigitizerConfig(500, 400)));
    EXPECT_TRUE(log_.Contains("niScope_ConfigureVertical: status -2008: simulated fault"));
    EXPECT_EQ(scope_.Calls().back(), "ConfigureVertical(0.5)") << "nothing after the failed step";
}

TEST_F(DigitizerTest, ALineOf2500IsFetchedInChunksOfAtMost100)
{
    Pool(2500, 400);
    ASSERT_TRUE(digitizer_.Open());
    ASSERT_TRUE(digitizer_.Configure(DigitizerConfig(2500, 400)));
    records::RawRecord record = pool_->TakeFreeRaw();
    ASSERT_TRUE(digitizer_.Initiate());
    digitizer_.SetArmed(true);
    EXPECT_EQ(digitizer_.FetchLine(record), Digitizer::Fetch::Complete);
    EXPECT_FALSE(digitizer_.Armed());
    const devices::SimScopeState state = scope_.State();
    EXPECT_EQ(state.recordsFetched, 2500);
    // 2500 records at no more than 100 a call need at least 25 calls. More are allowed, since a
    // poll may find fewer than 100 ready.
    EXPECT_GE(state.fetchCalls, 25);
    // The simulated shots come 5000 a second here and times count from the line's first record, so
    // the last one is at 2499 / 5000 = 0.4998 s.
    EXPECT_NEAR(record.LineTime(2499), 2499 / 5000.0, 1e-9);
    EXPECT_EQ(record.LineTime(0), 0.0);
    const auto wave = record.Waveform(1234);
    // Only the first 100 of the 400 samples are searched; a higher sample further on would not
    // count.
    EXPECT_NEAR(std::max_element(wave.begin(), wave.begin() + 100) - wave.begin(), 62, 2);
}

TEST_F(DigitizerTest, AStopDuringAFetchIsCancelledAndCopiesNothing)
{
    // On the wall clock: the line then takes 5 s, and the stop lands within it however late a
    // loaded machine runs this thread (at the fixture's 20x the whole line took 0.25 s and had
    // been fetched before the test saw its first hundred lines of sight).
    platform::ScaledClock wallClock{1.0};
    // Replaces the fixture's clock for this test alone. wallClock is declared first so that it
    // outlives the object built on it.
    platform::ScopedTestClock onTheWallClock(wallClock);
    Pool(2500, 400);
    ASSERT_TRUE(digitizer_.Open());
    ASSERT_TRUE(digitizer_.Configure(DigitizerConfig(2500, 400)));
    records::RawRecord record = pool_->TakeFreeRaw();
    // A marker in every sample: although the scope hands over at least 100 records before the
    // stop, a single chunk copied into the record would show as something other than -7.
    std::fill(record.Samples16().begin(), record.Samples16().end(), int16_t{-7});
    scope_.SetShotRate(500.0);
    ASSERT_TRUE(digitizer_.Initiate());
    digitizer_.SetArmed(true);
    // The future's destructor waits for the task, so an ASSERT that leaves the test early still
    // lets FetchLine return before record is destroyed. That holds only while record is declared
    // before fetch.
    auto fetch = std::async(std::launch::async, [&] { return digitizer_.FetchLine(record); });
    ASSERT_TRUE(WaitUntil([&] { return scope_.State().recordsFetched >= 100; }, 20s, 1ms));
    digitizer_.SetArmed(false);  // the stop, from another thread
    ASSERT_EQ(fetch.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(fetch.get(), Digitizer::Fetch::Cancelled);
    EXPECT_LT(scope_.State().recordsFetched, 2500);
    EXPECT_TRUE(std::all_of(record.Samples16().begin(), record.Samples16().end(), [](int16_t v) { return v == -7; }))
        << "the record keeps what it held; nothing stale becomes a line";
}

TEST_F(DigitizerTest, AFetchLeftWaitingForShotsTheStopEndedIsCancelledWithoutAnError)
{
    // The stop lands between the poll that counted the line's next records and the fetch of
    // them: the laser stops firing and the board is disarmed while the fetch is held, so the
    // fetch then waits for records that never come and the driver says they were not acquired
    // in time. That is the stop's doing: the line ends as cancelled, nothing is said as an error.
    Pool(500, 400);
    ASSERT_TRUE(digitizer_.Open());
    ASSERT_TRUE(digitizer_.Configure(DigitizerConfig(500, 400)));
    records::RawRecord record = pool_->TakeFreeRaw();
    std::fill(record.Samples16().begin(), record.Samples16().end(), int16_t{-7});
    std::atomic<bool> firing{true};
    scope_.SetTriggerSource([&] { return firing.load(); });
    std::promise<void> entered;
    std::future<void> fetchEntered = entered.get_future();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> fetches{0};
    scope_.SetFetchHook([&] {
        // fetch_add returns the old count, so only the first fetch is held. A second set_value on
        // the promise would throw.
        if (fetches.fetch_add(1) != 0)
            return;
        entered.set_value();
        released.wait_for(20s);
    });
    ASSERT_TRUE(digitizer_.Initiate());
    digitizer_.SetArmed(true);
    auto fetch = std::async(std::launch::async, [&] { return digitizer_.FetchLine(record); });
    const bool held = fetchEntered.wait_for(20s) == std::future_status::ready;
    if (held) {
        firing.store(false);         // the stop ends the shots...
        digitizer_.SetArmed(false);  // ...and disarms the board, from another thread
    }
    // Released before the assertion and whether or not a fetch was held, so that a fetch arriving
    // late is not kept in the hook for its full 20 s.
    release.set_value();
    ASSERT_TRUE(held) << "no fetch was made";
    ASSERT_EQ(fetch.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(fetch.get(), Digitizer::Fetch::Cancelled);
    EXPECT_EQ(fetches.load(), 1) << "the line ends at the fetch the stop left waiting";
    EXPECT_FALSE(log_.Contains("niScope_FetchBinary16"));
    for (const RecordingSink::Entry& entry : log_.Entries())
        EXPECT_NE(entry.level, kLevelError) << entry.text;
    EXPECT_EQ(scope_.State().recordsFetched, 0);
    EXPECT_TRUE(std::all_of(record.Samples16().begin(), record.Samples16().end(), [](int16_t v) { return v == -7; }))
        << "the record keeps what it held; nothing stale becomes a line";
}

TEST_F(DigitizerTest, NoTriggerFailsTheLineAfterFiveSeconds)
{
    Pool(500, 400);
    ASSERT_TRUE(digitizer_.Open());
    ASSERT_TRUE(digitizer_.Configure(DigitizerConfig(500, 400)));
    scope_.SetTrigger(false);
    records::RawRecord record = pool_->TakeFreeRaw();
    ASSERT_TRUE(digitizer_.Initiate());
    digitizer_.SetArmed(true);
    const auto start = platform::Now();
    EXPECT_EQ(digitizer_.FetchLine(record), Digitizer::Fetch::Failed);
    // Both times come from the platform clock, so 5.0 is head time. Only the lower bound is
    // checked, as a loaded machine can add to the wait.
    EXPECT_GE(std::chrono::duration<double>(platform::Now() - start).count(), 5.0);
    EXPECT_TRUE(log_.Contains("Error, Check External RF cable - no trigger."));
}

TEST_F(DigitizerTest, LateRecordsWithinFiveSecondsStillCompleteTheLine)
{
    Pool(500, 400);
    ASSERT_TRUE(digitizer_.Open());
    ASSERT_TRUE(digitizer_.Configure(DigitizerConfig(500, 400)));
    scope_.SetShotRate(125.0);  // the line takes 4 s: far more than 20 polling rounds
    records::RawRecord record = pool_->TakeFreeRaw();
    ASSERT_TRUE(digitizer_.Initiate());
    digitizer_.SetArmed(true);
    EXPECT_EQ(digitizer_.FetchLine(record), Digitizer::Fetch::Complete);
    EXPECT_FALSE(log_.Contains("no trigger"));
}

TEST_F(DigitizerTest, TemperatureGoesToTheStatusBlock)
{
    ASSERT_TRUE(digitizer_.Open());
    scope_.SetTemperature(51.5);
    digitizer_.ReadTemperature();
    EXPECT_EQ(status_.Read<float>(nxstatus::kDigitizerTemperature), 51.5f);
    // The injection takes the simulator's name for the call, while the log shows the driver's own
    // function name, so the two strings differ.
    scope_.InjectStatus("GetAttributeReal64", devices::kScopeInjectedFault);
    digitizer_.ReadTemperature();
    EXPECT_TRUE(log_.Contains("niScope_GetAttributeViReal64: status -2008: simulated fault"));
    EXPECT_EQ(status_.Read<float>(nxstatus::kDigitizerTemperature), 51.5f) << "a failed read keeps the last value";
}

}  // namespace
