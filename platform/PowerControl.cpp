/*
 * Carries out two machine-wide requests, power-off and clock setting, behind environment switches.
 * Each request is first counted in one record shared under a mutex and only then checked, so
 * refused and simulated requests are counted as well. The lock is released before any printing,
 * process start or system call. The switches are read anew on each request, so a change to the
 * process environment counts from the next one.
 */
#include "platform/PowerControl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace platform {
namespace {

std::mutex g_mutex;
PowerControlRecord g_record;

bool EnvIsOne(const char* name)
{
    const char* value = std::getenv(name);
    return value && std::strcmp(value, "1") == 0;
}

// The month indexes the table unchecked, so it must be 1 to 12. By the leap rule, February has 29
// days in 2000 but 28 in 2100.
int DaysInMonth(int year, int month)
{
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

bool PowerControlAllowed() { return EnvIsOne("KVD_ALLOW_POWER_CONTROL"); }
bool ClockSetAllowed() { return EnvIsOne("KVD_ALLOW_CLOCK_SET"); }

bool IsValidLocalTime(const LocalTime& t)
{
    // The month range is tested before DaysInMonth uses the month as an index, so this order must
    // stay. 2023-02-29 fails because 29 exceeds 28.
    return t.year >= 1970 && t.year <= 2099 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
           t.day <= DaysInMonth(t.year, t.month) && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 &&
           t.minute <= 59 && t.second >= 0 && t.second <= 59 && t.millisecond >= 0 && t.millisecond <= 999;
}

bool PowerOff()
{
    {
        std::lock_guard lock(g_mutex);
        ++g_record.powerOffCalls;
    }
    if (!PowerControlAllowed()) {
        std::printf("POWER OFF (simulated: set KVD_ALLOW_POWER_CONTROL=1 to power the PC off)\n");
        std::fflush(stdout);
        return false;
    }
    // A fixed program with fixed arguments, no shell: nothing from outside reaches the command.
    const char* argv[] = {"/bin/systemctl", "poweroff", nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
        std::printf("POWER OFF failed: cannot start %s\n", argv[0]);
        return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Only a normal exit with code 0 counts as success; an end by signal gives false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool SetLocalTime(const LocalTime& t)
{
    {
        std::lock_guard lock(g_mutex);
        ++g_record.setLocalTimeCalls;
        g_record.lastLocalTime = t;
    }
    if (!IsValidLocalTime(t)) {
        std::printf("SET CLOCK refused: invalid time %04d-%02d-%02d %02d:%02d:%02d.%03d\n", t.year, t.month, t.day,
                    t.hour, t.minute, t.second, t.millisecond);
        std::fflush(stdout);
        return false;
    }
    if (!ClockSetAllowed()) {
        std::printf("SET CLOCK to %04d-%02d-%02d %02d:%02d:%02d.%03d (simulated: set KVD_ALLOW_CLOCK_SET=1 to set it)\n",
                    t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond);
        std::fflush(stdout);
        return false;
    }
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // -1 makes mktime work out from the time zone rules whether daylight saving applies.
    tm.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&tm);
    if (seconds == static_cast<std::time_t>(-1))
        return false;
    // 250 ms becomes 250000000 ns; the highest valid value, 999, stays below the full second that
    // clock_settime would reject.
    const timespec ts{seconds, static_cast<long>(t.millisecond) * 1000000L};
    if (clock_settime(CLOCK_REALTIME, &ts) != 0) {
        std::printf("SET CLOCK failed: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

PowerControlRecord PowerControlCalls()
{
    std::lock_guard lock(g_mutex);
    return g_record;
}

void ResetPowerControlCallsForTesting()
{
    std::lock_guard lock(g_mutex);
    g_record = {};
}

}  // namespace platform
