/*
 * One worker thread polls two request flags and plays the matching pattern through the sink, alarm
 * first. The request methods only set a flag and do not wake the thread, so an idle thread may
 * take up to kPollMs to notice; the condition variable serves shutdown alone.
 */
#include "guikit/Beeper.h"

#include <pthread.h>

#include <chrono>

namespace {

struct ToneStep {
    uint32_t frequencyHz;
    uint32_t durationMs;
};

constexpr ToneStep kAlarm[] = {{2100, 250}, {2100, 250}, {2100, 250}, {2100, 900}};
constexpr ToneStep kWarning[] = {{900, 250}, {900, 250}};

}  // namespace

Beeper::Beeper(guikit::ToneSink& sink) : sink_(sink)
{
    thread_ = std::thread([this] { Run(); });
}

Beeper::~Beeper()
{
    {
        // Taking the mutex keeps the flag from changing between the thread's predicate check and
        // its sleep, where the notification would be lost.
        std::lock_guard<std::mutex> hold(mutex_);
        running_.store(false);
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void Beeper::RequestAlarm()
{
    alarmRequest_.store(true);
}

void Beeper::RequestWarning()
{
    warningRequest_.store(true);
}

void Beeper::Run()
{
    pthread_setname_np(pthread_self(), "Beep Thread");
    auto play = [this](auto& pattern) {
        for (const ToneStep& step : pattern) {
            // Checked before each tone, so shutdown waits for the tone in progress and skips the
            // rest.
            if (!running_.load())
                return;
            sink_.Tone(step.frequencyHz, step.durationMs);
        }
    };
    while (running_.load()) {
        // The request is cleared only after its pattern, so a repeat asked for meanwhile is
        // absorbed by the pattern already playing.
        if (alarmRequest_.load()) {
            play(kAlarm);
            alarmRequest_.store(false);
        }
        if (warningRequest_.load()) {
            play(kWarning);
            warningRequest_.store(false);
        }
        std::unique_lock<std::mutex> hold(mutex_);
        wake_.wait_for(hold, std::chrono::milliseconds(kPollMs), [this] { return !running_.load(); });
    }
}
