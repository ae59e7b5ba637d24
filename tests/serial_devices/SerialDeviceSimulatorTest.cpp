#include "devices/serial/PseudoTerminal.h"
#include "devices/serial/SerialDeviceSimulator.h"
#include "tests/devices/Scheduling.h"
#include "tests/serial_devices/SerialLine.h"
#include "tests/serial_devices/WaitUntil.h"
#include "utils/NumberText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using serial_test::WaitUntil;
using devices::SerialDeviceSimulator;
using devices::SerialFault;
using devices::TranscriptEntry;

namespace {

// A line-based device that answers "ok:<command>" to every line ending in '\n'.
class EchoDevice final : public devices::SerialDeviceModel {
public:
    std::optional<std::string> TakeCommand(std::string& pending) override
    {
        const auto end = pending.find('\n');
        if (end == std::string::npos)
            return std::nullopt;
        std::string command = pending.substr(0, end + 1);
        pending.erase(0, end + 1);
        return command;
    }
    std::string Respond(const std::string& command) override { return "ok:" + command; }
    void PowerChanged(bool powered) override { powerChanges.fetch_add(1); lastPower.store(powered); }

    std::atomic<int> powerChanges{0};
    std::atomic<bool> lastPower{false};
};

class SerialDeviceSimulatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        device = std::make_shared<EchoDevice>();
        simulator = std::make_unique<SerialDeviceSimulator>(device, "echo");
        ASSERT_TRUE(simulator->Start()) << simulator->LastError();
        line = std::make_unique<SerialLine>(simulator->SlavePath());
        ASSERT_TRUE(line->IsOpen());
    }

    std::shared_ptr<EchoDevice> device;
    std::unique_ptr<SerialDeviceSimulator> simulator;
    std::unique_ptr<SerialLine> line;
};

}  // namespace

TEST(PseudoTerminalTest, SlaveIsRawBothWays)
{
    devices::PseudoTerminal pty;
    ASSERT_TRUE(pty.Open()) << pty.LastError();
    ASSERT_FALSE(pty.SlavePath().empty());
    SerialLine line(pty.SlavePath());
    ASSERT_TRUE(line.IsOpen());

    // CR, LF and 0xFF pass unchanged and nothing is echoed back to the writer.
    const std::string bytes("/1?\r\n\xFF\x03", 7);
    ASSERT_TRUE(line.Write(bytes));
    std::string got;
    uint8_t buffer[64];
    for (int i = 0; i < 100 && got.size() < bytes.size(); ++i) {
        const long n = pty.ReadSome(buffer, 20);
        ASSERT_GE(n, 0);
        got.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(line.ReadFor(30ms), "");

    const std::string reply("\xFF/0`12\r\n", 8);
    ASSERT_EQ(pty.WriteSome(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size())),
              static_cast<long>(reply.size()));
    EXPECT_EQ(line.ReadCount(reply.size()), reply);
}

TEST(PseudoTerminalTest, ReadTimesOutWithNothing)
{
    devices::PseudoTerminal pty;
    ASSERT_TRUE(pty.Open());
    uint8_t buffer[8];
    EXPECT_EQ(pty.ReadSome(buffer, 10), 0);
}

TEST_F(SerialDeviceSimulatorTest, AnswersCompleteCommandsAndKeepsTranscript)
{
    // A command split over several writes is handled once, when complete.
    ASSERT_TRUE(line->WritePaced("ab", 5ms));
    EXPECT_EQ(line->ReadFor(50ms), "");
    ASSERT_TRUE(line->Write("c\nxy\n"));
    EXPECT_EQ(line->ReadCount(12), "ok:abc\nok:xy\n");

    ASSERT_TRUE(simulator->WaitForCommands(2, 1000ms));
    EXPECT_EQ(simulator->ReceivedCommands(), (std::vector<std::string>{"abc\n", "xy\n"}));
    const auto transcript = simulator->Transcript();
    ASSERT_EQ(transcript.size(), 4u);
    EXPECT_EQ(transcript[0].direction, TranscriptEntry::Direction::Received);
    EXPECT_EQ(transcript[1].direction, TranscriptEntry::Direction::Sent);
    EXPECT_EQ(transcript[1].bytes, "ok:abc\n");

    simulator->ClearTranscript();
    EXPECT_TRUE(simulator->Transcript().empty());
}

// The transcript keeps the newest entries only: a device that runs for days holds a bounded
// record. The count of commands a test waits for still counts every command.
TEST_F(SerialDeviceSimulatorTest, TranscriptKeepsTheNewestEntriesOnly)
{
    EXPECT_EQ(simulator->Transcript().size(), 0u);
    simulator->SetTranscriptCapacity(8);
    std::string commands;
    for (int i = 0; i < 40; ++i)
        commands += std::to_string(i % 10) + "\n";
    ASSERT_TRUE(line->Write(commands));
    EXPECT_EQ(line->ReadCount(40 * 5, 10000ms).size(), 40u * 5u);
    ASSERT_TRUE(simulator->WaitForCommands(40, 10000ms));
    const auto transcript = simulator->Transcript();
    ASSERT_EQ(transcript.size(), 8u);
    EXPECT_EQ(transcript.back().bytes, "ok:9\n");
    EXPECT_EQ(simulator->ReceivedCommands(), (std::vector<std::string>{"6\n", "7\n", "8\n", "9\n"}));
}

TEST_F(SerialDeviceSimulatorTest, UnpoweredUnitHearsAndSaysNothing)
{
    simulator->SetPowered(false);
    ASSERT_TRUE(WaitUntil([&] { return !device->lastPower.load(); }));
    const uint64_t lost = simulator->BytesLostWhileOff();
    ASSERT_TRUE(line->Write("lost\n"));
    EXPECT_EQ(line->ReadFor(150ms), "");
    EXPECT_TRUE(simulator->ReceivedCommands().empty());

    // Half a command sent while off is not completed by what follows power-on.
    ASSERT_TRUE(line->Write("half"));
    ASSERT_TRUE(WaitUntil([&] { return simulator->BytesLostWhileOff() == lost + 9; }));
    simulator->SetPowered(true);
    ASSERT_TRUE(WaitUntil([&] { return device->lastPower.load(); }));
    EXPECT_EQ(line->Ask("on\n", 6), "ok:on\n");
}

TEST_F(SerialDeviceSimulatorTest, PowerSourceDecidesAndModelHearsTheChange)
{
    std::atomic<bool> rotator{false};
    simulator->SetPowerSource([&] { return rotator.load(); });
    ASSERT_TRUE(WaitUntil([&] { return !device->lastPower.load(); }));
    const uint64_t lost = simulator->BytesLostWhileOff();
    ASSERT_TRUE(line->Write("x\n"));
    ASSERT_TRUE(WaitUntil([&] { return simulator->BytesLostWhileOff() == lost + 2; }));
    EXPECT_EQ(line->ReadFor(100ms), "");
    EXPECT_FALSE(device->lastPower.load());
    const int changes = device->powerChanges.load();

    rotator = true;
    ASSERT_TRUE(WaitUntil([&] { return device->lastPower.load(); }));
    EXPECT_EQ(line->Ask("y\n", 5), "ok:y\n");
    EXPECT_TRUE(device->lastPower.load());
    EXPECT_EQ(device->powerChanges.load(), changes + 1);
}

TEST_F(SerialDeviceSimulatorTest, FaultInjection)
{
    simulator->InjectFault(SerialFault::NoReply, 1);
    EXPECT_EQ(line->Ask("a\n", 5, 150ms), "");
    EXPECT_EQ(line->Ask("b\n", 5), "ok:b\n");  // one reply only was lost

    simulator->InjectFault(SerialFault::GarbageReply, 1);
    const std::string garbage = line->Ask("c\n", 5);
    ASSERT_EQ(garbage.size(), 5u);
    EXPECT_EQ(garbage.find_first_of("0123456789/#$\r\nok:c"), std::string::npos);

    simulator->InjectFault(SerialFault::DelayedReply, 1, 300ms);
    ASSERT_TRUE(line->Write("d\n"));
    EXPECT_EQ(line->ReadFor(150ms), "");
    EXPECT_EQ(line->ReadCount(5, 1000ms), "ok:d\n");

    simulator->InjectFault(SerialFault::Stall);
    ASSERT_TRUE(line->Write("e\n"));
    EXPECT_EQ(line->ReadFor(150ms), "");
    EXPECT_EQ(simulator->ReceivedCommands().back(), "d\n");
    // Once the unit recovers it reads what waited in the line.
    simulator->ClearFault();
    EXPECT_EQ(line->ReadCount(5, 1000ms), "ok:e\n");
}

TEST_F(SerialDeviceSimulatorTest, FaultUntilCleared)
{
    simulator->InjectFault(SerialFault::NoReply);
    EXPECT_EQ(line->Ask("a\n", 5, 100ms), "");
    EXPECT_EQ(line->Ask("b\n", 5, 100ms), "");
    // On a loaded machine the unit may take "b" only after the 100 ms: clearing the fault before
    // then would let its answer through ahead of c's.
    ASSERT_TRUE(simulator->WaitForCommands(2, 10s));
    simulator->ClearFault();
    EXPECT_EQ(line->Ask("c\n", 5), "ok:c\n");
}

TEST_F(SerialDeviceSimulatorTest, StopIsPromptAndRepeatable)
{
    ASSERT_TRUE(line->Write("pending"));
    const auto start = std::chrono::steady_clock::now();
    simulator->Stop();
    simulator->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(simulator->IsRunning());
}

TEST(ComPortVariableTest, MapsComNamesOnly)
{
    EXPECT_EQ(SerialDeviceSimulator::ComPortVariable("COM8:"), "KVD_COM8");
    EXPECT_EQ(SerialDeviceSimulator::ComPortVariable("com10"), "KVD_COM10");
    EXPECT_EQ(SerialDeviceSimulator::ComPortVariable("COM"), "");
    EXPECT_EQ(SerialDeviceSimulator::ComPortVariable("COMx:"), "");
    EXPECT_EQ(SerialDeviceSimulator::ComPortVariable("/dev/ttyS7"), "");
}

TEST_F(SerialDeviceSimulatorTest, ExportsItsSlavePathAsComPort)
{
    ASSERT_TRUE(simulator->ExportAsComPort("COM97:"));
    const char* value = std::getenv("KVD_COM97");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value), simulator->SlavePath());
    ::unsetenv("KVD_COM97");
    EXPECT_FALSE(simulator->ExportAsComPort("LPT1:"));
}

namespace {

// A line-based device that answers "ok:<command>" and notes the priority the kernel ran each
// answer at (the highest, least urgent, value seen) and when it made the last one.
class PriorityEchoDevice final : public devices::SerialDeviceModel {
public:
    std::optional<std::string> TakeCommand(std::string& pending) override
    {
        const auto end = pending.find('\n');
        if (end == std::string::npos)
            return std::nullopt;
        std::string command = pending.substr(0, end + 1);
        pending.erase(0, end + 1);
        return command;
    }
    std::string Respond(const std::string& command) override
    {
        const int priority = devtest::EffectivePriority().value_or(kUnread);
        int seen = leastUrgent.load();
        while (priority > seen && !leastUrgent.compare_exchange_weak(seen, priority)) {
        }
        lastAnswerMade.store(std::chrono::steady_clock::now());
        return "ok:" + command;
    }

    static constexpr int kUnread = 1000;
    std::atomic<int> leastUrgent{-1000};
    std::atomic<std::chrono::steady_clock::time_point> lastAnswerMade{};
};

}  // namespace

// A unit answers in its own time whatever else the host runs: the device thread makes and sends
// every answer at a real-time priority, above the threads of normal priority that keep its CPU
// busy. Here three threads that never yield share the one CPU of the test, the device thread and
// the driver's end of the line. How long after the request's write each answer was made, and
// the round trips to the driver's end (which waits its turn among the busy threads), are printed
// as figures; what they rest on is checked: each answer was made above every thread of normal
// priority.
TEST(SerialDeviceSimulatorLoadTest, AnswersFromAboveTheThreadsThatKeepItsCpuBusy)
{
    if (!devtest::MayRunRealTime())
        GTEST_SKIP() << "this process may not run a thread at a real-time priority";
    devtest::OneCpu cpu;
    ASSERT_TRUE(cpu.Held());
    const devtest::BusyThreads busy(3);

    auto device = std::make_shared<PriorityEchoDevice>();
    SerialDeviceSimulator simulator(device, "priority echo");
    ASSERT_TRUE(simulator.Start()) << simulator.LastError();
    SerialLine line(simulator.SlavePath());
    ASSERT_TRUE(line.IsOpen());

    constexpr int kRequests = 40;
    std::vector<double> madeMs;
    std::vector<double> roundTripsMs;
    for (int i = 0; i < kRequests; ++i) {
        const std::string command = "q" + std::to_string(i) + "\n";
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(line.Write(command));
        // Generous: the bound only ends a broken run; the figure is printed below.
        const std::string answer = line.ReadCount(command.size() + 3, 10000ms, 0ms);
        roundTripsMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
        ASSERT_EQ(answer, "ok:" + command);
        madeMs.push_back(std::chrono::duration<double, std::milli>(device->lastAnswerMade.load() - sent).count());
    }
    const bool atDevicePriority = simulator.AtDevicePriority();
    simulator.Stop();

    std::sort(madeMs.begin(), madeMs.end());
    std::sort(roundTripsMs.begin(), roundTripsMs.end());
    std::printf("on a CPU kept busy by three threads of normal priority, %d requests: answer made %s ms (median), "
                "%s ms (max) after the request's write; round trip %s ms (median), %s ms (max)\n",
                kRequests, numtext::Fixed(madeMs[madeMs.size() / 2], 3).c_str(), numtext::Fixed(madeMs.back(), 3).c_str(),
                numtext::Fixed(roundTripsMs[roundTripsMs.size() / 2], 3).c_str(),
                numtext::Fixed(roundTripsMs.back(), 3).c_str());
    EXPECT_TRUE(atDevicePriority);
    EXPECT_EQ(device->leastUrgent.load(), devtest::RealTimeEffectivePriority(SerialDeviceSimulator::kDevicePriority))
        << "the answers were made at priority " << device->leastUrgent.load();
}
