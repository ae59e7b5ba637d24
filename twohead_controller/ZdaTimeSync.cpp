/*
 * Receives ZDA sentences on a thread of its own and turns them into corrections of the head's
 * software clock. Run binds the socket and calls Receive in a loop; Receive checks the sender,
 * HandleDatagram cuts out the sentence and checks it, and ProcessSentence weighs it against the
 * PPS counter and sets HeadClock. HeadTimeClock then hands that time out as the platform's
 * calendar time. Outcomes go into the shared status block as flags and counters, and a lost socket
 * leads back to binding.
 */
#include "twohead_controller/ZdaTimeSync.h"

#include "platform/Clock.h"
#include "platform/Socket.h"
#include "utils/MessageSink.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace ts = timesyncstatus;
namespace zda = devices::zda;

namespace {

int64_t SteadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(platform::Now().time_since_epoch()).count();
}

// Reads the system clock directly, not the platform clock, whose calendar time may itself come
// from HeadClock.
int64_t SystemMicroseconds()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The result is at least 1 ms, since socket interfaces commonly take a zero timeout as waiting
// without end.
uint32_t HeadTimeToRealMs(uint32_t milliseconds)
{
    const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(platform::RealWaitFor(milliseconds));
    return static_cast<uint32_t>(std::max<int64_t>(1, real.count()));
}

bool SameDate(const zda::ZdaTime& a, const zda::ZdaTime& b)
{
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

}  // namespace

// A scale of zero, below zero or NaN becomes 1, so the later division is always valid.
HeadClock::HeadClock(double timeScale)
    : timeScale_(timeScale > 0.0 ? timeScale : 1.0), hostBaseUs_(SystemMicroseconds()), steadyBaseNs_(SteadyNanoseconds())
{
}

int64_t HeadClock::HostMicroseconds() const
{
    const int64_t elapsedNs = SteadyNanoseconds() - steadyBaseNs_.load();
    // At scale 10, ten seconds of steady time count as one calendar second. Scale 1 stays in whole
    // numbers and avoids rounding through double.
    const int64_t realNs =
        timeScale_ == 1.0 ? elapsedNs : static_cast<int64_t>(static_cast<double>(elapsedNs) / timeScale_);
    return hostBaseUs_.load() + realNs / 1000;
}

int64_t HeadClock::NowMicroseconds() const
{
    return HostMicroseconds() + offsetUs_.load();
}

void HeadClock::Set(int64_t utcMicroseconds)
{
    // The offset is replaced, not added to: with the host at 1,000,000 and UTC at 1,250,000 it
    // becomes 250,000, whatever it was before.
    offsetUs_ = utcMicroseconds - HostMicroseconds();
    ++sets_;
}

// The offset is kept, so the software clock jumps along with the host clock.
void HeadClock::SetHostForTesting(int64_t hostMicroseconds)
{
    steadyBaseNs_ = SteadyNanoseconds();
    hostBaseUs_ = hostMicroseconds;
}

platform::LocalTime HeadTimeClock::LocalNow()
{
    const int64_t ms = clock_.NowMilliseconds();
    const zda::ZdaTime t = zda::FromUtcMilliseconds(ms);
    platform::LocalTime local;
    local.year = t.year;
    local.month = t.month;
    local.day = t.day;
    local.hour = t.hour;
    local.minute = t.minute;
    local.second = t.second;
    local.millisecond = t.millisecond;
    // 1970-01-01 was a Thursday.
    const int64_t days = HeadClock::FloorDiv(ms, 86400000);
    // Sunday is 0. The remainder can be negative before 1970, and adding 11 keeps the sum
    // positive: day 0 gives 11 % 7 = 4, Thursday, and day -1 gives 10 % 7 = 3, Wednesday.
    local.dayOfWeek = static_cast<int>(((days % 7) + 11) % 7);
    return local;
}

ZdaTimeSync::ZdaTimeSync(MessageSink* logger, HeadStatus& status, int32_t udpPort, int32_t zdaToPpsMaxMsec,
                         bool showErrors, int32_t minTimeDiffUpdateMsec, devices::PpsCounter& counter,
                         HeadClock& clock, Settings settings)
    : logger_(logger), status_(status), udpPort_(udpPort), zdaToPpsMaxMsec_(zdaToPpsMaxMsec), showErrors_(showErrors),
      minTimeDiffUpdateMsec_(minTimeDiffUpdateMsec), counter_(counter), clock_(clock), settings_(std::move(settings))
{
}

ZdaTimeSync::~ZdaTimeSync()
{
    // The stop request comes before the shutdown, so that OpenSocket, which checks it under the
    // same mutex, cannot bind a new socket afterwards. The lock is released before Join because
    // the thread may itself be waiting for it.
    thread_.RequestStop();
    {
        std::lock_guard lock(socketMutex_);
        socket_.Shutdown();
    }
    thread_.Join();
}

std::string ZdaTimeSync::LastSentence() const
{
    // Returns a copy made under the lock, as the thread replaces the string while others read it.
    std::lock_guard lock(sentenceMutex_);
    return lastSentence_;
}

void ZdaTimeSync::Count(size_t offset)
{
    status_.Update([offset](HeadStatus::Block& block) {
        // The counter has 16 bits and wraps from 65535 to 0.
        HeadStatus::SetField<uint16_t>(block, offset, static_cast<uint16_t>(HeadStatus::Field<uint16_t>(block, offset) + 1));
    });
}

void ZdaTimeSync::SetByte(size_t offset, uint8_t value)
{
    status_.Write<uint8_t>(offset, value);
}

void ZdaTimeSync::SetWord(size_t offset, uint16_t value)
{
    status_.Write<uint16_t>(offset, value);
}

bool ZdaTimeSync::Init()
{
    std::printf("Time Sync: %d , %d\n", udpPort_, zdaToPpsMaxMsec_);
    std::fflush(stdout);
    Log(logger_, kLevelInfo, "Initializing Time Sync Subsystem.");
    status_.Update([](HeadStatus::Block& block) {
        HeadStatus::SetField<uint8_t>(block, nxstatus::kPpsGood, 0);
        HeadStatus::SetField<uint8_t>(block, nxstatus::kZdaGood, 0);
        HeadStatus::SetField<uint16_t>(block, ts::kPpsToZdaMs, 0);
    });
    const bool daq = counter_.Setup();
    if (!daq)
        Log(logger_, kLevelError, "Error initializing DAQ for time sync");
    ppsTimer_.Start();
    zdaTimer_.Start();
    // Without a working counter the thread is not started at all; a thread that fails to start
    // also gives false.
    if (daq && thread_.Start(&ZdaTimeSync::ThreadEntryPoint, this))
        return true;
    Log(logger_, kLevelError, "Time Sync Initialization FAILED");
    return false;
}

void ZdaTimeSync::ThreadEntryPoint(void* self)
{
    static_cast<ZdaTimeSync*>(self)->Run();
}

void ZdaTimeSync::Run()
{
    while (!thread_.StopRequested()) {
        // While there is no socket both good flags are held at 0, and binding is tried again after
        // a second's sleep.
        while (!bound_ && !thread_.StopRequested()) {
            SetByte(nxstatus::kPpsGood, 0);
            SetByte(nxstatus::kZdaGood, 0);
            // Silence is measured from the bind, so time spent without a socket does not count
            // towards it.
            if (OpenSocket())
                zdaTimer_.Start();
            else
                thread_.SleepFor(1000);
        }
        if (thread_.StopRequested())
            break;
        Receive();
        thread_.SleepFor(50);
    }
}

bool ZdaTimeSync::OpenSocket()
{
    uint16_t error = 0;
    const char* step = "";
    std::lock_guard lock(socketMutex_);
    if (thread_.StopRequested())
        return false;
    // The port is checked before the cast, which would otherwise turn 70000 into 4464. Port 0
    // passes and lets the system choose; boundPort_ then tells which port it was.
    const bool portValid = udpPort_ >= 0 && udpPort_ <= 65535;
    if (!portValid || !socket_.Bind(settings_.bindAddress, static_cast<uint16_t>(portValid ? udpPort_ : 0), &error, &step)) {
        // Tried again every second; told once per series of failures, not once a second.
        if (!bindFailureLogged_) {
            if (!portValid || std::string_view(step) != "bind")
                Log(logger_, kLevelError, "Error creating UDP socket, error: %d", error);
            else
                Log(logger_, kLevelError, "Error, UDP Bind failed with error code : %d", error);
        }
        bindFailureLogged_ = true;
        return false;
    }
    // A success ends the series, so the next failure is logged again.
    bindFailureLogged_ = false;
    socket_.SetReceiveTimeout(HeadTimeToRealMs(kReceiveTimeoutMs));
    boundPort_ = socket_.LocalPort();
    bound_ = true;
    Log(logger_, kLevelInfo, "Time Sync UDP started, waiting for sync...");
    return true;
}

void ZdaTimeSync::Receive()
{
    Count(ts::kZdaReceiveAttempts);
    std::array<uint8_t, kMaxDatagram> buffer{};
    std::string from;
    uint16_t error = 0;
    // The socket mutex is not held during this wait, or the destructor could not get in to shut
    // the socket down.
    const long got = socket_.ReceiveFrom(buffer, from, &error);
    // Once a stop is requested the result is dropped, so an ending socket is neither logged nor
    // counted as an error.
    if (thread_.StopRequested())
        return;
    if (got >= 0) {
        // The addresses are compared as text, so the setting must be spelled as the socket reports
        // it.
        if (!settings_.vehicleAddress.empty() && from != settings_.vehicleAddress) {
            // Only the vehicle may steer the clock; told once, not once a second.
            if (!refusedSenderLogged_)
                Log(logger_, kLevelError, "Time Sync: datagram from %s refused: not the vehicle address %s",
                    from.c_str(), settings_.vehicleAddress.c_str());
            refusedSenderLogged_ = true;
            return;
        }
        // This flag tells that a well-formed sentence arrived, even if its timing is then
        // rejected; kPpsGood covers the timing.
        if (HandleDatagram(std::string_view(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(got))))
            SetByte(nxstatus::kZdaGood, 1);
        return;
    }
    // A real error closes the socket and sends Run back to binding. A timeout is ordinary: at 2 s
    // each, about five in a row pass the silence limit.
    if (error != platform::kSocketTimedOut) {
        if (showErrors_)
            Log(logger_, kLevelError, "Error: receiving UDP ZDA string, error: %d", error);
        std::lock_guard lock(socketMutex_);
        socket_.Close();
        bound_ = false;
    } else if (zdaTimer_.GetElapsedSeconds() > kSilenceSeconds) {
        if (showErrors_)
            Log(logger_, kLevelError, "Error: not receiving UDP ZDA...");
        // Restarting the timer spaces the message about ten seconds apart instead of repeating it
        // at each timeout.
        zdaTimer_.Start();
        SetByte(nxstatus::kZdaGood, 0);
    }
    Count(ts::kZdaUnusable);
}

bool ZdaTimeSync::HandleDatagram(std::string_view datagram)
{
    const size_t at = datagram.find("GPZDA");
    if (at == std::string_view::npos)
        return false;
    // Restarted before the checksum test: a damaged sentence still shows that the link is not
    // silent.
    zdaTimer_.Start();
    // The sentence from its '$' (the relay sends "$GPZDA,...*hh" without the line end).
    const size_t dollar = at > 0 && datagram[at - 1] == '$' ? at - 1 : at;
    // At most 64 characters are taken, which also bounds what is logged. Line ends and NULs are
    // then stripped so that the text ends at its checksum.
    std::string sentence(datagram.substr(dollar, 64));
    while (!sentence.empty() && (sentence.back() == '\r' || sentence.back() == '\n' || sentence.back() == '\0'))
        sentence.pop_back();
    if (!zda::ChecksumValid(sentence)) {
        // A damaged or shifted sentence never reaches the clock.
        Log(logger_, kLevelError, "Error: Invalid ZDA string received: %s", sentence.c_str());
        Count(ts::kZdaUnusable);
        return false;
    }
    {
        std::lock_guard lock(sentenceMutex_);
        lastSentence_ = sentence;
    }
    ProcessSentence(sentence);
    return true;
}

void ZdaTimeSync::ProcessSentence(const std::string& sentence)
{
    // Counts 1 and 2 are warm-up, 3 makes the first setting and higher ones correct it. A third
    // sentence that fails puts the count back to 2, so the next one is again the third.
    const uint32_t count = ++zdaCount_;
    // The destructor rearms the counter on every way out, early returns included, ready for the
    // next sentence.
    struct Rearm {
        devices::PpsCounter& counter;
        ~Rearm() { counter.Rearm(); }
    } rearm{counter_};

    if (count <= 2) {
        // The first two sentences only line the counter up with the PPS edges.
        ppsTimer_.Start();
        Count(ts::kZdaUnusable);
        return;
    }
    const uint32_t ticks = counter_.ReadCount();
    // Ticks are microseconds, cut to whole milliseconds: with a limit of 500, 499,999 ticks give
    // 499 and pass, while 500,000 are refused.
    const int32_t d = static_cast<int32_t>(ticks / 1000);
    Count(ts::kZdaChecked);
    Count(ts::kZdaChecked2);
    if (d >= zdaToPpsMaxMsec_) {
        if (showErrors_)
            Log(logger_, kLevelError, "Error: Time Sync, Invalid time from PPS to serial ZDA: %d msec", d);
        ppsTimer_.Start();
        SetByte(nxstatus::kPpsGood, 0);
        Count(ts::kZdaRejected);
        if (count == 3)
            zdaCount_ = 2;
        Count(ts::kZdaUnusable);
        return;
    }
    if (ticks == 0) {
        Count(ts::kZdaWithoutPps);
        // The timer runs from its last restart, such as a clock setting, not from the last edge.
        // Until it passes the limit the PPS flag keeps its value.
        if (ppsTimer_.GetElapsedSeconds() > kPpsMissingSeconds) {
            if (showErrors_)
                Log(logger_, kLevelError, "Error: Time Sync, PPS not received");
            ppsTimer_.Start();
            SetByte(nxstatus::kPpsGood, 0);
        }
        // The first setting needs a PPS edge: it waits for the next sentence.
        if (count == 3)
            zdaCount_ = 2;
        Count(ts::kZdaUnusable);
        return;
    }
    SetWord(ts::kPpsToZdaMs, static_cast<uint16_t>(d));
    // A valid checksum does not prove a valid date, so parsing can still fail here.
    const std::optional<zda::ZdaTime> parsed = zda::Parse(sentence);
    if (!parsed) {
        Log(logger_, kLevelError, "Error: Invalid ZDA string received: %s", sentence.c_str());
        if (count == 3)
            zdaCount_ = 2;
        Count(ts::kZdaUnusable);
        return;
    }

    // Clock check: the sentence's time plus the time since the PPS edge, carried through the
    // calendar.
    const int64_t systemUs = clock_.NowMicroseconds();
    // Read again right after the clock, so that both values belong to the same moment; the first
    // reading only served the limit check. A sentence for 12:00:00 with 350,000 ticks means
    // 12:00:00.350.
    const uint32_t ticks2 = counter_.ReadCount();
    const int32_t d2 = static_cast<int32_t>(ticks2 / 1000);
    const int64_t newUs = zda::ToUtcMilliseconds(*parsed) * 1000 + ticks2;
    const zda::ZdaTime newTime = zda::FromUtcMilliseconds(HeadClock::FloorDiv(newUs, 1000));
    const zda::ZdaTime system = zda::FromUtcMilliseconds(HeadClock::FloorDiv(systemUs, 1000));
    // The correction goes in at the moment it is made, not at the moment the clock was read.
    const int64_t readDelayUs = clock_.NowMicroseconds() - systemUs;

    // Only this first setting accepts any date, so it alone can move the clock by days.
    if (count == 3) {
        clock_.Set(newUs + readDelayUs);
        synchronised_ = true;
        Log(logger_, kLevelInfo, "Time Synchronization Achieved: %04d.%02d.%02d   %02d:%02d:%02d::%04d", newTime.year,
            newTime.month, newTime.day, newTime.hour, newTime.minute, newTime.second, newTime.millisecond);
        ppsTimer_.Start();
        SetByte(nxstatus::kPpsGood, 1);
        SetWord(ts::kPpsToZdaMs, static_cast<uint16_t>(d2));
        return;
    }
    // In the last and first millisecond of a day the date is about to change or has just changed,
    // so no correction is made then.
    const bool atEdgeInstant = (system.hour == 23 && system.minute == 59 && system.second == 59 &&
                                system.millisecond == 999) ||
                               (system.hour == 0 && system.minute == 0 && system.second == 0 && system.millisecond == 0);
    if (SameDate(newTime, system) && !atEdgeInstant) {
        const int64_t differenceMs = HeadClock::FloorDiv(newUs, 1000) - HeadClock::FloorDiv(systemUs, 1000);
        // The difference must exceed the limit: with 5, a clock 5 ms off is left alone and one 6
        // ms off is set. Either way the PPS counts as good.
        if (std::llabs(differenceMs) > minTimeDiffUpdateMsec_) {
            clock_.Set(newUs + readDelayUs);
            synchronised_ = true;
            ppsTimer_.Start();
            if (newTime.second == 0)
                Log(logger_, kLevelInfo, "Time Synchronization: %04d.%02d.%02d   %02d:%02d:%02d::%04d", newTime.year,
                    newTime.month, newTime.day, newTime.hour, newTime.minute, newTime.second, newTime.millisecond);
        }
        SetByte(nxstatus::kPpsGood, 1);
        SetWord(ts::kPpsToZdaMs, static_cast<uint16_t>(d2));
        return;
    }
    // The clock and the PPS flag stay as they are. The message waits for second 0, which keeps it
    // from repeating with each sentence.
    Count(ts::kZdaRejected);
    if (!SameDate(newTime, system) && system.second == 0)
        Log(logger_, kLevelInfo, "Time Sync failed, Time different by days requires sensor reboot to sync");
}
