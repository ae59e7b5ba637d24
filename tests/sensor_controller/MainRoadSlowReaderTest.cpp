// The real EC-QX on the simulated head and a live topside whose reads of the status link come
// late, a few times a second, as on a loaded machine: the sensor keeps it, with the laser on.
// The optics board runs on a pseudo-terminal of the test's own, so the laser's state is what the
// board was told.
#include "devices/serial/OpticsBoardUnit.h"
#include "devices/serial/SerialDeviceSimulator.h"
#include "protocol/CommandIds.h"
#include "sensor_controller/links/CommServer.h"
#include "tests/sensor_controller/MainRoadFixture.h"

#include <thread>

namespace mainroad {
namespace {

class SlowReader : public MainRoadOnOwnBoard {};

// Reads 200 to 700 ms apart, with the laser on, for three times the silence limit of an idle
// topside (as the existing silence test, a span with nothing to happen in it), its keep-alive
// counting its reads as Tarnwick's does: it is never dropped, the laser stays on and the status
// keeps coming.
TEST_F(SlowReader, ALiveTopsideThatReadsSlowlyIsNeverDropped)
{
    ASSERT_NO_FATAL_FAILURE(StartOnOwnBoard());
    ASSERT_TRUE(client->ArmKeepAlive(TopsideClient::KeepAliveKind::Counted));
    ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::LaserOn)));
    ASSERT_TRUE(watch->Until([&] { return board->LaserSwitchedOn(); }, 60s)) << watch->Dump() << controller.Output();

    const auto dropped = [&] { return controller.Output().find("Communications lost") != std::string::npos; };
    const auto span = 3 * std::chrono::milliseconds(std::max(CommServer::kIdleSilenceLimitMs, CommServer::kUnreadStatusLimitMs));
    const auto from = std::chrono::steady_clock::now();
    const uint64_t start = watch->statusCount;
    int pause = 0;
    while (std::chrono::steady_clock::now() - from < span && !dropped()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + 100 * (pause++ % 6)));
        // Whatever has come, then on: bounded, as the status keeps coming while it is read.
        for (int packets = 0; packets < 2'000 && watch->Poll(1ms); ++packets) {
        }
    }
    EXPECT_FALSE(dropped()) << controller.Output();
    EXPECT_GT(watch->statusCount, start + 10) << "the status stopped coming";
    EXPECT_TRUE(board->LaserSwitchedOn());
    EXPECT_EQ(watch->status.LaserOn, 1);
}

}  // namespace
}  // namespace mainroad
