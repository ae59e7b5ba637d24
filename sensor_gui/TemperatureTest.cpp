/*
 * Runs a repeating laser test as a state machine. Step handles one state per call, apart from 0
 * running on into 1, and checks elapsed time instead of sleeping. A cycle goes through states 1,
 * 2, 4, 5, 6, 9, 10, 11 and 12 and back to 1; state 0 comes first and writes the file header
 * through Start. The waits share one stopwatch_, so Restart is called before a wait begins.
 * Commands and readings go through actions_, and Append writes the rows.
 */
#include "sensor_gui/TemperatureTest.h"

#include <cstdio>
#include <initializer_list>

#include "platform/PathMap.h"
#include "utils/MessageSink.h"
#include "utils/NumberText.h"

namespace {

std::string Format(const char* format, auto... values)
{
    char text[512];
    const int n = std::snprintf(text, sizeof text, format, values...);
    return n < 0 ? std::string() : std::string(text);
}

// "v1, v2, ..., vn," with `decimals` decimals each, '.' whatever the locale.
std::string Fields(int decimals, std::initializer_list<double> values)
{
    std::string text;
    for (double v : values)
        text += (text.empty() ? "" : ", ") + numtext::Fixed(v, decimals);
    return text + ",";
}

}  // namespace

TemperatureTest::TemperatureTest(TemperatureTestActions& actions, MessageSink* logger)
    : actions_(actions), logger_(logger)
{
}

std::filesystem::path TemperatureTest::FileFor(const platform::LocalTime& day)
{
    // The name holds month, day and year but no time, so tests started on the same day append to
    // one file.
    return platform::MapPath(Format("%s_%02d%02d%04d%s", "C:\\KVD\\CT_Test_", day.month, day.day, day.year, ".csv"));
}

void TemperatureTest::SetOn(bool on)
{
    // An unchanged value does nothing, so switching off twice does not send the stop commands
    // again.
    if (on == on_)
        return;
    on_ = on;
    if (on) {
        state_ = 0;
        return;
    }
    // Stopping mid-cycle must not leave the laser firing into a chamber nobody watches.
    actions_.Acquire(false);
    actions_.Laser(false);
    if (logger_)
        logger_->LogMessage("CAL TEST: stopped after %d cycles, laser off", cycles_);
}

void TemperatureTest::Resume()
{
    // In state 0 Start has not run yet and will switch the laser on itself.
    if (!on_ || state_ == 0)
        return;
    if (logger_)
        logger_->LogMessage("CAL TEST: resumed, cycle %d restarts", cycles_ + 1);
    // State 1 does not switch the laser on, so it is done here. The interrupted cycle is not
    // continued but begun anew under the next number.
    actions_.Laser(true);
    state_ = 1;
}

bool TemperatureTest::WaitedLongerThan(double seconds) const
{
    return std::chrono::duration<double>(platform::Now() - stopwatch_).count() > seconds;
}

bool TemperatureTest::Append(const std::string& text)
{
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    std::FILE* f = std::fopen(file_.c_str(), "a");
    if (!f)
        return false;
    const bool written = std::fputs(text.c_str(), f) >= 0;
    // fputs may only fill a buffer, so a full disk can show first at fclose. With fclose first in
    // the condition, the file is closed even when the write failed.
    return std::fclose(f) == 0 && written;
}

void TemperatureTest::Start()
{
    cycles_ = 0;
    if (logger_)
        logger_->LogMessage("CAL TEST: CT_START");
    const platform::LocalTime now = platform::LocalNow();
    file_ = FileFor(now);
    if (logger_)
        logger_->LogMessage("Saving CT test to: %s", file_.c_str());
    const std::string header =
        Format("Starting Test %02d_%02d_%02d : %02d::%02d\n", now.month, now.day, now.year, now.hour, now.minute) +
        "HH:MM:SS::msec, Range M, Std Dev, Int Peak Pos,"
        "Dig Temp C, Dig COS Temp C, PwrBrd Temp C, OCB Temp C,\tDiode Temp C,"
        "Crystal Temp C, Heat Sink C, Lsr Heat Sink C, 5V input, 3.3V input,"
        "Az, El,"
        "Pitch deg, Roll deg, num StdDev Retries\n";
    if (!Append(header) && logger_)
        logger_->LogMessageLevel(kLevelError, "ERROR: opening test file!");
    actions_.Laser(true);
}

void TemperatureTest::OffState()
{
    ++cycles_;
    if (logger_)
        logger_->LogMessage("CAL TEST: CT_OFF_STATE, cycle %d", cycles_);
    actions_.Acquire(false);
    Restart();
}

void TemperatureTest::Sample()
{
    if (logger_)
        logger_->LogMessage("CAL TEST: CT_SAMPLES");
    const platform::LocalTime now = platform::LocalNow();
    float range = 0.0f, stdDev = 0.0f, peak = 0.0f;
    actions_.LatestAcquisition(range, stdDev, peak);
    const StatusBlock s = actions_.Status();
    // A sample with too much spread writes no row. State 10 waits another 20 s, with no stop sent
    // to the acquisition, and Sample then reads again.
    if (stdDev > kMaxStdDev) {
        Restart();
        Log(logger_, kLevelError, "StdDev too High: %s, retrying...", numtext::Fixed(double(stdDev), 5).c_str());
        ++retries_;
        state_ = 10;
        return;
    }
    // The values must stay in the order of the header's columns in Start. retries_ begins at 1, so
    // two rejected samples make it 3 and the row says 2.
    const std::string line =
        Format("%02d:%02d:%02d,", now.hour, now.minute, now.second) +
        Fields(4, {double(range), double(stdDev), double(peak)}) +
        Fields(1, {double(s.DigitizerTemp), double(s.DigitizerTemp2), double(s.PowerBoardTemp), double(s.OpticsTemp)}) +
        Fields(1, {double(s.LaserDiodeTemp), double(s.LaserCrystalTemp), double(s.LaserHeatSinkTemp),
                   double(s.LaserLHS)}) +
        Fields(3, {double(s.Supply5V), double(s.Supply3V3)}) + Fields(4, {double(azimuth_), double(elevation_)}) +
        Fields(3, {double(s.Pitch), double(s.Roll)}) + Format("%d\n", retries_ - 1);
    if (!Append(line) && logger_)
        logger_->LogMessageLevel(kLevelError, "ERROR: writing to test file");
    Restart();
    state_ = 12;
}

void TemperatureTest::Step()
{
    if (!on_)
        return;
    // Without retries a cycle waits 10 + 5 + 5 + 20 + 10 = 50 s.
    switch (state_) {
    case 0:
        Start();
        [[fallthrough]];
    case 1:
        OffState();
        state_ = 2;
        break;
    case 2:
        if (WaitedLongerThan(10.0)) {
            Restart();
            state_ = 4;
        }
        break;
    case 4:
        if (logger_)
            logger_->LogMessage("CAL TEST: CT_START_TEST");
        actions_.QueueAzimuth(0.0f);
        actions_.QueueElevation(0.0f);
        actions_.UpdateReadbacks();
        Restart();
        state_ = 5;
        break;
    case 5:
        if (WaitedLongerThan(5.0)) {
            actions_.QueueAzimuth(0.1f);
            actions_.QueueElevation(0.1f);
            Restart();
            state_ = 6;
        }
        break;
    case 6:
        if (WaitedLongerThan(5.0)) {
            // Read more than 5 s after the 0.1 request, so the row holds the position the status
            // reports, not the requested one.
            const StatusBlock s = actions_.Status();
            azimuth_ = s.ScannerAz;
            elevation_ = s.ScannerEl;
            state_ = 9;
        }
        break;
    case 9:
        if (logger_)
            logger_->LogMessage("CAL TEST: CT_START_ACQ");
        // Set here and not in state 10, which a retry enters again and where the count would be
        // lost.
        retries_ = 1;
        actions_.Acquire(true);
        Restart();
        state_ = 10;
        break;
    case 10:
        if (WaitedLongerThan(20.0))
            state_ = 11;
        break;
    case 11:
        Sample();
        break;
    case 12:
        if (WaitedLongerThan(10.0))
            state_ = 1;
        break;
    default:
        // No transition leads here; start the cycle again rather than stand still.
        Log(logger_, kLevelError, "CT Test, unknown state %d, restarting the cycle", state_);
        state_ = 1;
        break;
    }
}
