/*
 * Derives one simulated UTC from the platform clock and feeds it to a GPS receiver model and a PPS
 * counter, so both see the same second edges. Unsolicited has to be polled: it returns a sentence
 * once the delayed time has entered a new second, and an empty string otherwise. ReadCount gives
 * the microseconds since the first edge after the last Rearm. Both hold the SimGpsTime by
 * reference, so it must outlive them.
 */
#include "devices/serial/GpsZdaUnit.h"

#include "devices/ZdaSentence.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>

namespace devices {

SimGpsTime::SimGpsTime(int64_t utcStartMs) : utcStartUs_(utcStartMs * 1000), steadyStart_(platform::Now()) {}

std::unique_ptr<SimGpsTime> SimGpsTime::FromEnvironment()
{
    int64_t offset = 0;
    if (const char* text = std::getenv("KVD_SIM_GPS_OFFSET_MS"); text && *text) {
        const std::string_view value(text);
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), offset);
        // Trailing text voids the whole value: 250 is taken, 250ms counts as 0.
        if (ec != std::errc() || end != value.data() + value.size())
            offset = 0;
    }
    const int64_t host = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    return std::make_unique<SimGpsTime>(host + offset);
}

int64_t SimGpsTime::NowUtcMicroseconds() const
{
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(platform::Now() - steadyStart_);
    return utcStartUs_ + elapsed.count();
}

GpsZdaUnit::GpsZdaUnit(const SimGpsTime& time, uint32_t sentenceDelayMs) : time_(time), delayMs_(sentenceDelayMs) {}

std::optional<std::string> GpsZdaUnit::TakeCommand(std::string& pending)
{
    // The receiver takes no commands on this line.
    pending.clear();
    return std::nullopt;
}

std::string GpsZdaUnit::SentenceFor(int64_t secondUtcMs)
{
    return zda::Build(zda::FromUtcMilliseconds(secondUtcMs));
}

std::string GpsZdaUnit::Unsolicited()
{
    const int64_t now = time_.NowUtcMilliseconds();
    const int64_t sinceEdge = now - delayMs_;
    // Rounds down to the whole second even below zero, where plain division would round up: -1
    // gives -1000. With a delay of 150, 5149 ms still belongs to second 4000.
    const int64_t second = (sinceEdge >= 0 ? sinceEdge / 1000 : (sinceEdge - 999) / 1000) * 1000;
    std::lock_guard lock(mutex_);
    if (lastSecond_ == INT64_MIN) {
        // The first sentence is that of the next whole second: a receiver switched on mid-second
        // does not send a late one.
        lastSecond_ = second;
        return {};
    }
    // A poll that comes several seconds late sends just the newest second; those between are
    // dropped.
    if (second <= lastSecond_)
        return {};
    lastSecond_ = second;
    ++sent_;
    return SentenceFor(second);
}

void GpsZdaUnit::PowerChanged(bool powered)
{
    std::lock_guard lock(mutex_);
    lastSecond_ = INT64_MIN;
}

bool SimPpsCounter::Setup()
{
    Rearm();
    std::lock_guard lock(mutex_);
    setUp_ = true;
    return true;
}

uint32_t SimPpsCounter::ReadCount()
{
    const int64_t now = time_.NowUtcMicroseconds();
    std::lock_guard lock(mutex_);
    if (!setUp_ || !present_)
        return 0;
    // The first whole second of simulated UTC after the re-arm.
    const int64_t firstEdge = (rearmedUs_ / 1000000 + 1) * 1000000;
    // Re-armed at 2.3 s, the first edge is 3.0 s, and a read at 3.25 s returns 250000.
    if (now < firstEdge)
        return 0;
    return static_cast<uint32_t>(now - firstEdge);
}

void SimPpsCounter::Rearm()
{
    const int64_t now = time_.NowUtcMicroseconds();
    std::lock_guard lock(mutex_);
    rearmedUs_ = now;
}

}  // namespace devices
