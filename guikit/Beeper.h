#pragma once
// Plays the alarm and warning patterns on a thread of its own ("Beep Thread"), so a dialog
// never waits for a sound. A request made while its pattern plays, or several before the
// thread looks, play the pattern once; a warning asked for during the alarm plays after it.
#include "guikit/ToneSink.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

class Beeper {
public:
    static constexpr int kPollMs = 100;

    explicit Beeper(guikit::ToneSink& sink);  // starts the thread; the sink must outlive it
    ~Beeper();                                // stops and joins it (after a pattern in play)
    Beeper(const Beeper&) = delete;
    Beeper& operator=(const Beeper&) = delete;

    void RequestAlarm();    // 2100 Hz: 250, 250, 250 and 900 ms
    void RequestWarning();  // 900 Hz: 250 ms twice

private:
    void Run();

    guikit::ToneSink& sink_;
    std::atomic<bool> running_{true};
    std::atomic<bool> alarmRequest_{false};
    std::atomic<bool> warningRequest_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};
