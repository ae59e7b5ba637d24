// Tarvo_Test's senders and relay against two NX_EC processes: each head on its own free ports,
// the simulated GPS's time shared through KVD_SIM_GPS_OFFSET_MS, the NX peer as the GUI.
#include "devices/CtdSender.h"
#include "devices/ZdaSentence.h"
#include "devices/serial/GpsZdaUnit.h"
#include "devices/serial/SerialDeviceSimulator.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreePorts.h"
#include "tests/support/NXPeer.h"
#include "tests/support/TempDir.h"
#include "tests/twohead_controller/HeadFiles.h"
#include "twohead_controller/CtdReceiver.h"
#include "twohead_controller/ZdaTimeSync.h"
#include "vehicle_sim/StatusLog.h"
#include "vehicle_sim/TimeSync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>
#include <string>

using namespace std::chrono_literals;
namespace zda = devices::zda;

namespace {

// 20 minutes and 34.567 s, far beyond every tolerance used below, so a head running on host time
// cannot pass for one on GPS time. The test's own GPS and both heads must use the same value.
constexpr int64_t kGpsAheadMs = 1234567;

int64_t HostTimeMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Both clocks advance together, so the difference moves only when the real-time clock is set. The
// nanosecond part may be negative and the sum is still right: 10.2 s minus 4.7 s gives 6000000 -
// 500000 = 5500000.
int64_t RealtimeOffsetUs()
{
    timespec real{}, mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_REALTIME, &real);
    return (static_cast<int64_t>(real.tv_sec) - mono.tv_sec) * 1000000 + (real.tv_nsec - mono.tv_nsec) / 1000;
}

// One head with everything it needs. Members are destroyed in reverse order: the peer first, then
// the process, and the folder the process works in last.
struct HeadProcess {
    TempDir root;
    NXPeer::Ports ports;
    uint16_t ctdPort = 0;
    uint16_t zdaPort = 0;
    std::unique_ptr<ChildProcess> process;
    NXPeer peer;

    float F(const std::array<uint8_t, nxstatus::kBlockSize>& block, size_t offset)
    {
        float value = 0.0f;
        // Copied byte by byte because the offset into the block need not be aligned for a float.
        std::memcpy(&value, block.data() + offset, 4);
        return value;
    }
};

// timeScale: the head's clock runs that many times faster (1 when it shares the simulated GPS
// time with the test, which runs at the host's pace).
bool StartHead(HeadProcess& head, int number, bool air, int timeScale = 1)
{
    // Five ports in a row: three for the NX peer, then base + 3 for CTD and base + 4 for the time
    // sentences. Each head has its own set, so both can run on 127.0.0.1. Zero means no such run
    // was found.
    const uint16_t base = FreeLoopbackPorts(5);
    if (base == 0)
        return false;
    head.ports = {base, static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 2)};
    head.ctdPort = static_cast<uint16_t>(base + 3);
    head.zdaPort = static_cast<uint16_t>(base + 4);
    // These five settings are the same five named in the list passed to HeadFileText below; a
    // setting added here belongs in that list too.
    const std::string extra = "CTD_TCP_PORT = " + std::to_string(head.ctdPort) + "\nZDA_UDP_PORT = " +
                              std::to_string(head.zdaPort) + "\nPROCESS_FOR_AIR = " + (air ? "1" : "0") +
                              "\nSHOW_TIME_SYNC_ERRORS = \"yes\"\nMIN_TIME_DIFF_UPDATE_MSEC = 1\n";
    WriteHeadFile(head.root.Path(),
                  HeadFileText(number,
                               {"CTD_TCP_PORT", "ZDA_UDP_PORT", "PROCESS_FOR_AIR", "SHOW_TIME_SYNC_ERRORS",
                                "MIN_TIME_DIFF_UPDATE_MSEC"},
                               extra));
    head.process = std::make_unique<ChildProcess>(NX_EC_PATH);
    // Has to come before the SetEnvironment calls, which add KVD_ variables of their own. The test
    // process has such variables too, and the head should see only the ones chosen here.
    head.process->DropEnvironment("KVD_");
    head.process->SetEnvironment("KVD_ROOT", head.root.Path().string());
    head.process->SetEnvironment("KVD_NX_DATA_PORT", std::to_string(head.ports.data));
    head.process->SetEnvironment("KVD_NX_CONTROL_PORT", std::to_string(head.ports.control));
    head.process->SetEnvironment("KVD_NX_TEXT_PORT", std::to_string(head.ports.text));
    // The head works out GPS time from the host's clock plus this offset, just as the test does,
    // so the two agree without exchanging anything.
    head.process->SetEnvironment("KVD_SIM_GPS_OFFSET_MS", std::to_string(kGpsAheadMs));
    if (timeScale != 1)
        head.process->SetEnvironment("KVD_TIME_SCALE", std::to_string(timeScale));
    return head.process->Start();
}

// The peer connects as the GUI; true once the head reports its start-up complete.
bool ConnectHead(HeadProcess& head, int number)
{
    // The number must be the one given to StartHead, because the text awaited below contains it.
    if (!head.peer.Connect("127.0.0.1", head.ports, 60s))
        return false;
    return head.peer.WaitForText("Farsweep Sensor Head " + std::to_string(number) + " Initialization Complete", 60s);
}

// Counts messages, not occurrences: a text that contains the fragment twice adds one.
int CountTexts(const NXPeer& peer, const std::string& fragment)
{
    int n = 0;
    for (const auto& text : peer.Texts())
        n += text.text.find(fragment) != std::string::npos;
    return n;
}

// All heads are signalled before any is waited for, so they shut down side by side and a slow one
// does not delay the signal to the next.
void StopHeads(std::span<HeadProcess> heads)
{
    for (HeadProcess& head : heads) {
        head.peer.Close();
        head.process->Signal(SIGINT);
    }
    for (HeadProcess& head : heads)
        EXPECT_TRUE(head.process->WaitForExit(60s)) << head.process->Output();
}

TEST(VehicleProcess, TwoHeadsTakeCtdAndGpsTimeFromTarvoTest)
{
    ScopedKvdRoot root;
    std::filesystem::create_directories(root.Path() / "C/KVD/LOG");
    // Taken before any head starts, so a change made at any point in their run shows in the
    // comparison at the end.
    const int64_t clockBefore = RealtimeOffsetUs();
    devices::SimGpsTime gpsTime(HostTimeMs() + kGpsAheadMs);
    devices::SerialDeviceSimulator gpsPort(std::make_shared<devices::GpsZdaUnit>(gpsTime, 150), "GPS");
    ASSERT_TRUE(gpsPort.Start()) << gpsPort.LastError();
    // The relay opens COM5 by name, so the port has to be exported before relay.Init.
    ASSERT_TRUE(gpsPort.ExportAsComPort("COM5:"));

    HeadProcess heads[2];
    // Both start at once; each waits for its GUI before it touches its hardware.
    for (int h = 0; h < 2; ++h)
        ASSERT_TRUE(StartHead(heads[h], h + 1, false));
    for (int h = 0; h < 2; ++h)
        ASSERT_TRUE(ConnectHead(heads[h], h + 1)) << heads[h].process->Output();

    // Declared before the senders and the relay, which write to it, so it outlives them.
    tarvo::StatusLog log;
    CtdSender senders[2] = {CtdSender(&log), CtdSender(&log)};
    tarvo::TimeSync relay(log);
    for (int h = 0; h < 2; ++h) {
        ASSERT_TRUE(senders[h].Init("127.0.0.1", heads[h].ctdPort));
        senders[h].SetSendingEnabled(true);
    }
    ASSERT_TRUE(relay.Init("COM5:", "127.0.0.1", heads[0].zdaPort, "127.0.0.1", heads[1].zdaPort));

    for (int h = 0; h < 2; ++h) {
        SCOPED_TRACE(h + 1);
        HeadProcess& head = heads[h];
        // The first synchronisation is awaited as a text; the status flags are polled afterwards
        // because they need not be up at the same moment.
        ASSERT_TRUE(head.peer.WaitForText("Time Synchronization Achieved: ", 60s)) << head.process->Output();
        std::optional<std::array<uint8_t, nxstatus::kBlockSize>> block;
        // Every poll asks for a new block and a missing reply counts as not ready. Because all
        // three flags must be set in one block, the values read below come from that same
        // snapshot.
        ASSERT_TRUE(WaitUntil(
            [&] {
                block = head.peer.RequestStatus(10s);
                return block && (*block)[nxstatus::kCtdGood] == 1 && (*block)[nxstatus::kPpsGood] == 1 &&
                       (*block)[nxstatus::kZdaGood] == 1;
            },
            60s));
        const float t = head.F(*block, nxstatus::kCtdTemperature), s = head.F(*block, nxstatus::kCtdSalinity),
                    p = head.F(*block, nxstatus::kCtdPressure);
        EXPECT_TRUE(t >= 10.0f && t <= 12.0f) << t;
        EXPECT_TRUE(s >= 30.0f && s <= 32.0f) << s;
        EXPECT_TRUE(p >= 500.0f && p <= 502.0f) << p;
        // Exact equality is intended: the index is recomputed from the very floats in the block
        // and rounded to float in the same way.
        EXPECT_EQ(head.F(*block, nxstatus::kRefractiveIndex), static_cast<float>(CtdReceiver::RefractiveIndex(t, s, p)));
        uint16_t delay = 0;
        std::memcpy(&delay, block->data() + timesyncstatus::kPpsToZdaMs, 2);
        // 150 ms as the GPS sends it, give or take: this process and the head each take GPS time
        // from the host's clock when they start, and on a loaded machine the two readings can
        // disagree by some milliseconds (141 was seen).
        EXPECT_GE(delay, 100);
        EXPECT_LT(delay, 250);

        // The time the head set is GPS time (20 minutes ahead of the host), not the host's.
        for (const auto& text : head.peer.Texts()) {
            int y = 0, mo = 0, d = 0, hh = 0, mm = 0, ss = 0, ms = 0;
            // Only a result of 7 means that the whole date and time was read; other texts stop
            // earlier and are skipped. The wait above ensures that at least one text matches.
            if (std::sscanf(text.text.c_str(), "Time Synchronization Achieved: %d.%d.%d %d:%d:%d::%d", &y, &mo, &d, &hh,
                            &mm, &ss, &ms) == 7) {
                const int64_t set = zda::ToUtcMilliseconds({y, mo, d, hh, mm, ss, ms});
                // GPS time has moved on since the head announced its setting, so up to 30 s are
                // allowed. A head set to host time would be off by more than 1234 s.
                EXPECT_LT(std::llabs(gpsTime.NowUtcMilliseconds() - set), 30000);
                // The gap starts at 1234567 ms and shrinks as the host's clock runs on, so the
                // 600000 limit holds for about 634 s after the setting.
                EXPECT_GT(std::llabs(HostTimeMs() - set), 600000);
            }
        }
    }
    // Three more sentences are checked; the first setting stays the only one announced.
    for (HeadProcess& head : heads) {
        // Reads the head's count of checked sentences from a fresh status block; no reply gives 0,
        // which the wait below treats as not there yet.
        auto checked = [&head] {
            const auto block = head.peer.RequestStatus(10s);
            uint16_t count = 0;
            if (block)
                std::memcpy(&count, block->data() + timesyncstatus::kZdaChecked, 2);
            return count;
        };
        const uint16_t before = checked();
        // The addition is done in int, so before + 3 does not wrap at 65535.
        ASSERT_TRUE(WaitUntil([&] { return checked() >= before + 3; }, 60s, 200ms));
    }
    for (HeadProcess& head : heads)
        EXPECT_EQ(CountTexts(head.peer, "Time Synchronization Achieved"), 1) << head.process->Output();

    // In microseconds, so 50 ms of drift is allowed; setting the host to GPS time would move it by
    // 1234567000.
    EXPECT_LT(std::llabs(RealtimeOffsetUs() - clockBefore), 50000);
    StopHeads(heads);
    gpsPort.Stop();
    unsetenv("KVD_COM5");
}

TEST(VehicleProcess, AHeadInAirListensForNoCtdAndKeepsIndexOne)
{
    HeadProcess head;
    // The head may run ten times fast here, because no simulated GPS in this process has to keep
    // pace with it.
    ASSERT_TRUE(StartHead(head, 1, true, 10));
    ASSERT_TRUE(ConnectHead(head, 1)) << head.process->Output();
    EXPECT_TRUE(head.peer.WaitForText("*** WARNING - SENSOR 1 CONFIGURED FOR AIR PROCESSING!", 10s));
    uint16_t error = 0;
    // Start-up is already complete, so a refused connection means that nothing listens on the CTD
    // port, not that the head was still too early in its start.
    EXPECT_EQ(platform::Socket::Connect("127.0.0.1", head.ctdPort, &error), nullptr);
    EXPECT_EQ(error, platform::kSocketConnRefused);
    const auto block = head.peer.RequestStatus(10s);
    ASSERT_TRUE(block);
    EXPECT_EQ(head.F(*block, nxstatus::kRefractiveIndex), 1.0f);
    // No CTD sample arrives in air, so the temperature stays zero and the good flag stays clear,
    // while the index is 1 without any sample.
    EXPECT_EQ(head.F(*block, nxstatus::kCtdTemperature), 0.0f);
    EXPECT_EQ((*block)[nxstatus::kCtdGood], 0);
    EXPECT_EQ(CountTexts(head.peer, "Initializing CTD Subsystem."), 0);
    // StopHeads takes a span, so the single head is passed as a span of length one.
    StopHeads(std::span<HeadProcess>(&head, 1));
}

}  // namespace
