// The link's confirmation that queued requests left on the status link: requests put while the
// link is down are not confirmed (the wait runs out), and once it is up they are, in order.
#include "sensor_gui/SensorComm.h"
#include "sensor_gui/TopsideParams.h"
#include "tests/sensor_gui/FakeController.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include "protocol/CommandIds.h"
#include "protocol/ECCmdPacket.h"

#include <thread>

namespace {

TEST(SensorCommSendConfirm, RequestsAreConfirmedOnlyOnceTheWriterSentThem)
{
    ScopedKvdRoot root;
    RecordingSink log;
    StatusStore store;
    CFGParams_GUI params(&log);
    ASSERT_TRUE(params.SetString("KVDSENSOR_TCPIP_ADDRESS", "127.0.0.1"));
    FakeController peer;
    SensorComm::Options options;
    options.basePort = peer.BasePort();
    options.retryMs = 100;
    SensorComm comm(&log, store, params, nullptr, options);

    EXPECT_EQ(comm.RequestsPut(), 0u);
    ASSERT_TRUE(comm.RequestLaser(0));
    ASSERT_TRUE(comm.RequestPanTiltEStop());
    ASSERT_TRUE(comm.RequestAutoScan(0));
    EXPECT_EQ(comm.RequestsPut(), 3u);
    EXPECT_EQ(comm.WaitSentThrough(1, 3, 200), SensorComm::SendConfirm::TimedOut) << "no link, nothing sent";

    ASSERT_TRUE(comm.Start());
    ASSERT_TRUE(peer.Accept());
    EXPECT_EQ(comm.WaitSentThrough(1, 3, 30000), SensorComm::SendConfirm::Sent);
    ASSERT_TRUE(peer.NextIsKeepAlive());
    for (EcCommand id : {EcCommand::LaserOff, EcCommand::PanTiltEStop, EcCommand::StopScan}) {
        auto packet = peer.Next();
        ASSERT_TRUE(packet);
        ECCmdPacket command;
        ASSERT_EQ(command.Parse(packet->bytes), PacketResult::Ok);
        EXPECT_EQ(command.GetCommand().CommandId, ToByte(id));
    }
    // A later request has a later number and is confirmed on its own.
    ASSERT_TRUE(comm.RequestTimeSync());
    EXPECT_EQ(comm.RequestsPut(), 4u);
    EXPECT_EQ(comm.WaitSentThrough(4, 4, 30000), SensorComm::SendConfirm::Sent);
    comm.Stop();
}

}  // namespace
