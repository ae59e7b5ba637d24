// NX_EC: the controller of one head of the two-head lidar, one process per head.
#include "platform/Clock.h"
#include "twohead_controller/HeadController.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// KVD_TIME_SCALE=F (1..50): the clock runs F times faster, so tests pass the 10 s waits fast.
bool TimeScale(double& factor, std::string& error)
{
    factor = 1.0;
    const char* text = std::getenv("KVD_TIME_SCALE");
    if (!text || !*text)
        return true;
    const char* end = text + std::strlen(text);
    const auto [stop, ec] = std::from_chars(text, end, factor);
    // Trailing characters, as in "10x", are refused, and so is NaN, because the range test is
    // negated.
    if (ec != std::errc() || stop != end || !(factor >= 1.0 && factor <= 50.0)) {
        error = std::string("KVD_TIME_SCALE=") + text + " refused: a factor from 1 to 50 is expected (e.g. 10)";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    // No argument starts the controller: help ends with code 0, anything else with code 2, so
    // settings come from the environment alone.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(HeadController::Usage(), stdout);
            return 0;
        }
        std::fprintf(stderr, "NX_EC: unknown argument %s (NX_EC --help shows the usage)\n", argv[i]);
        return 2;
    }
    LinkSettings settings;
    std::string error;
    double factor = 1.0;
    SimHeadSettings simulation;
    // The checks stop at the first failure, so error holds that one reason, and nothing has been
    // started yet.
    if (!LinkSettings::FromEnvironment(settings, &error) || !TimeScale(factor, error) ||
        !SimHeadSettings::FromEnvironment(simulation, &error)) {
        std::fprintf(stderr, "NX_EC: %s\n", error.c_str());
        return 2;
    }
    simulation.timeScale = factor;
    // Declared outside the block below so that it outlives the controller. At factor 1 it stays
    // null and the platform's own clock is used.
    std::unique_ptr<platform::ScaledClock> clock;
    if (factor != 1.0) {
        clock = std::make_unique<platform::ScaledClock>(factor);
        platform::SetClockForTesting(clock.get());
    }
    int code = 0;
    {
        // The block destroys the controller while the scaled clock is still installed.
        HeadController controller(settings, simulation);
        code = controller.Run();
    }
    // The platform must let go of the clock before the return destroys it.
    platform::SetClockForTesting(nullptr);
    return code;
}
