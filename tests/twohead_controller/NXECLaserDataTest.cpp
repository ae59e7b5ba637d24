// Both heads scanning on the simulated sensor, as the GUI sees it: NX_EC processes on loopback,
// the NX peer as the GUI of both, every laser-data packet read, checked and acknowledged.
#include "devices/SimWorld.h"
#include "devices/TwoHeadScene.h"
#include "devices/ZdaSentence.h"
#include "protocol/NXLaserDataHeader.h"
#include "protocol/NXStatusBlock.h"
#include "protocol/ScanLineRecord.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreePorts.h"
#include "tests/support/LaserDataReader.h"
#include "tests/support/NXPeer.h"
#include "tests/support/TempDir.h"
#include "tests/twohead_controller/HeadFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// What the GUI's data thread keeps of one head's packets.
struct Received {
    std::mutex lock;
    uint32_t packets = 0;
    uint32_t lines = 0;
    uint32_t badPackets = 0;     // not fitting their length, or another id
    uint32_t timeBackwards = 0;  // a line not later than the one before
    uint64_t los = 0;
    uint64_t losInWindow = 0;    // first return strictly inside the scan's range window
    uint64_t rangesOutside = 0;  // a non-zero range outside the window
    uint64_t compared = 0;       // first returns of rays that hit the simulated scene
    uint64_t withinTwoCm = 0;    // of them, within 2 cm of the scene's range
    double worst = 0.0;          // the largest difference, metres
    std::vector<uint32_t> offPerLine;  // rays beyond 2 cm, line by line
    TimeTag last;
    bool haveLast = false;
    // The line's UTC stamp against the wall clock when it arrived, milliseconds: the head's
    // clock runs ten times fast here, its calendar must not.
    int64_t mostAheadMs = INT64_MIN;
    int64_t mostBehindMs = INT64_MIN;
};

struct DataHead {
    TempDir root;
    NXPeer::Ports ports;
    std::unique_ptr<ChildProcess> process;
    NXPeer peer;
    Received received;
    std::atomic<bool> stop{false};
    std::thread reader;

    // A test that gives up half-way (a failed wait) still ends its reader: a thread left
    // joinable would abort the whole binary instead of failing the test.
    ~DataHead() { EndReader(); }
    void EndReader()
    {
        if (!reader.joinable())
            return;
        stop = true;
        if (const auto socket = peer.DataSocket())
            socket->Shutdown();
        reader.join();
    }
};

bool StartHead(DataHead& head, int number)
{
    const uint16_t base = FreeLoopbackPorts(5);
    if (base == 0)
        return false;
    head.ports = {base, static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 2)};
    WriteHeadFile(head.root.Path(), SimHeadFileText(number, static_cast<uint16_t>(base + 3), static_cast<uint16_t>(base + 4)));
    head.process = std::make_unique<ChildProcess>(NX_EC_PATH);
    head.process->DropEnvironment("KVD_");
    head.process->SetEnvironment("KVD_ROOT", head.root.Path().string());
    head.process->SetEnvironment("KVD_TIME_SCALE", "10");
    head.process->SetEnvironment("KVD_NX_DATA_PORT", std::to_string(head.ports.data));
    head.process->SetEnvironment("KVD_NX_CONTROL_PORT", std::to_string(head.ports.control));
    head.process->SetEnvironment("KVD_NX_TEXT_PORT", std::to_string(head.ports.text));
    head.process->SetEnvironment("KVD_NX_RAW_POOL_MB", "40");
    head.process->SetEnvironment("KVD_NX_RANGE_POOL_MB", "20");
    return head.process->Start();
}

void ReadPackets(DataHead& head, int number, uint16_t id, float minRange, float maxRange)
{
    // The scene the head's simulator casts its rays into, seen from the same mounting.
    devices::SimWorld world;
    devices::LoadTwoHeadScene(world, number);
    ScanLineRecord record;
    LaserDataPacket packet;
    while (!head.stop.load()) {
        // A long time-out: a read it cut would leave the stream. The test ends the reader by
        // shutting the socket down.
        if (!ReadLaserData(*head.peer.DataSocket(), 60s, packet))
            return;
        std::lock_guard lock(head.received.lock);
        Received& r = head.received;
        ++r.packets;
        const NXLaserDataHeader& h = packet.header;
        if (packet.nx.id != id || !h.Fits(packet.nx.dataLength)) {
            ++r.badPackets;
        } else {
            record.SetDimensions(static_cast<uint16_t>(h.LinesOfSight()), h.pointsPerLos, h.elevationFixedDeg,
                                 h.azScalePositive, h.azScaleNegative, h.refractiveIndex);
            const uint32_t size = record.PackedSize();
            for (uint32_t n = 0; n < h.lines; ++n) {
                record.Unpack(std::span<const uint8_t>(packet.lines).subspan(size_t{n} * size, size));
                const TimeTag time = record.GetTimeTag();
                const int64_t stamped = devices::zda::ToUtcMilliseconds(
                    {time.GetYear(), time.GetMonth(), time.GetDay(), time.GetHour(), time.GetMinute(), time.GetSecond(),
                     static_cast<int>(time.GetMilliseconds())});
                const int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
                r.mostAheadMs = std::max(r.mostAheadMs, stamped - wall);
                r.mostBehindMs = std::max(r.mostBehindMs, wall - stamped);
                if (r.haveLast && !(r.last < time))
                    ++r.timeBackwards;
                r.last = time;
                r.haveLast = true;
                ++r.lines;
                r.offPerLine.push_back(0);
                for (uint32_t i = 0; i < h.LinesOfSight(); ++i) {
                    ++r.los;
                    const float range = record.RawRange(i, 0);
                    if (range > minRange && range < maxRange)
                        ++r.losInWindow;
                    else if (range != 0.0f)
                        ++r.rangesOutside;
                    // The ray of the line of sight's mirror angle; the head ranged it with the
                    // index it sent, the scene's light travelled in the scene's water.
                    const devices::RayHit hit = world.Cast(record.RawAz(i), 0.0);
                    if (hit.hit && range != 0.0f) {
                        const double expected = hit.range * world.WaterIndex() / h.refractiveIndex;
                        const double error = std::fabs(range - expected);
                        r.worst = std::max(r.worst, error);
                        ++r.compared;
                        r.withinTwoCm += error <= 0.02 ? 1 : 0;
                        r.offPerLine.back() += error <= 0.02 ? 0 : 1;
                    }
                }
            }
        }
        SendLaserDataAck(*head.peer.DataSocket());
    }
}

uint8_t LaserState(NXPeer& peer)
{
    const auto status = peer.RequestStatus(10s);
    return status ? (*status)[nxstatus::kLaserState] : 0xFF;
}

}  // namespace

TEST(NXECLaserData, BothHeadsScanAndEveryLineReachesTheGui)
{
    DataHead heads[2];
    for (int h = 0; h < 2; ++h)
        ASSERT_TRUE(StartHead(heads[h], h + 1));
    for (int h = 0; h < 2; ++h) {
        SCOPED_TRACE(h + 1);
        ASSERT_TRUE(heads[h].peer.Connect("127.0.0.1", heads[h].ports, 60s)) << heads[h].process->Output();
        heads[h].peer.PollStatus();  // as Ysolde does: the head stops a scan for a GUI that goes quiet
        const std::string done = "Farsweep Sensor Head " + std::to_string(h + 1) + " Initialization Complete";
        ASSERT_TRUE(heads[h].peer.WaitForText(done, 120s)) << heads[h].process->Output();
    }

    NXGuiConfig config = SimScanStart();
    config.laserPowerCode = 3;
    for (int h = 0; h < 2; ++h) {
        DataHead& head = heads[h];
        head.reader = std::thread(ReadPackets, std::ref(head), h + 1, h == 0 ? NX_LASER_DATA_HEAD1 : NX_LASER_DATA_HEAD2,
                                  config.minRange, config.maxRange);
        ASSERT_TRUE(head.peer.SendGuiConfig(config, 20s)) << head.process->Output();
    }
    // Lines arrive from both heads (the time limit sends them long before a packet is full).
    for (DataHead& head : heads) {
        ASSERT_TRUE(WaitUntil(
            [&] {
                std::lock_guard lock(head.received.lock);
                return head.received.lines >= 20;
            },
            180s))
            << head.process->Output();
    }

    // STOP: acknowledged, then the laser off; the lines acquired before it still arrive.
    config.start = 0;
    for (DataHead& head : heads) {
        ASSERT_TRUE(head.peer.SendGuiConfig(config, 20s));
        EXPECT_TRUE(WaitUntil([&] { return LaserState(head.peer) == 0; }, 120s, 250ms)) << head.process->Output();
    }
    for (DataHead& head : heads) {
        // Nothing waits in the head any more, and what it sent stops growing.
        EXPECT_TRUE(WaitUntil(
            [&] {
                const auto status = head.peer.RequestStatus(10s);
                if (!status)
                    return false;
                uint32_t waiting = 0, acquired = 0, processing = 0;
                std::memcpy(&waiting, status->data() + nxstatus::kRangeWaiting, 4);
                std::memcpy(&acquired, status->data() + nxstatus::kRawAcquired, 4);
                std::memcpy(&processing, status->data() + nxstatus::kRawProcessing, 4);
                return waiting == 0 && acquired == 0 && processing == 0;
            },
            60s, 250ms));
    }
    for (int h = 0; h < 2; ++h) {
        // Every waveform had its outgoing pulse: no T0 error in the scan.
        const auto status = heads[h].peer.RequestStatus(10s);
        ASSERT_TRUE(status);
        uint32_t errors = 0;
        std::memcpy(&errors, status->data() + nxstatus::kTotalErrorCount, 4);
        EXPECT_EQ(errors, 0u) << "head " << h + 1;
    }
    for (DataHead& head : heads)
        head.EndReader();
    for (int h = 0; h < 2; ++h) {
        SCOPED_TRACE(h + 1);
        const Received& r = heads[h].received;
        EXPECT_EQ(r.badPackets, 0u);
        EXPECT_EQ(r.timeBackwards, 0u);
        // Stamped before it was sent, by the wall clock: never ahead of it (a few ms of rounding
        // aside), and behind it by no more than the line's way through the head.
        EXPECT_LE(r.mostAheadMs, 50) << "a line stamped " << r.mostAheadMs << " ms in the future";
        EXPECT_LE(r.mostBehindMs, 30000);
        std::printf("head %d: line stamps at most %lld ms ahead of and %lld ms behind the wall clock\n", h + 1,
                    static_cast<long long>(r.mostAheadMs), static_cast<long long>(r.mostBehindMs));
        EXPECT_EQ(r.los, uint64_t{r.lines} * 500);
        EXPECT_EQ(r.rangesOutside, 0u);
        // The tank fills the window along every ray of this scan.
        EXPECT_GT(r.losInWindow, r.los * 95 / 100) << r.losInWindow << " of " << r.los;
        EXPECT_GT(r.compared, r.los * 95 / 100);
        // Every ray within 2 cm of the scene (the worst about 1.5 mm), the lines the stop caught
        // included: none of them may carry the angles of another sweep.
        std::string off;
        size_t offLines = 0;
        for (size_t n = 0; n < r.offPerLine.size(); ++n) {
            if (r.offPerLine[n] > 0) {
                off += " line " + std::to_string(n) + ": " + std::to_string(r.offPerLine[n]);
                ++offLines;
            }
        }
        EXPECT_EQ(offLines, 0u) << "worst " << r.worst << " m;" << off;
        std::printf("head %d rays beyond 2 cm:%s\n", h + 1, off.c_str());
        std::printf("head %d: %u packets, %u lines, %llu of %llu lines of sight with a return, %llu within 2 cm of "
                    "the scene (worst %.4f m)\n",
                    h + 1, r.packets, r.lines, static_cast<unsigned long long>(r.losInWindow),
                    static_cast<unsigned long long>(r.los), static_cast<unsigned long long>(r.withinTwoCm), r.worst);
    }
    for (DataHead& head : heads) {
        head.peer.Close();
        head.process->Signal(SIGINT);
        const auto code = head.process->WaitForExit(60s);
        ASSERT_TRUE(code) << head.process->Output();
        EXPECT_EQ(*code, 0);
    }
}
