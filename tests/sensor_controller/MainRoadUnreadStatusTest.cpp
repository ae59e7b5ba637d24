// A topside that keeps its keep-alive going but has stopped reading its status link: its kernel
// takes the status for minutes, so only the count of packets read that its keep-alive carries
// shows it. The real EC-QX on the simulated head, its optics board on a pseudo-terminal of the
// test's own so the laser's state is what the board was told. Also the keep-alive's bytes.
#include "devices/serial/OpticsBoardUnit.h"
#include "devices/serial/SerialDeviceSimulator.h"
#include "protocol/CommandIds.h"
#include "sensor_controller/links/CommServer.h"
#include "tests/sensor_controller/MainRoadFixture.h"
#include "tests/support/BoundedWait.h"
#include "utils/NumberText.h"

#include <cstdlib>
#include <string_view>
#include <thread>

namespace mainroad {
namespace {

// The mark sits in the first four bytes of the raw block, little-endian, read count plus one;
// everything else of the command stays as an older topside sends it.
TEST(KeepAliveReadMark, BytesOnTheWire)
{
    struct Case {
        uint32_t packetsRead;
        std::array<uint8_t, 4> bytes;
        uint32_t mark;
    };
    const Case cases[] = {
        {0, {0x01, 0x00, 0x00, 0x00}, 1},
        {0x12345678, {0x79, 0x56, 0x34, 0x12}, 0x12345679},
        {0xFFFFFFFEu, {0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFu},
        {0xFFFFFFFFu, {0x01, 0x00, 0x00, 0x00}, 1},  // wraps past 0: 0 stays "not counted"
    };
    for (const Case& c : cases) {
        ECCmdPacket packet(ToByte(EcCommand::Command19));
        ECCmd command = packet.GetCommand();
        ECCmdPacket::SetStatusReadMark(command, c.packetsRead);
        packet.SetCommand(command);
        const auto bytes = packet.Bytes();
        ASSERT_EQ(bytes.size(), PacketHdr::kSize + 26u);
        const auto payload = bytes.subspan(PacketHdr::kSize);
        EXPECT_EQ(payload[0], 19);
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_EQ(payload[18 + i], c.bytes[i]) << c.packetsRead << " byte " << i;
        for (std::size_t i = 1; i < 26; ++i) {
            if (i < 18 || i >= 22) {
                EXPECT_EQ(payload[i], 0) << c.packetsRead << " byte " << i;
            }
        }
        ECCmdPacket parsed;
        ASSERT_EQ(parsed.Parse(bytes), PacketResult::Ok);
        EXPECT_EQ(parsed.GetStatusReadMark(), c.mark);
    }
    // An older topside's keep-alive: not counted.
    EXPECT_EQ(ECCmdPacket(ToByte(EcCommand::Command19)).GetStatusReadMark(), 0u);
}

class UnreadStatus : public MainRoadOnOwnBoard {
protected:
    bool Dropped() const { return controller.Output().find("reads nothing of its status link") != std::string::npos; }

    // The unread span EC-QX measured and said in its drop line, in seconds (negative: none).
    double SaidUnreadSeconds() const
    {
        const std::string out = controller.Output();
        const std::string marker = "shows nothing read for ";
        const std::size_t at = out.find(marker);
        if (at == std::string::npos)
            return -1.0;
        return numtext::ToDouble(std::string_view(out).substr(at + marker.size()));
    }

};

struct StopsReadingCase {
    const char* name;
    TopsideClient::KeepAliveKind keepAlive;
    bool dropped;
};

void PrintTo(const StopsReadingCase& c, std::ostream* os) { *os << c.name; }

class StopsReading : public UnreadStatus, public ::testing::WithParamInterface<StopsReadingCase> {};

// Topside A lases, then stops reading while its keep-alive goes on; topside C connects behind it
// and waits for its status, as a topside does. Counted, A is dropped once its count has stood
// still for the limit after the sensor sent to it, said, the laser off, and C served within 15 s
// of A's last read. Uncounted (an older topside), A is kept as before: nothing shows its reading.
TEST_P(StopsReading, TheHolderIsDroppedOnlyWhenItsKeepAliveShowsItReadsNothing)
{
    const StopsReadingCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartOnOwnBoard());
    ASSERT_TRUE(client->ArmKeepAlive(c.keepAlive));
    ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::LaserOn)));
    ASSERT_TRUE(watch->Until([&] { return board->LaserSwitchedOn() && watch->status.LaserOn == 1; }, 60s))
        << watch->Dump() << controller.Output();
    // A reads nothing from here on; its keep-alive thread goes on.
    const auto stoppedReading = std::chrono::steady_clock::now();

    TopsideClient next;
    ASSERT_TRUE(next.Connect("127.0.0.1", controller.BasePort(), 30s)) << controller.Output();
    ASSERT_TRUE(next.ArmKeepAlive(TopsideClient::KeepAliveKind::Counted));
    Watch seen(next);

    const auto limit = std::chrono::milliseconds(CommServer::kUnreadStatusLimitMs);
    if (!c.dropped) {
        // Past the limit and the keep-alive's period with room to spare, A is still the holder.
        const bool droppedMeanwhile = WaitUntil([&] { return Dropped() || seen.Poll(10ms); }, limit + 5s);
        EXPECT_FALSE(droppedMeanwhile) << controller.Output();
        EXPECT_FALSE(controller.Output().find("Communications lost") != std::string::npos) << controller.Output();
        EXPECT_EQ(seen.statusCount, 0u) << "C served while A held the sensor";
        EXPECT_TRUE(board->LaserSwitchedOn());
        return;
    }

    ASSERT_TRUE(seen.Until([&] { return seen.statusCount > 0; }, 30s))
        << "C never served\n" << controller.Output();
    const auto servedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stoppedReading).count();
    const std::string out = controller.Output();
    ASSERT_TRUE(Dropped()) << out;
    const double said = SaidUnreadSeconds();
    std::printf("[ figure   ] %s: EC-QX dropped A after %s s unread (limit %s s); C served %lld ms after A's last "
                "read (bound 15000 ms)\n",
                c.name, numtext::Fixed(said, 1).c_str(), numtext::Fixed(limit.count() / 1000.0, 1).c_str(),
                static_cast<long long>(servedMs));
    // On EC-QX's own clock: at the limit, and at most a keep-alive period and a guard poll later
    // (with room for a loaded machine).
    EXPECT_GE(said, limit.count() / 1000.0) << out;
    EXPECT_LE(said, limit.count() / 1000.0 + 2.0) << out;
    EXPECT_LE(servedMs, 15'000) << out;
    // Said on the lost-link path: its line may reach the console's reader after C's first status.
    // C goes on reading while it waits, as a topside does: a C that stopped here would be
    // dropped in its turn on a slow machine.
    EXPECT_TRUE(seen.Until([&] { return controller.Output().find("Communications lost") != std::string::npos; }, 30s))
        << controller.Output();
    // The laser went off with the link.
    EXPECT_TRUE(seen.Until([&] { return !board->LaserSwitchedOn(); }, 30s)) << out;
    // C is really served and its reading kept: past the limit again, it still holds the sensor.
    const auto servedAt = std::chrono::steady_clock::now();
    const uint64_t before = seen.statusCount;
    while (std::chrono::steady_clock::now() - servedAt < limit + 3s)
        seen.Poll(100ms);
    EXPECT_GT(seen.statusCount, before + 5) << controller.Output();
    EXPECT_EQ(controller.Output().find("reads nothing of its status link"),
              controller.Output().rfind("reads nothing of its status link"))
        << "C dropped too\n" << controller.Output();
}

INSTANTIATE_TEST_SUITE_P(Cases, StopsReading,
                         ::testing::Values(StopsReadingCase{"counted", TopsideClient::KeepAliveKind::Counted, true},
                                           StopsReadingCase{"uncounted", TopsideClient::KeepAliveKind::Uncounted,
                                                            false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mainroad
