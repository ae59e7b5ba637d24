// What the control panel's Laser State shows, as a table of what happened (a start with its
// highest code and the heads that took it, the heads' reports, half-second ticks, time passing
// on a test clock, a stop) against the image, its text and the heads named laser off.
#include "twohead_gui/LaserStateRule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using ysolde::LaserStateRule;
using Image = LaserStateRule::Image;
using namespace std::chrono_literals;

namespace {

struct Step {
    enum Kind { Start, Stop, Codes, Lasers, Tick, Wait } kind;
    int a = 0;  // Start: highest code; Codes: head 1's code; Lasers: head 1 on; Wait: ms
    int b = 0;  // Start: heads that took it; Codes: head 2's code; Lasers: head 2 on
};

Step StartWith(int code, int heads = 3) { return {Step::Start, code, heads}; }
Step Codes(int head1, int head2) { return {Step::Codes, head1, head2}; }
Step Lasers(bool head1, bool head2) { return {Step::Lasers, head1 ? 1 : 0, head2 ? 1 : 0}; }
Step WaitMs(int ms) { return {Step::Wait, ms, 0}; }
const Step kTick{Step::Tick};
const Step kStop{Step::Stop};

constexpr const char* kLow = "Laser On (low power)";
constexpr const char* kHigh = "Laser On (high power)";
constexpr const char* kOff = "Laser Off";

}  // namespace

TEST(LaserStateRule, ShowsTheStartsPowerBlinkingThenWhatTheHeadsReport)
{
    const struct {
        const char* name;
        std::vector<Step> steps;
        Image image;
        const char* text;
        const char* note;
    } cases[] = {
        {"never started", {}, Image::Stopped, kOff, ""},
        {"never started, heads report", {Codes(12, 12), Lasers(false, false)}, Image::Stopped, kOff, ""},
        // The start: its own highest code, the first image of the pair.
        {"a high start", {StartWith(9)}, Image::HighPower1, kHigh, ""},
        {"a low start", {StartWith(4)}, Image::LowPower1, kLow, ""},
        {"code 5 is high", {StartWith(5)}, Image::HighPower1, kHigh, ""},
        // The half-second ticks alternate the pair.
        {"high, one tick", {StartWith(12), kTick}, Image::HighPower2, kHigh, ""},
        {"high, two ticks", {StartWith(12), kTick, kTick}, Image::HighPower1, kHigh, ""},
        {"low, one tick", {StartWith(1), kTick}, Image::LowPower2, kLow, ""},
        {"low, three ticks", {StartWith(1), kTick, kTick, kTick}, Image::LowPower2, kLow, ""},
        // Within the 3 s hold the heads' codes (still the old ones) are not taken.
        {"high start, low reports in the hold", {StartWith(9), WaitMs(2999), Codes(1, 1)}, Image::HighPower1, kHigh, ""},
        {"low start, high reports in the hold", {StartWith(2), WaitMs(2500), Codes(12, 12)}, Image::LowPower1, kLow, ""},
        // Once it has run out they are.
        {"low start, heads report 12 after the hold", {StartWith(2), WaitMs(3000), Codes(12, 12)}, Image::HighPower1, kHigh, ""},
        {"high start, heads report low after the hold", {StartWith(9), WaitMs(3500), Codes(3, 4)}, Image::LowPower1, kLow, ""},
        {"one head high is the highest", {StartWith(1), WaitMs(4000), Codes(1, 10), kTick}, Image::HighPower2, kHigh, ""},
        {"reports go on counting", {StartWith(1), WaitMs(4000), Codes(10, 10), Codes(2, 0)}, Image::LowPower1, kLow, ""},
        // A new start holds again, with its own code.
        {"a restart holds again",
         {StartWith(1), WaitMs(4000), Codes(12, 12), kStop, StartWith(2), WaitMs(1000), Codes(12, 12)},
         Image::LowPower1, kLow, ""},
        // The heads that took the start and report their laser off are named.
        {"both heads report off", {StartWith(9), Lasers(false, false)}, Image::HighPower1, kHigh,
         "Heads 1, 2: laser off"},
        {"head 2 reports off", {StartWith(9), Lasers(true, false), kTick}, Image::HighPower2, kHigh, "Head 2: laser off"},
        {"head 1 reports off", {StartWith(3), Lasers(false, true)}, Image::LowPower1, kLow, "Head 1: laser off"},
        {"both on", {StartWith(3), Lasers(true, true)}, Image::LowPower1, kLow, ""},
        {"off, then on", {StartWith(3), Lasers(false, false), Lasers(true, true)}, Image::LowPower1, kLow, ""},
        {"a head that did not take the start is not named", {StartWith(3, 1), Lasers(true, false)}, Image::LowPower1,
         kLow, ""},
        {"head 2 alone took it", {StartWith(3, 2), Lasers(false, false)}, Image::LowPower1, kLow, "Head 2: laser off"},
        {"reports from before the start are forgotten", {Lasers(false, false), StartWith(3)}, Image::LowPower1, kLow, ""},
        // A stop: the stopped image, whatever the heads report.
        {"stopped", {StartWith(12), kTick, kStop}, Image::Stopped, kOff, ""},
        {"stopped, heads report off and high", {StartWith(12), kStop, Lasers(false, false), Codes(12, 12), kTick},
         Image::Stopped, kOff, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LaserStateRule rule;
        platform::SteadyTime now{std::chrono::seconds(100)};
        for (const Step& s : c.steps) {
            switch (s.kind) {
            case Step::Start:
                rule.Start(s.a, static_cast<unsigned>(s.b), now);
                break;
            case Step::Stop:
                rule.Stop();
                break;
            case Step::Codes:
                rule.ReportCodes(s.a, s.b, now);
                break;
            case Step::Lasers:
                rule.ReportLasers(s.a != 0, s.b != 0);
                break;
            case Step::Tick:
                rule.Tick();
                break;
            case Step::Wait:
                now += std::chrono::milliseconds(s.a);
                break;
            }
        }
        const LaserStateRule::View view = rule.Shown();
        EXPECT_EQ(LaserStateRule::ImageName(view.image), std::string(LaserStateRule::ImageName(c.image)));
        EXPECT_EQ(view.text, c.text);
        EXPECT_EQ(view.note, c.note);
    }
}
