#pragma once
// What the control panel's Laser State shows, without a window: stopped after a stop; while the
// lasers are on, one of a pair of images that alternate every half second (the high-power pair
// when the highest laser code is above 4, else the low-power pair), and the heads that took the
// start but report their laser off.
//
// The highest code is the larger code of the start's two configurations for the first 3 s of a
// scan (the heads go on reporting their old code until the new one is set on the board); once
// that hold has run out it follows the codes the heads report, so the image says what the heads
// lase at, not what was asked. The owner passes the time from `platform::Now()`, so a test
// clock drives the hold.
#include "platform/Clock.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace ysolde {

class LaserStateRule {
public:
    enum class Image { Stopped, LowPower1, LowPower2, HighPower1, HighPower2 };

    struct View {
        Image image = Image::Stopped;
        std::string text;  // "Laser Off", "Laser On (low power)", "Laser On (high power)"
        // The heads that took the start and report their laser off ("Head 2: laser off",
        // "Heads 1, 2: laser off"); empty while stopped.
        std::string note;
    };

    // Codes 1..4 are the low powers (1 to 4); above them the high ones (100 to 4000).
    static constexpr int kHighestLowPowerCode = 4;
    static constexpr std::chrono::milliseconds kCodeHold{3000};

    // A start: the lasers are on with the start's highest code, held for kCodeHold from `now`;
    // `headsStarted` (bit 0 head 1, bit 1 head 2) are the heads that took it. Reports from
    // before the start are forgotten.
    void Start(int highestCode, unsigned headsStarted, platform::SteadyTime now);
    void Stop();
    // The codes the heads report (status byte 0; 0 for a head whose links are down), once a
    // second: they become the highest code only once the hold has run out.
    void ReportCodes(int head1Code, int head2Code, platform::SteadyTime now);
    // The laser states the heads report (status byte 176 = 1: on).
    void ReportLasers(bool head1On, bool head2On);
    // The half-second tick: the image turns to the other one of its pair while the lasers are on.
    void Tick();

    bool LasersOn() const { return on_; }
    int HighestCode() const { return highestCode_; }
    bool HoldRunning(platform::SteadyTime now) const { return on_ && now < holdEnd_; }
    View Shown() const;

    // "off", "low1", "low2", "high1", "high2".
    static const char* ImageName(Image image);

private:
    bool on_ = false;
    unsigned headsStarted_ = 0;
    int highestCode_ = 0;
    platform::SteadyTime holdEnd_{};
    bool secondPhase_ = false;
    // Per head: reported since the start, and on.
    std::array<bool, 2> reported_{};
    std::array<bool, 2> laserOn_{};
};

}  // namespace ysolde
