// The keep-alive Tarnwick and the scan client send carries how many packets their status reader
// has read, so the sensor can let go a topside whose program has stopped reading. Against a
// scripted controller on loopback.
#include "protocol/CommandIds.h"
#include "protocol/ECCmdPacket.h"
#include "protocol/StatusPacket.h"
#include "protocol/TextPacket.h"
#include "sensor_gui/SensorComm.h"
#include "sensor_gui/TopsideParams.h"
#include "tests/sensor_gui/FakeController.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

namespace {

using namespace std::chrono_literals;

struct CountStatus final : SensorCommListener {
    std::atomic<int> statuses{0};
    void OnStatus() override { ++statuses; }
};

class KeepAliveMark : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(peer.BasePort(), 0);
        params.SetString("KVDSENSOR_TCPIP_ADDRESS", "127.0.0.1");
        SensorComm::Options options;
        options.basePort = peer.BasePort();
        options.retryMs = 100;
        comm = std::make_unique<SensorComm>(&log, store, params, &events, options);
        ASSERT_TRUE(comm->Start());
        ASSERT_TRUE(peer.Accept());
        ASSERT_TRUE(WaitUntil([&] { return comm->Connected(); }, 30s));
    }

    // The mark of the next keep-alive that has at least `atLeast` (bounded); every keep-alive
    // met on the way is counted, and its mark never goes back.
    std::optional<uint32_t> NextMark(uint32_t atLeast)
    {
        for (int packets = 0; packets < 200; ++packets) {
            const auto packet = peer.Next(5s);
            if (!packet)
                return std::nullopt;
            ECCmdPacket command;
            if (packet->header.GetType() != PACKET_EC_CMD || command.Parse(packet->bytes) != PacketResult::Ok ||
                command.GetCommandId() != ToByte(EcCommand::Command19))
                continue;
            const uint32_t mark = command.GetStatusReadMark();
            EXPECT_NE(mark, 0u) << "a keep-alive of ours went uncounted";
            EXPECT_GE(mark, lastMark) << "the count went back";
            lastMark = mark;
            if (mark >= atLeast)
                return mark;
            comm->RequestKeepAlive();
        }
        return std::nullopt;
    }

    ScopedKvdRoot root;
    RecordingSink log;
    StatusStore store;
    CFGParams_GUI params{&log};
    CountStatus events;
    FakeController peer;
    std::unique_ptr<SensorComm> comm;
    uint32_t lastMark = 0;
};

// The count moves by exactly the packets read, texts and status alike, and stands still while
// nothing comes.
TEST_F(KeepAliveMark, CountsEveryStatusLinkPacketRead)
{
    // The greeting text was read before the first keep-alive could tell it.
    ASSERT_TRUE(WaitUntil([&] { return comm->RequestKeepAlive(); }, 10s));
    const std::optional<uint32_t> first = NextMark(2);
    ASSERT_TRUE(first) << "no counted keep-alive";

    constexpr int kStatuses = 5;
    const int statusesBefore = events.statuses.load();
    for (int i = 0; i < kStatuses; ++i) {
        StatusPacket status;
        StatusBlock block;
        block.Initialised = 1;
        status.SetStatus(block);
        ASSERT_TRUE(peer.Send(status));
    }
    TextPacket text;
    text.Fill(0, "one more");
    ASSERT_TRUE(peer.Send(text));
    ASSERT_TRUE(WaitUntil([&] { return events.statuses.load() >= statusesBefore + kStatuses; }, 30s));
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("one more"); }, 30s));

    ASSERT_TRUE(WaitUntil([&] { return comm->RequestKeepAlive(); }, 10s));
    const std::optional<uint32_t> after = NextMark(*first + kStatuses + 1);
    ASSERT_TRUE(after) << "the count never moved past " << lastMark;
    EXPECT_EQ(*after, *first + kStatuses + 1);

    // Nothing more sent: the next keep-alive shows the same count.
    ASSERT_TRUE(WaitUntil([&] { return comm->RequestKeepAlive(); }, 10s));
    const std::optional<uint32_t> still = NextMark(*after);
    ASSERT_TRUE(still);
    EXPECT_EQ(*still, *after);
}

}  // namespace
