/*
 * Checks the simulated CTD sender, first alone and then feeding a real receiver over the loopback
 * interface. Alone, it is asked for packets directly, drawn and forced. With the receiver, it must
 * connect but stay quiet until sending is enabled, deliver values in range, and find a second
 * receiver that takes over the port of the first.
 */
#include "devices/CtdSender.h"
#include "platform/Socket.h"
#include "sensor_controller/core/SensorData.h"
#include "sensor_controller/sensors/CTDEthernet.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

using namespace std::chrono_literals;

TEST(CtdSenderTest, DrawsWholeNumbersAroundTheWorkingPointAndForcesTemperature)
{
    CtdSender sender;
    for (int i = 0; i < 50; ++i) {
        const CtdPacket packet = sender.NextPacket();
        EXPECT_EQ(packet.GetSyncWord(), 0x3D03);
        EXPECT_EQ(packet.GetVersion(), 1);
        // Each value must be a whole number within 2 of its lower bound: 10 to 12, 30 to 32 and
        // 500 to 502.
        for (auto [value, low] : {std::pair{packet.GetTemperature(), 10.0}, std::pair{packet.GetSalinity(), 30.0},
                                  std::pair{packet.GetPressure(), 500.0}}) {
            EXPECT_EQ(value, std::floor(value));
            EXPECT_GE(value, low);
            EXPECT_LE(value, low + 2.0);
        }
    }
    sender.SetForced(10.1f);
    const CtdPacket forced = sender.NextPacket();
    // 10.1f widened to double is not the double 10.1, so the expected value takes the same route
    // and can be compared exactly.
    EXPECT_EQ(forced.GetTemperature(), static_cast<double>(10.1f));
    EXPECT_EQ(forced.GetSalinity(), 0.0);
    EXPECT_EQ(forced.GetPressure(), 0.0);
}

TEST(CtdSenderTest, FeedsTheReceiverAndReconnectsAfterTheHeadRestarts)
{
    ScopedKvdRoot root;
    std::filesystem::create_directories(root.Path() / "D/DATA");
    SensorData data;
    auto receiver = std::make_unique<CTDEthernet>();
    receiver->SetHub(&data);
    receiver->SetPort(0);
    receiver->SetBindAddress("127.0.0.1");
    ASSERT_TRUE(receiver->Initialize());
    // Kept because the receiver that knows it is destroyed below, and its successor must listen on
    // the same port.
    const uint16_t port = receiver->ListeningPort();

    CtdSender sender;
    ASSERT_TRUE(sender.Init("127.0.0.1", port));
    const auto wait = [](auto predicate) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!predicate() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return predicate();
    };
    ASSERT_TRUE(wait([&] { return sender.IsConnected(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(receiver->PacketsAccepted(), 0u);  // connected, but sending is off
    sender.SetSendingEnabled(true);
    ASSERT_TRUE(wait([&] { return receiver->PacketsAccepted() >= 2; }));
    double temperature = 0, pressure = 0, salinity = 0;
    data.GetCTD(temperature, pressure, salinity);
    EXPECT_GE(temperature, 10.0);
    EXPECT_LE(temperature, 12.0);
    EXPECT_GE(pressure, 500.0);

    // The head goes away and comes back on the same port: the sender finds it again.
    receiver.reset();
    // The sender must have noticed the loss first, or the old connection could pass for a new one.
    ASSERT_TRUE(wait([&] { return !sender.IsConnected(); }));
    receiver = std::make_unique<CTDEthernet>();
    receiver->SetHub(&data);
    receiver->SetPort(port);
    receiver->SetBindAddress("127.0.0.1");
    ASSERT_TRUE(receiver->Initialize());
    // The new receiver counts from zero, so one packet proves the reconnection, with sending still
    // enabled from before.
    ASSERT_TRUE(wait([&] { return receiver->PacketsAccepted() >= 1; }));
    sender.Stop();
}
