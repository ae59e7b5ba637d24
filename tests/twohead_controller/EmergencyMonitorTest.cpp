/*
 * Checks how EmergencyMonitor turns the temperature and humidity readings of the status block into
 * a fault word, and that word into a stop of the laser head and one message. The table test passes
 * a copy of the status straight to FaultWord. The other tests start a monitor on a HeadStatus and
 * a MessageRing it shares with the test, then look at the fault bits, the messages or the head's
 * stop request.
 */
#include "twohead_controller/EmergencyMonitor.h"

#include "platform/Clock.h"
#include "tests/support/BoundedWait.h"
#include "twohead_controller/LaserHead.h"
#include "twohead_controller/MessageRing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The limits have to be set here because an unfilled record holds zeros for them, and a reading at
// or above its limit counts as a fault. The second power board limit (40) lies below the first
// (60), so a reading of 45 falls between the two.
HeadParameters Limits(bool emergencyShutdown)
{
    HeadParameters p = DefaultHeadParameters();
    p.emergencyShutdown = emergencyShutdown ? 1 : 0;
    p.ocbTemperatureLimitC = 60.0f;
    p.ocbHumidityLimit = 55.0f;
    p.pbTemperatureLimit1C = 60.0f;
    p.pbTemperatureLimit2C = 40.0f;
    p.pbHumidityLimit = 55.0f;
    p.digTemperatureLimitC = 50.0f;
    return p;
}

// Every reading starts at 20, below all the limits set above, so a case changes just the reading
// it is about.
struct Readings {
    uint8_t ocbTemperature = 20;
    uint8_t ocbHumidity = 20;
    float pbTemperature = 20.0f;
    float pbHumidity = 20.0f;
    float digitizerTemperature = 20.0f;
};

void Inject(HeadStatus& status, const Readings& r)
{
    status.Update([&](HeadStatus::Block& block) {
        block[nxstatus::kOpticsBoardTemperature] = r.ocbTemperature;
        block[nxstatus::kOpticsBoardHumidity] = r.ocbHumidity;
        HeadStatus::SetField(block, nxstatus::kPowerBoardTemperature, r.pbTemperature);
        HeadStatus::SetField(block, nxstatus::kPowerBoardHumidity, r.pbHumidity);
        HeadStatus::SetField(block, nxstatus::kDigitizerTemperature, r.digitizerTemperature);
    });
}

// Reading empties the ring, so a second call counts only messages that came after the first. A
// message holding the fragment twice still counts once.
int Count(MessageRing& ring, const std::string& fragment)
{
    int n = 0;
    std::string text;
    uint8_t level = 0;
    while (ring.Read(text, level))
        n += text.find(fragment) != std::string::npos;
    return n;
}

}  // namespace

TEST(EmergencyMonitor, FaultWordAtOrAboveEachLimit)
{
    struct Case {
        const char* name;
        Readings readings;
        uint16_t word;
    };
    const auto with = [](auto change) {
        Readings r;
        change(r);
        return r;
    };
    // Digitizer readings of 50.0 and 49.99 show that reaching the limit is enough. The last word
    // is 0x01 + 0x02 + 0x04 + 0x10 + 0x20 = 0x37; 0x08 stays out although 100 is above both power
    // board limits.
    const std::vector<Case> cases = {
        {"all below", Readings{}, 0},
        {"digitizer at its limit", with([](Readings& r) { r.digitizerTemperature = 50.0f; }), 0x20},
        {"digitizer just below", with([](Readings& r) { r.digitizerTemperature = 49.99f; }), 0},
        {"optics board temperature", with([](Readings& r) { r.ocbTemperature = 60; }), 0x01},
        {"optics board humidity", with([](Readings& r) { r.ocbHumidity = 200; }), 0x02},
        {"power board temperature, above both limits: never 0x08",
         with([](Readings& r) { r.pbTemperature = 70.0f; }), 0x04},
        {"power board between its two limits: no bit", with([](Readings& r) { r.pbTemperature = 45.0f; }), 0},
        {"power board humidity", with([](Readings& r) { r.pbHumidity = 55.0f; }), 0x10},
        {"all at once", Readings{255, 255, 100.0f, 100.0f, 100.0f}, 0x37},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new status for each case keeps the readings of one case out of the next.
        HeadStatus status;
        Inject(status, c.readings);
        EXPECT_EQ(EmergencyMonitor::FaultWord(status.Copy(), Limits(true)), c.word);
    }
}

TEST(EmergencyMonitor, DigitizerAtItsLimitSetsTheBitAndStopsTheHeadOnce)
{
    platform::ScaledClock clock(100.0);  // the 10 s period passes in 0.1 s
    // Declared before the head and the monitor, so it is destroyed after them and the test clock
    // stays in place while they shut down.
    platform::ScopedTestClock scoped(clock);
    MessageRing ring;
    HeadStatus status;
    const HeadParameters params = Limits(true);
    LaserHead head(&ring, status, nullptr, params, 1);
    std::array<uint8_t, 36> config{};
    config[1] = 1;
    head.Start(config);
    EmergencyMonitor monitor(&ring, status, params);
    // Set before Start, because Start already takes a first look and a fault found there needs the
    // head.
    monitor.SetLaserHead(&head);
    ASSERT_TRUE(monitor.Start());

    Readings hot;
    hot.digitizerTemperature = 50.0f;
    // Injected after Start, so it is a later periodic look that finds the fault, not the first
    // one.
    Inject(status, hot);
    ASSERT_TRUE(WaitUntil([&] { return status.Read<uint16_t>(nxstatus::kFaultBits) == 0x20; },
                          std::chrono::seconds(20)));
    EXPECT_TRUE(head.StopRequested());
    EXPECT_FALSE(head.IsScanning());
    // Later periods with the same fault say nothing more.
    monitor.Check();
    monitor.Check();
    EXPECT_EQ(Count(ring, "EMERGENCY SHUTDOWN: fault bits 0x20"), 1);
    // The bit stays set while the reading stays at its limit; only the message and the stop are
    // not repeated.
    EXPECT_EQ(status.Read<uint16_t>(nxstatus::kFaultBits), 0x20);
}

TEST(EmergencyMonitor, SwitchedOffKeepsTheBitsZero)
{
    platform::ScaledClock clock(100.0);
    platform::ScopedTestClock scoped(clock);
    MessageRing ring;
    HeadStatus status;
    const HeadParameters params = Limits(false);
    LaserHead head(&ring, status, nullptr, params, 1);
    EmergencyMonitor monitor(&ring, status, params);
    monitor.SetLaserHead(&head);
    Inject(status, Readings{255, 255, 100.0f, 100.0f, 100.0f});
    // Leftover bits, so that the zero read after Start shows the monitor cleared them. The
    // readings above would give 0x37 if the shutdown were switched on.
    status.Write<uint16_t>(nxstatus::kFaultBits, 0x3F);
    ASSERT_TRUE(monitor.Start());
    EXPECT_EQ(status.Read<uint16_t>(nxstatus::kFaultBits), 0);  // cleared at start
    EXPECT_EQ(monitor.Check(), 0);
    EXPECT_EQ(status.Read<uint16_t>(nxstatus::kFaultBits), 0);
    EXPECT_FALSE(head.StopRequested());
}

TEST(EmergencyMonitor, ItsFirstLookIsAtStartNotAPeriodLater)
{
    // The real clock: the period is 10 s, far beyond what the checks below take.
    MessageRing ring;
    HeadStatus status;
    const HeadParameters params = Limits(true);
    Readings hot;
    hot.digitizerTemperature = 50.0f;
    hot.ocbTemperature = 60;
    // The readings must be in place before Start, as the first look is the only one this test
    // allows time for. No laser head is set, so the bits and the message do not depend on one.
    Inject(status, hot);
    EmergencyMonitor monitor(&ring, status, params);
    ASSERT_TRUE(monitor.Start());
    EXPECT_EQ(status.Read<uint16_t>(nxstatus::kFaultBits),
              nxstatus::kFaultDigitizerTemperature | nxstatus::kFaultOpticsTemperature);
    EXPECT_EQ(Count(ring, "EMERGENCY SHUTDOWN: fault bits 0x21"), 1);
}
