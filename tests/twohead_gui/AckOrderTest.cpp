// The laser-data acknowledgement goes out before the packet's lines are unpacked, archived or
// drawn: the head waits for it before it sends its next packet, so a slow graph or a slow disk
// must not hold the head. The line sink here does not return until the head has its
// acknowledgement.
#include "tests/support/BoundedWait.h"
#include "tests/support/LaserDataPackets.h"
#include "tests/support/NXFakeHead.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "tests/twohead_gui/LinkTestKit.h"
#include "twohead_gui/CommSubsystem.h"
#include "twohead_gui/HeadLineSink.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace std::chrono_literals;

namespace {

// Holds each line until the head says the packet was acknowledged (bounded: a sink that would
// wait for ever would only hide the fault behind a hung test).
struct WaitingSink final : HeadLineSink {
    std::atomic<int> acknowledged{0};
    std::atomic<int> lines{0};
    std::atomic<int> linesBeforeTheirAck{0};
    std::atomic<bool> archiveHeldTheLine{true};
    RaaArchive* archive = nullptr;

    void OnScanLine(int, const ScanLineRecord&, bool) override
    {
        const int packet = ++lines;
        if (!WaitUntil([&] { return acknowledged.load() >= packet; }, 10s))
            ++linesBeforeTheirAck;
        // The archive had the line before it was handed on (the file is open with it).
        if (archive && !archive->FileOpen())
            archiveHeldTheLine = false;
    }
};

}  // namespace

TEST(LaserDataAcknowledgement, GoesOutBeforeTheLinesAreHandedOn)
{
    RecordingSink log;
    WaitingSink sink;
    NXFakeHead head;
    TempDir data;
    ASSERT_TRUE(head.HasPorts());
    CommSubsystem comm(&log, &sink, {PortsOf(head), HeadPorts::Default(2)});
    comm.Archive().SetSettings(TestArchive(data.Path()));
    comm.SetArchiveMaster(1);
    sink.archive = &comm.Archive();
    ASSERT_TRUE(head.Start());
    ASSERT_TRUE(comm.Start(true, "127.0.0.1", false, ""));
    ASSERT_TRUE(WaitUntil([&] { return comm.HeadLinksUp(1) && comm.DataLinkUp(1) && comm.ArchiveSwitch(); }, 60s));

    for (uint8_t second = 0; second < 3; ++second) {
        // The head's send returns once the acknowledgement is in.
        ASSERT_TRUE(head.SendLaserData(LaserDataPacket(1, 50, 1, {WireTime(2026, 1, 31, 12, 0, second)}), 30s))
            << "packet " << int{second};
        ++sink.acknowledged;
    }
    ASSERT_TRUE(WaitUntil([&] { return sink.lines.load() == 3; }, 30s));
    EXPECT_EQ(sink.linesBeforeTheirAck.load(), 0);
    EXPECT_TRUE(sink.archiveHeldTheLine.load());
}
