// The bench as the vehicle sees it, in one process: the simulated GPS on a pseudo-terminal, the
// relay and the two CTD senders of Tarvo_Test, and the CTD receiver and time synchronisation
// of two heads on 127.0.0.1 and 127.0.0.2, all over real sockets on loopback.
#include "devices/CtdSender.h"
#include "devices/ZdaSentence.h"
#include "devices/serial/GpsZdaUnit.h"
#include "devices/serial/SerialDeviceSimulator.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "twohead_controller/CtdReceiver.h"
#include "twohead_controller/HeadStatus.h"
#include "twohead_controller/ZdaTimeSync.h"
#include "vehicle_sim/StatusLog.h"
#include "vehicle_sim/TimeSync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cmath>
#include <ctime>
#include <memory>
#include <string>

using namespace std::chrono_literals;
namespace zda = devices::zda;

namespace {

// CLOCK_REALTIME minus CLOCK_MONOTONIC, in microseconds: unchanged unless someone sets the clock.
int64_t RealtimeMinusMonotonicUs()
{
    timespec real{}, mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_REALTIME, &real);
    return (static_cast<int64_t>(real.tv_sec) - mono.tv_sec) * 1000000 + (real.tv_nsec - mono.tv_nsec) / 1000;
}

int64_t HostMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct BenchHead {
    BenchHead(const std::string& address, const devices::SimGpsTime& gps) : pps(gps)
    {
        ctd = std::make_unique<CtdReceiver>(&sink, status, 0, CtdReceiver::Settings{address, "127.0.0.1"});
        sync = std::make_unique<ZdaTimeSync>(&sink, status, 0, 250, true, 1, pps, clock,
                                             ZdaTimeSync::Settings{address, "127.0.0.1"});
    }
    float F(size_t offset) { return status.Read<float>(offset); }
    uint8_t B(size_t offset) { return status.Read<uint8_t>(offset); }
    int Achieved()
    {
        int n = 0;
        for (const auto& text : sink.Texts())
            n += text.find("Time Synchronization Achieved") != std::string::npos;
        return n;
    }

    RecordingSink sink;
    HeadStatus status;
    HeadClock clock;
    devices::SimPpsCounter pps;
    std::unique_ptr<CtdReceiver> ctd;
    std::unique_ptr<ZdaTimeSync> sync;
};

// The head's software clock against the simulated UTC, read back to back. The smallest of a few
// readings: a thread preempted between the two reads would show the scheduler, not the clock.
template <class HeadClockType>
int64_t ClockError(const HeadClockType& clock, const devices::SimGpsTime& gps)
{
    int64_t best = INT64_MAX;
    for (int i = 0; i < 10; ++i) {
        const int64_t error = clock.NowMicroseconds() - gps.NowUtcMicroseconds();
        if (std::llabs(error) < std::llabs(best))
            best = error;
    }
    return best;
}

TEST(VehicleBench, TwoHeadsGetCtdAndGpsTimeFromTheVehicle)
{
    ScopedKvdRoot root;
    std::filesystem::create_directories(root.Path() / "C/KVD/LOG");
    const int64_t clockBefore = RealtimeMinusMonotonicUs();

    // GPS time runs 20 minutes and a bit ahead of the host, so a head that did not synchronise
    // would be seen.
    devices::SimGpsTime gpsTime(HostMs() + 1234567);
    auto gps = std::make_shared<devices::GpsZdaUnit>(gpsTime, 150);
    devices::SerialDeviceSimulator gpsPort(gps, "GPS");
    ASSERT_TRUE(gpsPort.Start()) << gpsPort.LastError();
    ASSERT_TRUE(gpsPort.ExportAsComPort("COM5:"));

    BenchHead heads[2] = {BenchHead("127.0.0.1", gpsTime), BenchHead("127.0.0.2", gpsTime)};
    for (BenchHead& head : heads) {
        ASSERT_TRUE(head.ctd->Init());
        ASSERT_TRUE(head.sync->Init());
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            return heads[0].ctd->ListeningPort() && heads[1].ctd->ListeningPort() && heads[0].sync->BoundPort() &&
                   heads[1].sync->BoundPort();
        },
        30s));

    tarvo::StatusLog log;
    CtdSender senders[2] = {CtdSender(&log), CtdSender(&log)};
    ASSERT_TRUE(senders[0].Init("127.0.0.1", heads[0].ctd->ListeningPort()));
    ASSERT_TRUE(senders[1].Init("127.0.0.2", heads[1].ctd->ListeningPort()));
    for (CtdSender& sender : senders)
        sender.SetSendingEnabled(true);
    tarvo::TimeSync relay(log);
    ASSERT_TRUE(relay.Init("COM5:", "127.0.0.1", heads[0].sync->BoundPort(), "127.0.0.2", heads[1].sync->BoundPort()));

    for (int h = 0; h < 2; ++h) {
        SCOPED_TRACE(h + 1);
        BenchHead& head = heads[h];
        ASSERT_TRUE(WaitUntil([&] { return head.sync->Synchronised(); }, 60s));
        const int64_t error = ClockError(head.clock, gpsTime);
        EXPECT_LT(std::llabs(error), 2000) << error;
        // The status block follows the synchronisation on the head's thread.
        EXPECT_TRUE(WaitUntil([&] { return head.B(nxstatus::kPpsGood) == 1 && head.B(nxstatus::kZdaGood) == 1; }, 10s));
        // The sentence leaves the GPS 150 ms after the edge; the relay and the datagram add their
        // share, which a loaded machine stretches.
        const uint16_t delay = head.status.Read<uint16_t>(timesyncstatus::kPpsToZdaMs);
        EXPECT_GE(delay, 150);
        EXPECT_LT(delay, 1000);

        ASSERT_TRUE(WaitUntil([&] { return head.B(nxstatus::kCtdGood) == 1; }, 30s));
        const float t = head.F(nxstatus::kCtdTemperature), s = head.F(nxstatus::kCtdSalinity),
                    p = head.F(nxstatus::kCtdPressure);
        EXPECT_TRUE(t >= 10.0f && t <= 12.0f) << t;
        EXPECT_TRUE(s >= 30.0f && s <= 32.0f) << s;
        EXPECT_TRUE(p >= 500.0f && p <= 502.0f) << p;
        EXPECT_EQ(head.F(nxstatus::kRefractiveIndex), static_cast<float>(CtdReceiver::RefractiveIndex(t, s, p)));
    }
    // A few more sentences: the clocks stay on GPS time and the first setting was the only
    // "Achieved".
    const uint32_t count = heads[1].sync->ZdaCount();
    ASSERT_TRUE(WaitUntil([&] { return heads[1].sync->ZdaCount() >= count + 2; }, 30s));
    for (BenchHead& head : heads) {
        EXPECT_EQ(head.Achieved(), 1);
        EXPECT_LT(std::llabs(ClockError(head.clock, gpsTime)), 2000);
        // Stamps follow the software clock: the calendar time it gives is GPS time, not the host's.
        HeadTimeClock stamps(platform::SystemClock(), head.clock);
        const platform::LocalTime stamp = stamps.LocalNow();
        const zda::ZdaTime gpsNow = zda::FromUtcMilliseconds(gpsTime.NowUtcMilliseconds());
        EXPECT_EQ(stamp.minute, gpsNow.minute);
        EXPECT_EQ(stamp.hour, gpsNow.hour);
    }
    EXPECT_EQ(heads[0].sync->LastSentence().size(), zda::kDatagramBytes);

    // The host's clock was never touched.
    EXPECT_LT(std::llabs(RealtimeMinusMonotonicUs() - clockBefore), 50000);
    gpsPort.Stop();
    unsetenv("KVD_COM5");
}

}  // namespace
