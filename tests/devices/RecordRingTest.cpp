// The simulators' records keep the newest entries only, so a simulated sensor that runs for days
// holds a bounded record of its calls.
#include "devices/RecordRing.h"
#include "devices/SimDaq.h"
#include "devices/SimDigitizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace devices;

TEST(RecordRing, KeepsTheNewestAndCountsWhatItDropped)
{
    struct Case {
        std::size_t capacity;
        int added;
        std::vector<int> kept;
        uint64_t dropped;
    };
    const Case cases[] = {
        {3, 2, {0, 1}, 0},
        {3, 3, {0, 1, 2}, 0},
        {3, 7, {4, 5, 6}, 4},
        {0, 5, {}, 5},  // recording off
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        RecordRing<int> ring(c.capacity);
        for (int i = 0; i < c.added; ++i) ring.Add(i);
        EXPECT_EQ(ring.Items(), c.kept);
        EXPECT_EQ(ring.Dropped(), c.dropped);
    }
    RecordRing<int> ring(5);
    for (int i = 0; i < 5; ++i) ring.Add(i);
    ring.SetCapacity(2);
    EXPECT_EQ(ring.Items(), (std::vector<int>{3, 4}));
    ring.Clear();
    EXPECT_EQ(ring.Size(), 0u);
    EXPECT_EQ(ring.Dropped(), 0u);
}

namespace {

DaqTask MakeLineTask(SimDaq& daq, const char* name, const char* line) {
    DaqTask task = kNoDaqTask;
    EXPECT_EQ(daq.CreateTask(name, &task), daq::kSuccess);
    EXPECT_EQ(daq.CreateDigitalOutputChannel(task, line, "", daq::kOneChannelForAllLines), daq::kSuccess);
    EXPECT_EQ(daq.StartTask(task), daq::kSuccess);
    return task;
}

}  // namespace

// The status thread polls the power board and the pan-tilt line for as long as the sensor runs:
// the device's records stay at their capacity whatever the number of calls, newest last.
TEST(SimulatorRecords, StayBoundedOverALongRun) {
    SimDaq daq;
    const DaqTask laser = MakeLineTask(daq, "Enable Laser", "/Dev1/port2/line2,");
    const std::size_t writes = 3 * kDefaultRecordCapacity;
    for (std::size_t i = 0; i < writes; ++i) {
        const uint8_t level = static_cast<uint8_t>(i & 1);
        int32_t written = 0;
        const uint8_t data[1] = {level};
        ASSERT_EQ(daq.WriteDigitalLines(laser, 1, true, 10.0, daq::kGroupByChannel, data, &written), daq::kSuccess);
    }
    const auto history = daq.LineHistory();
    ASSERT_EQ(history.size(), kDefaultRecordCapacity);
    EXPECT_EQ(history.back().level, static_cast<uint8_t>((writes - 1) & 1));
    EXPECT_EQ(history.back().sequence, history.front().sequence + kDefaultRecordCapacity - 1);
    EXPECT_EQ(daq.Calls().size(), kDefaultRecordCapacity);
    EXPECT_EQ(daq.Calls().back().name, "WriteDigitalLines");

    SimDigitizer card;
    for (std::size_t i = 0; i < 3 * kDefaultRecordCapacity; ++i) {
        int32_t count = 0;
        card.CountInstruments(&count);
    }
    EXPECT_EQ(card.Calls().size(), kDefaultRecordCapacity);

    // A test that wants fewer (or none) says so.
    daq.SetRecordCapacity(10);
    EXPECT_EQ(daq.Calls().size(), 10u);
    EXPECT_EQ(daq.LineHistory().size(), 10u);
}
