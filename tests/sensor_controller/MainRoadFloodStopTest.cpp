// A stop behind a flood on the real EC-QX, with six busy threads on the machine beside it: one
// write of 2,000 manual-mode switches (each re-reads the calibration, and a switch off waits for
// the acquisition the switch on began), then the stop. The stop is read past the flood and
// obeyed within a second; the switches ahead of it never keep it waiting.
#include "protocol/CommandIds.h"
#include "tests/sensor_controller/MainRoadFixture.h"

#include <atomic>
#include <cstdio>

namespace mainroad {
namespace {

struct FloodCase {
    const char* name;
    EcCommand stop;
    // What shows that the stop acted: its text to the topside or on the console.
    const char* obeyed;
};

class FloodStop : public MainRoad, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(FloodStop, IsObeyedWithinASecondWithSixBusyThreads)
{
    const FloodCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartSensor());
    std::vector<uint8_t> write;
    auto add = [&](EcCommand id) {
        ECCmd cmd{};
        cmd.CommandId = ToByte(id);
        cmd.OnOff = 1;
        ECCmdPacket packet;
        packet.SetCommand(cmd);
        write.insert(write.end(), packet.Bytes().begin(), packet.Bytes().end());
    };
    for (int i = 0; i < 2000; ++i)
        add(i % 2 ? EcCommand::ManualModeOff : EcCommand::ManualModeOn);
    add(c.stop);

    // Six threads spin while the flood and the stop go in; they end however the test does.
    struct BusyThreads {
        std::atomic<bool> busy{true};
        std::vector<std::thread> loads;
        BusyThreads()
        {
            for (int i = 0; i < 6; ++i)
                loads.emplace_back([this] {
                    volatile uint64_t spin = 0;
                    while (busy.load(std::memory_order_relaxed))
                        spin = spin + 1;
                });
        }
        void Stop()
        {
            busy = false;
            for (std::thread& t : loads)
                if (t.joinable())
                    t.join();
        }
        ~BusyThreads() { Stop(); }
    } threads;
    auto printed = [&] {
        std::size_t n = 0;
        const std::string out = controller.Output();
        for (auto at = out.find(c.obeyed); at != std::string::npos; at = out.find(c.obeyed, at + 1))
            ++n;
        return n;
    };
    const std::size_t before = printed();
    const auto sentAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->SendBytes(write));
    const bool obeyed = watch->Until(
        [&] { return watch->Saw(c.obeyed) || printed() > before; }, 60s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sentAt);
    threads.Stop();
    std::printf("[ figure   ] %s behind 2,000 manual-mode switches, six busy threads: obeyed %lld ms after the write "
                "(bound 1000 ms)\n",
                c.name, static_cast<long long>(took.count()));
    ASSERT_TRUE(obeyed) << watch->Dump() << controller.Output();
    EXPECT_LT(took, 1000ms) << watch->Dump();
    if (c.stop == EcCommand::Shutdown) {
        const auto code = controller.WaitForExit(60s);
        ASSERT_TRUE(code.has_value()) << controller.Output();
        EXPECT_EQ(*code, 0);
        EXPECT_NE(controller.Output().find("Shut Down Complete!"), std::string::npos) << controller.Output();
        return;
    }
    ASSERT_NO_FATAL_FAILURE(ShutdownByCommand());
}

INSTANTIATE_TEST_SUITE_P(
    Stops, FloodStop,
    ::testing::Values(FloodCase{"pan_tilt_emergency_stop", EcCommand::PanTiltEStop, "     Pan Tilt E_STOP"},
                      FloodCase{"shutdown", EcCommand::Shutdown, "Shutdown commanded by the topside"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mainroad
