/*
 * Drives a temperature test through its cycle on a hand-moved clock, with a fake instrument that
 * notes each command and the second it came at. Each tick takes one step and then moves the clock
 * on, so the noted seconds show how long the test waited before a command. The fake gives constant
 * readings and a scripted standard deviation per sample, which decides between a retry and a
 * record. Results are checked in the call list, the log and the CSV file under a temporary root.
 */
#include "sensor_gui/TemperatureTest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;

struct FakeManualMode : TemperatureTestActions {
    platform::ManualClock& clock;
    platform::SteadyTime start;
    std::vector<std::pair<int, std::string>> calls;  // seconds since the start, action
    std::vector<float> stdDevs;                      // one per sample, in turn
    size_t sample = 0;

    explicit FakeManualMode(platform::ManualClock& c) : clock(c), start(c.Now()) {}
    int At() const { return int(std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - start).count()); }
    void Laser(bool on) override { calls.emplace_back(At(), on ? "laser on" : "laser off"); }
    void Acquire(bool on) override { calls.emplace_back(At(), on ? "acquire on" : "acquire off"); }
    void QueueAzimuth(float d) override { calls.emplace_back(At(), "az " + std::to_string(d).substr(0, 3)); }
    void QueueElevation(float d) override { calls.emplace_back(At(), "el " + std::to_string(d).substr(0, 3)); }
    void UpdateReadbacks() override {}
    StatusBlock Status() override
    {
        StatusBlock s;
        s.ScannerAz = 0.1f;
        s.ScannerEl = -0.1f;
        s.DigitizerTemp = 31.25f;
        return s;
    }
    void LatestAcquisition(float& range, float& stdDev, float& peak) override
    {
        range = 5.12345f;
        // Once the list is used up every further sample reads 0.0; an empty list gives that from
        // the first sample on.
        stdDev = sample < stdDevs.size() ? stdDevs[sample] : 0.0f;
        ++sample;
        peak = 812.5f;
    }
};

std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TemperatureTestTest : public ::testing::Test {
protected:
    // Order matters: the members below take references to those above, and destruction runs
    // backwards, so the test goes before its clock, actions and log.
    ScopedKvdRoot root;
    // The third field, 4, is the weekday: 30 June 2016 was a Thursday. The day is the 30 after it,
    // as the file name 06302016 shows.
    platform::ManualClock clock{platform::LocalTime{2016, 6, 4, 30, 14, 5, 0, 0}};
    platform::ScopedTestClock useClock{clock};
    FakeManualMode manual{clock};
    RecordingSink log;
    TemperatureTest test{manual, &log};

    // The step comes before the advance: Tick(30) steps at seconds 0 to 29 and leaves the clock at
    // 30.
    void Tick(int times = 1)
    {
        for (int i = 0; i < times; ++i) {
            test.Step();
            clock.Advance(1000ms);
        }
    }
};

TEST_F(TemperatureTestTest, FirstCycleQueuesInOrderAndRecordsAfterARetry)
{
    manual.stdDevs = {0.0012f, 0.0008f};
    test.SetOn(true);
    const int ticks = 80;
    Tick(ticks);
    const std::vector<std::pair<int, std::string>> expected = {
        {0, "laser on"}, {0, "acquire off"}, {12, "az 0.0"}, {12, "el 0.0"},
        {18, "az 0.1"},  {18, "el 0.1"},     {25, "acquire on"},
    };
    // Asserted first, because the comparison below takes an iterator that many calls past the
    // beginning.
    ASSERT_GE(manual.calls.size(), expected.size());
    EXPECT_EQ(std::vector(manual.calls.begin(), manual.calls.begin() + long(expected.size())), expected);
    EXPECT_TRUE(log.Contains("StdDev too High: 0.00120, retrying..."));

    const auto file = root.Path() / "C/KVD/CT_Test__06302016.csv";
    EXPECT_EQ(test.File(), file);
    const std::string text = ReadAll(file);
    EXPECT_EQ(text.rfind("Starting Test 06_30_2016 : 14::05\nHH:MM:SS::msec, Range M,", 0), 0u) << text;
    EXPECT_NE(text.find("\tDiode Temp C,"), std::string::npos);
    // 31.25 is exact in binary, so one decimal rounds the tie to the even digit and gives 31.2.
    const size_t line = text.find("5.1234, 0.0008, 812.5000,31.2,");
    ASSERT_NE(line, std::string::npos) << text;
    // Runs from the start of the matching line to the end of the text, so the check of the last
    // three characters also needs this record to be the file's last line.
    const std::string record = text.substr(text.rfind('\n', line) + 1);
    EXPECT_NE(record.find("0.1000, -0.1000,"), std::string::npos) << "angles read before the acquisition";
    EXPECT_EQ(record.substr(record.size() - 3), ",1\n") << "one rejected sample";
    EXPECT_EQ(text.find("0.0012"), std::string::npos) << "the rejected sample is not recorded";
}

TEST_F(TemperatureTestTest, StoppingSwitchesTheLaserOffAndRestartingBeginsANewCycle)
{
    test.SetOn(true);
    Tick(30);
    ASSERT_EQ(test.State(), 10);
    manual.calls.clear();
    test.SetOn(false);
    EXPECT_EQ(manual.calls, (std::vector<std::pair<int, std::string>>{{30, "acquire off"}, {30, "laser off"}}));
    Tick(5);
    EXPECT_EQ(manual.calls.size(), 2u) << "a stopped test takes no step";

    test.SetOn(true);
    Tick(1);
    EXPECT_EQ(test.State(), 2);
    EXPECT_EQ(test.Cycles(), 1);
    EXPECT_EQ(manual.calls[2].second, "laser on");
    const std::string text = ReadAll(test.File());
    size_t starts = 0;
    for (size_t at = text.find("Starting Test"); at != std::string::npos; at = text.find("Starting Test", at + 1))
        ++starts;
    EXPECT_EQ(starts, 2u) << "both starts of the day append to one file";
}

TEST_F(TemperatureTestTest, AnUnwritableFileIsLoggedAndTheTestGoesOn)
{
    // A folder of that name makes opening the file for writing fail.
    std::filesystem::create_directories(root.Path() / "C/KVD/CT_Test__06302016.csv");  // a folder in its place
    test.SetOn(true);
    Tick(3);
    EXPECT_TRUE(log.Contains("ERROR: opening test file!"));
    EXPECT_EQ(test.State(), 2);
}

} // namespace
