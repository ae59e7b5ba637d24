/*
 * Checks how ZDA time sentences and the PPS counter together set the head's clock. The counter
 * gives the microseconds from the pulse to the sentence, and the clock is set to the sentence's
 * time plus that delay. The first two sentences merely line up the counter, so a test sends them
 * before the one it examines. Most tests pass sentences straight to HandleDatagram on a clock
 * moved by hand; the last two go through Init, one of them with real local sockets. The head
 * clock's count of settings tells a correction from a sentence that was ignored.
 */
#include "devices/PpsCounter.h"
#include "devices/UdpLink.h"
#include "devices/ZdaSentence.h"
#include "platform/Clock.h"
#include "platform/PowerControl.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/RecordingSink.h"
#include "twohead_controller/HeadStatus.h"
#include "twohead_controller/ZdaTimeSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace zda = devices::zda;
namespace ts = timesyncstatus;

namespace {

// Stands in for the counter hardware. The count and the re-arm tally are atomic because the link
// test has the synchroniser running on its own thread while the test looks on.
class FakePpsCounter final : public devices::PpsCounter {
public:
    bool Setup() override { return setupResult; }
    uint32_t ReadCount() override { return count.load(); }
    void Rearm() override { ++rearms; }

    // A plain bool, so a test must change it before Init.
    bool setupResult = true;
    // 150 ms in microseconds, within the 250 ms limit the tests use, so an untouched counter gives
    // a valid delay. Zero means that no pulse has arrived since the last re-arm.
    std::atomic<uint32_t> count{150000};
    std::atomic<int> rearms{0};
};

// Cuts the built sentence down to the fixed block size, so the tests hand over the same bytes that
// LastSentence later returns.
std::string Datagram(const zda::ZdaTime& t)
{
    return zda::Build(t).substr(0, zda::kDatagramBytes);
}

const zda::ZdaTime kNoon{2026, 12, 14, 12, 34, 56, 0};

// The synchronisation driven sentence by sentence on a clock that moves only by hand; the
// head's host clock reads 2026-12-14 12:34:50.000 and is not GPS time.
class ZdaTimeSyncTest : public ::testing::Test {
protected:
    ZdaTimeSyncTest() : scoped(clock)
    {
        // The host starts six seconds before kNoon, so a clock that was set is easy to tell from
        // one left alone. The factor 1000 turns milliseconds into the microseconds the head clock
        // takes.
        head.SetHostForTesting(zda::ToUtcMilliseconds({2026, 12, 14, 12, 34, 50, 0}) * 1000);
    }
    void Make(int32_t maxMsec = 250, int32_t minDiff = 50)
    {
        // Each call replaces the synchroniser, and the new one needs its two warm-up sentences
        // again.
        sync = std::make_unique<ZdaTimeSync>(&sink, status, 0, maxMsec, true, minDiff, pps, head,
                                             ZdaTimeSync::Settings{"127.0.0.1", ""});
    }
    // The two sentences that only line up the counter.
    void WarmUp()
    {
        // Compared with the count on entry, not with zero, because a test may already have set the
        // clock itself.
        const uint64_t sets = head.SetCount();
        ASSERT_TRUE(sync->HandleDatagram(Datagram(kNoon)));
        ASSERT_TRUE(sync->HandleDatagram(Datagram(kNoon)));
        ASSERT_EQ(head.SetCount(), sets);
    }
    uint16_t W(size_t offset) { return status.Read<uint16_t>(offset); }
    int64_t Ms(const zda::ZdaTime& t) { return zda::ToUtcMilliseconds(t); }

    platform::ManualClock clock;
    platform::ScopedTestClock scoped;
    RecordingSink sink;
    HeadStatus status;
    FakePpsCounter pps;
    HeadClock head;
    std::unique_ptr<ZdaTimeSync> sync;
};

TEST_F(ZdaTimeSyncTest, ThirdSentenceSetsTheSoftwareClockToTheSentencePlusTheDelay)
{
    struct Case {
        const char* name;
        zda::ZdaTime sentence;
        // Delay from pulse to sentence in microseconds. The status reports it in whole
        // milliseconds, so 151000 appears as 151.
        uint32_t counterUs;
        zda::ZdaTime expected;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"delay 151 ms", kNoon, 151000, {2026, 12, 14, 12, 34, 56, 151},
         "Time Synchronization Achieved: 2026.12.14   12:34:56::0151"},
        {"carry into the minute", {2026, 12, 14, 12, 34, 59, 990}, 20000, {2026, 12, 14, 12, 35, 0, 10},
         "Time Synchronization Achieved: 2026.12.14   12:35:00::0010"},
        {"fraction .50", {2026, 12, 14, 12, 34, 56, 500}, 100000, {2026, 12, 14, 12, 34, 56, 600}, nullptr},
        {"carry into the next year", {2026, 12, 31, 23, 59, 59, 990}, 20000, {2027, 1, 1, 0, 0, 0, 10},
         "Time Synchronization Achieved: 2027.01.01   00:00:00::0010"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.Clear();
        // The previous case left the clock at its own result, and without this reset a case could
        // start from a corrected time.
        head.Set(head.HostMicroseconds());  // back to the host's time
        Make();
        pps.count = c.counterUs;
        WarmUp();
        ASSERT_TRUE(sync->HandleDatagram(Datagram(c.sentence)));
        EXPECT_TRUE(sync->Synchronised());
        // Exact equality works because the manual clock stands still between the setting and this
        // check. In the second case, 59.990 s plus 20 ms carries to 12:35:00.010.
        EXPECT_EQ(head.NowMilliseconds(), Ms(c.expected));
        if (c.message) {
            EXPECT_TRUE(sink.Contains(c.message));
        }
        EXPECT_EQ(status.Read<uint8_t>(nxstatus::kPpsGood), 1);
        EXPECT_EQ(W(ts::kPpsToZdaMs), c.counterUs / 1000);
    }
}

TEST_F(ZdaTimeSyncTest, LaterSentencesCorrectOnlyBeyondTheMinimumDifference)
{
    Make(250, 50);
    pps.count = 100000;
    WarmUp();
    ASSERT_TRUE(sync->HandleDatagram(Datagram(kNoon)));
    ASSERT_EQ(head.SetCount(), 1u);
    struct Case {
        // Positive when the head clock lags the true time, negative when it runs ahead.
        int behindMs;
        bool sets;
    };
    // The limit itself is not corrected: 50 ms off leaves the clock alone and 60 ms sets it, in
    // either direction.
    for (const Case c : {Case{40, false}, Case{-40, false}, Case{50, false}, Case{60, true}, Case{-60, true}}) {
        SCOPED_TRACE(c.behindMs);
        clock.Advance(1s);
        // After the first setting the clock reads 56.100 s. One second later it reads 57.100, and
        // taking off the 100 ms delay gives a sentence for 57.000.
        const zda::ZdaTime next = zda::FromUtcMilliseconds(head.NowMilliseconds() - 100);  // this second's edge
        head.Set((Ms(next) + 100 - c.behindMs) * 1000);
        // Taken after the test's own Set, so the difference below counts just what the
        // synchroniser did.
        const uint64_t sets = head.SetCount();
        ASSERT_TRUE(sync->HandleDatagram(Datagram(next)));
        EXPECT_EQ(head.SetCount() - sets, c.sets ? 1u : 0u);
        if (c.sets)
            EXPECT_EQ(head.NowMilliseconds(), Ms(next) + 100);
        else
            EXPECT_EQ(head.NowMilliseconds(), Ms(next) + 100 - c.behindMs);
    }
    // The first setting plus the five cases make six: a sentence counts as checked whether or not
    // it led to a correction.
    EXPECT_EQ(W(ts::kZdaChecked), 6);
    EXPECT_EQ(W(ts::kZdaChecked2), 6);
}

TEST_F(ZdaTimeSyncTest, BadSentencesNeverReachTheClock)
{
    Make();
    WarmUp();
    std::string wrongChecksum = Datagram(kNoon);
    // Position 35 is the last checksum digit. The swap yields a different character whatever the
    // digit was.
    wrongChecksum[35] = wrongChecksum[35] == '0' ? '1' : '0';
    const std::string good = zda::Build(kNoon);
    const std::string shifted = (good + good).substr(5, 36);  // a block read out of step
    EXPECT_FALSE(sync->HandleDatagram(wrongChecksum));
    EXPECT_FALSE(sync->HandleDatagram(shifted));
    EXPECT_FALSE(sync->HandleDatagram("hello"));
    EXPECT_TRUE(sink.Contains("Error: Invalid ZDA string received: "));
    // Still the two from the warm-up, so rejected blocks are not counted as sentences.
    EXPECT_EQ(sync->ZdaCount(), 2u);
    EXPECT_EQ(head.SetCount(), 0u);
    // A sentence with a good checksum but a date the calendar does not have.
    char body[] = "GPZDA,123456.00,30,02,2026,00,00";
    char text[64];
    std::snprintf(text, sizeof text, "$%s*%02X", body, zda::Checksum(body));
    // The return value speaks for the format and checksum, not for the date. 30 February is
    // accepted as a sentence but must not set the clock.
    EXPECT_TRUE(sync->HandleDatagram(text));
    EXPECT_EQ(head.SetCount(), 0u);
    EXPECT_FALSE(sync->Synchronised());
    // The next good one is still the first setting.
    ASSERT_TRUE(sync->HandleDatagram(Datagram(kNoon)));
    EXPECT_TRUE(sink.Contains("Time Synchronization Achieved"));
}

TEST_F(ZdaTimeSyncTest, PpsProblemsPostponeTheFirstSetting)
{
    Make(250, 50);
    WarmUp();
    pps.count = 260000;  // at or above the limit
    ASSERT_TRUE(sync->HandleDatagram(Datagram(kNoon)));
    EXPECT_TRUE(sink.Contains("Error: Time Sync, Invalid time from PPS to serial ZDA: 260 msec"));
    EXPECT_EQ(W(ts::kZdaRejected), 1);
    EXPECT_EQ(head.SetCount(), 0u);
    pps.count = 0;  // no edge since the re-arm
    ASSERT_TRUE(sync->HandleDatagram(Datagram(kNoon)));
    EXPECT_EQ(W(ts::kZdaWithoutPps), 1);
    EXPECT_FALSE(sink.Contains("PPS not received"));
    // A single missing pulse is merely counted. The error message and the cleared good flag come
    // once pulses have been missing for some seconds.
    clock.Advance(6s);
    ASSERT_TRUE(sync->HandleDatagram(Datagram(kNoon)));
    EXPECT_TRUE(sink.Contains("Error: Time Sync, PPS not received"));
    EXPECT_EQ(status.Read<uint8_t>(nxstatus::kPpsGood), 0);
    EXPECT_EQ(head.SetCount(), 0u);
    pps.count = 120000;
    ASSERT_TRUE(sync->HandleDatagram(Datagram(kNoon)));
    EXPECT_EQ(head.SetCount(), 1u);
    EXPECT_TRUE(sink.Contains("Time Synchronization Achieved: 2026.12.14   12:34:56::0120"));
    // Six sentences went in, two of them for the warm-up, and the counter has to be re-armed for
    // each, including those that were turned down.
    EXPECT_GE(pps.rearms.load(), 6);
}

TEST_F(ZdaTimeSyncTest, AnotherDateIsCountedAndNotCorrected)
{
    Make();
    pps.count = 100000;
    WarmUp();
    ASSERT_TRUE(sync->HandleDatagram(Datagram(kNoon)));
    const uint64_t sets = head.SetCount();
    // The sentence is a full day ahead, far beyond the minimum difference. The date check must
    // therefore come before the correction, or the clock would jump by 24 hours.
    ASSERT_TRUE(sync->HandleDatagram(Datagram({2026, 12, 15, 12, 34, 56, 0})));
    EXPECT_EQ(head.SetCount(), sets);
    EXPECT_EQ(W(ts::kZdaRejected), 1);
}

TEST_F(ZdaTimeSyncTest, TheMachineClockIsNeverSet)
{
    // The call record is shared by the whole process, so calls left by earlier tests must be wiped
    // first.
    platform::ResetPowerControlCallsForTesting();
    Make();
    WarmUp();
    ASSERT_TRUE(sync->HandleDatagram(Datagram(kNoon)));
    ASSERT_TRUE(sync->Synchronised());
    EXPECT_EQ(platform::PowerControlCalls().setLocalTimeCalls, 0u);
}

// The thread on a real UDP port: only the vehicle's address is taken.
TEST(ZdaTimeSyncLink, TakesDatagramsFromTheVehicleOnly)
{
    RecordingSink sink;
    HeadStatus status;
    FakePpsCounter pps;
    HeadClock head;
    ZdaTimeSync sync(&sink, status, 0, 250, true, 1, pps, head, ZdaTimeSync::Settings{"127.0.0.1", "127.0.0.2"});
    ASSERT_TRUE(sync.Init());
    // The port reads 0 until the thread has bound its socket, and nothing can be sent to it before
    // then.
    ASSERT_TRUE(WaitUntil([&] { return sync.BoundPort() != 0; }, 30s));
    EXPECT_TRUE(sink.Contains("Time Sync UDP started, waiting for sync..."));
    const std::string datagram = Datagram(kNoon);
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());

    devices::UdpSocket stranger;
    ASSERT_TRUE(stranger.Bind("127.0.0.1", 0));
    ASSERT_TRUE(stranger.SendTo("127.0.0.1", sync.BoundPort(), bytes));
    // Waiting for the refusal in the log proves the datagram arrived. Without that, a count of
    // zero could just mean it was still on its way.
    ASSERT_TRUE(WaitUntil([&] { return sink.Contains("datagram from 127.0.0.1 refused"); }, 30s));
    EXPECT_EQ(sync.ZdaCount(), 0u);

    devices::UdpSocket vehicle;
    ASSERT_TRUE(vehicle.Bind("127.0.0.2", 0));
    // Each datagram is awaited before the next is sent, so the order is certain. Three are needed:
    // two for the warm-up and one to set the clock.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(vehicle.SendTo("127.0.0.1", sync.BoundPort(), bytes));
        ASSERT_TRUE(WaitUntil([&] { return sync.ZdaCount() == static_cast<uint32_t>(i + 1); }, 30s));
    }
    EXPECT_EQ(status.Read<uint8_t>(nxstatus::kZdaGood), 1);
    EXPECT_EQ(sync.LastSentence(), datagram);
    EXPECT_TRUE(sync.Synchronised());
    EXPECT_GE(status.Read<uint16_t>(ts::kZdaReceiveAttempts), 3);
}

TEST(ZdaTimeSyncLink, ACounterThatCannotBeSetUpFailsTheStart)
{
    RecordingSink sink;
    HeadStatus status;
    FakePpsCounter pps;
    // With the counter unavailable, Init must report failure to its caller and log both the cause
    // and the failed start.
    pps.setupResult = false;
    HeadClock head;
    ZdaTimeSync sync(&sink, status, 0, 250, true, 1, pps, head, ZdaTimeSync::Settings{"127.0.0.1", ""});
    EXPECT_FALSE(sync.Init());
    EXPECT_TRUE(sink.Contains("Error initializing DAQ for time sync"));
    EXPECT_TRUE(sink.Contains("Time Sync Initialization FAILED"));
}

}  // namespace
