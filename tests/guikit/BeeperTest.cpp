/*
 * Tests the tone patterns that Beeper plays into a ToneSink, and the samples, notices and timing
 * of AudioToneSink. The recording sink is called by the beeper while the test thread asks it for
 * counts, so its list and its hold flag share one mutex, and one condition variable announces
 * changes to both. A test makes requests, waits for a number of tones, then compares the whole
 * list.
 */
#include "guikit/Beeper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using ToneCall = std::pair<uint32_t, uint32_t>;  // frequency Hz, duration ms

// Records the tones. While held, the first tone of a pattern blocks (as a real tone lasts), so a
// test can make requests during a pattern; it gives up after 5 s so nothing can hang.
class RecordingToneSink final : public guikit::ToneSink {
public:
    void Tone(uint32_t frequencyHz, uint32_t durationMs) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Recorded before the wait below, so WaitForCount can see a tone that is still being held.
        tones_.emplace_back(frequencyHz, durationMs);
        changed_.notify_all();
        // Waiting releases the mutex, which lets the test call Hold and WaitForCount meanwhile.
        // When nothing is held the condition is already true and the tone returns at once.
        changed_.wait_for(lock, std::chrono::seconds(5), [this] { return !held_; });
    }

    void Hold(bool held)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = held;
        changed_.notify_all();
    }

    // Returns false if the tones have not come in time. It accepts more than asked for, so the
    // exact number has to be checked on the list afterwards.
    bool WaitForCount(size_t count, int timeoutMs = 5000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return tones_.size() >= count; });
    }

    // Hands out a copy made under the lock, so the caller can compare it while tones may still
    // arrive.
    std::vector<ToneCall> Tones()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return tones_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ToneCall> tones_;
    bool held_ = false;
};

// Four tones here and two in the warning, which is why the tests wait for 4 and then for 6.
const std::vector<ToneCall> kAlarm = {{2100, 250}, {2100, 250}, {2100, 250}, {2100, 900}};
const std::vector<ToneCall> kWarning = {{900, 250}, {900, 250}};

TEST(Beeper, AlarmAndWarningPatternsAreRequested)
{
    RecordingToneSink sink;
    {
        // The inner scope ends the beeper before the list is compared, and the sink, declared
        // outside it, outlives the beeper that refers to it.
        Beeper beeper(sink);
        beeper.RequestAlarm();
        ASSERT_TRUE(sink.WaitForCount(4));
        beeper.RequestWarning();
        ASSERT_TRUE(sink.WaitForCount(6));
        // Two poll rounds later nothing more has been played.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * Beeper::kPollMs + 50));
    }
    std::vector<ToneCall> expected = kAlarm;
    expected.insert(expected.end(), kWarning.begin(), kWarning.end());
    EXPECT_EQ(sink.Tones(), expected);
}

TEST(Beeper, RequestsDuringAPatternAreAbsorbedButAWarningFollowsTheAlarm)
{
    RecordingToneSink sink;
    // Held before the beeper exists, so the first tone cannot slip through before the other
    // requests are made.
    sink.Hold(true);
    {
        Beeper beeper(sink);
        beeper.RequestAlarm();
        ASSERT_TRUE(sink.WaitForCount(1));  // the alarm is playing its first tone
        beeper.RequestAlarm();              // 50 ms later in the operator's world
        beeper.RequestWarning();
        sink.Hold(false);
        ASSERT_TRUE(sink.WaitForCount(6));
        // Gives a wrongly queued second alarm time to show up: the list must stay at 4 + 2 = 6
        // tones, not grow to 10.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * Beeper::kPollMs));
    }
    std::vector<ToneCall> expected = kAlarm;
    expected.insert(expected.end(), kWarning.begin(), kWarning.end());
    EXPECT_EQ(sink.Tones(), expected);
}

TEST(Beeper, StopsPromptlyWhenIdle)
{
    RecordingToneSink sink;
    const auto start = std::chrono::steady_clock::now();
    { Beeper beeper(sink); }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(sink.Tones().empty());
}

}  // namespace

#include "guikit/AudioToneSink.h"
#include "platform/Clock.h"
#include "tests/support/RecordingSink.h"

namespace {

TEST(AudioToneSink, ToneSamplesHaveTheFrequencyAndRampInAndOut)
{
    const QByteArray tone = guikit::AudioToneSink::MakeTone(900, 250);
    const size_t count = size_t(tone.size()) / sizeof(int16_t);
    // 250 ms is a quarter of a second, hence a quarter of the sample rate.
    ASSERT_EQ(count, size_t(guikit::AudioToneSink::kSampleRate / 4));
    std::vector<int16_t> samples(count);
    std::memcpy(samples.data(), tone.data(), size_t(tone.size()));
    EXPECT_EQ(samples.front(), 0);
    EXPECT_LT(std::abs(samples.back()), 200) << "no click at the end";
    // A wave changes sign twice per cycle: 900 Hz for 0.25 s is 225 cycles, so about 450
    // crossings. Zero counts as not negative.
    int crossings = 0;
    for (size_t i = 1; i < count; ++i)
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    EXPECT_NEAR(crossings, 2 * 900 / 4, 4) << "900 Hz over a quarter second";
    const auto peak = *std::max_element(samples.begin(), samples.end());
    EXPECT_GT(peak, 15000);
}

TEST(AudioToneSink, WithoutAnOutputItSaysSoOnceAndKeepsTheTiming)
{
    RecordingSink log;
    guikit::AudioToneSink sink(&log);
    if (sink.HasAudioOutput())
        GTEST_SKIP() << "this machine has an audio output; the silent fallback is not reached";
    EXPECT_TRUE(log.Contains("No audio output on this machine"));
    // Made before the program's log existed, it says so when it is given the log, once.
    RecordingSink later;
    guikit::AudioToneSink early(nullptr);
    early.ReportTo(&later);
    early.ReportTo(&later);
    // This sink already told its log when it was made, so being given the same log again must add
    // nothing.
    sink.ReportTo(&log);
    int said = 0;
    for (const std::string& text : later.Texts())
        said += text.find("No audio output on this machine") != std::string::npos ? 1 : 0;
    EXPECT_EQ(said, 1);
    said = 0;
    for (const std::string& text : log.Texts())
        said += text.find("No audio output on this machine") != std::string::npos ? 1 : 0;
    EXPECT_EQ(said, 1);
    platform::ManualClock clock;
    // With the manual clock in use, the 900 ms can be compared exactly.
    platform::ScopedTestClock use(clock);
    const auto before = clock.Now();
    sink.Tone(2100, 900);
    EXPECT_EQ(clock.Now() - before, std::chrono::milliseconds(900));
}

}  // namespace
