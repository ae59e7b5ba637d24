#pragma once
// The factory temperature test: a cycle repeated without end while the sensor sits in a
// temperature chamber. Acquisition off and rest, point the scanner at zero and then at 0.1
// degrees, acquisition on, wait for the range statistics to settle, and append one line of
// range, standard deviation, peak position, temperatures, supplies, mirror angles and attitude
// to the day's CSV file. A sample whose standard deviation is too high is not recorded; the
// test waits and samples again.
//
// The factory manual mode dialog's 1000 ms timer calls Step(); every wait is a comparison
// against the platform clock, never a blocking wait.
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/Clock.h"
#include "protocol/StatusBlock.h"

class MessageSink;

// What the test does through the factory manual mode dialog.
class TemperatureTestActions {
public:
    virtual ~TemperatureTestActions() = default;
    virtual void Laser(bool on) = 0;       // the dialog's Laser button and its click
    virtual void Acquire(bool on) = 0;     // the dialog's Acquire button and its click
    virtual void QueueAzimuth(float degrees) = 0;    // command 9
    virtual void QueueElevation(float degrees) = 0;  // command 10
    virtual void UpdateReadbacks() = 0;
    virtual StatusBlock Status() = 0;
    // Range from the glass, its standard deviation and the peak position of the latest
    // acquisition (acquisition packet offsets 119, 123, 135).
    virtual void LatestAcquisition(float& range, float& stdDev, float& peak) = 0;
};

class TemperatureTest {
public:
    static constexpr float kMaxStdDev = 0.001f;

    // The logger hears progress (kind 3) and errors (level 2).
    TemperatureTest(TemperatureTestActions& actions, MessageSink* logger);

    // The "Temperature Test" button. Off stops the cycle and switches the laser and the
    // acquisition off, so a stopped test never leaves the laser firing; on starts a new cycle.
    void SetOn(bool on);
    bool IsOn() const { return on_; }
    // The dialog opens again while the test is on: the sensor's laser and acquisition were
    // switched off at the closing, so the cycle starts again from the rest with the laser on
    // rather than take a sample of a stale acquisition.
    void Resume();
    void Step();

    int State() const { return state_; }
    int Cycles() const { return cycles_; }
    const std::filesystem::path& File() const { return file_; }

    // "C:\KVD\CT_Test__MMDDYYYY.csv" for a local date, mapped under KVD_ROOT.
    static std::filesystem::path FileFor(const platform::LocalTime& day);

private:
    bool WaitedLongerThan(double seconds) const;
    void Restart() { stopwatch_ = platform::Now(); }
    void Start();
    void OffState();
    void Sample();
    bool Append(const std::string& text);

    TemperatureTestActions& actions_;
    MessageSink* logger_;
    bool on_ = false;
    int state_ = 0;
    int cycles_ = 0;
    int retries_ = 0;
    float azimuth_ = 0.0f;
    float elevation_ = 0.0f;
    std::filesystem::path file_;
    platform::SteadyTime stopwatch_{};
};
