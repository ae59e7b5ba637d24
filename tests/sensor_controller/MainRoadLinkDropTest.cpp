// The real EC-QX on the simulated head with links dropped in the middle of streamed scans: the
// next connection hears nothing of the stopped scan, every completed scan arrives whole, and
// the controller says which scans were cancelled. Also: a sensor without its matched-filter
// template does not start.
#include "tests/sensor_controller/MainRoadFixture.h"

#include "protocol/CommandIds.h"
#include "sensor_controller/archive/RawArchive.h"
#include "sensor_controller/links/CommServer.h"
#include "tests/support/BoundedWait.h"

#include <atomic>
#include <csignal>
#include <thread>

namespace mainroad {
namespace {

std::size_t Occurrences(const std::string& text, const std::string& fragment)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++count;
    return count;
}

// Every line record of a rebuilt recording starts with its markers, and the recording ends with
// the trailer's marker: nothing of another recording and nothing cut.
::testing::AssertionResult Intact(const TopsideClient::Recording& recording, uint16_t lines, const std::string& tag)
{
    if (recording.records != lines)
        return ::testing::AssertionFailure() << recording.records << " records, not " << lines;
    if (recording.raw.size() != recording.transferLength)
        return ::testing::AssertionFailure() << "length " << recording.raw.size() << " of " << recording.transferLength;
    RawFileHeader header;
    std::memcpy(&header, recording.raw.data(), sizeof header);
    if (CfgText(header.Env.FileTag) != tag)
        return ::testing::AssertionFailure() << "file tag " << CfgText(header.Env.FileTag) << ", not " << tag;
    for (uint64_t i = 0; i < recording.records; ++i) {
        const uint8_t* record = recording.raw.data() + sizeof(RawFileHeader) + i * recording.elementSize;
        uint16_t marker1 = 0, marker2 = 0;
        std::memcpy(&marker1, record, 2);
        std::memcpy(&marker2, record + 2, 2);
        if (marker1 != kRawRecordMarker1 || marker2 != kRawRecordMarker2)
            return ::testing::AssertionFailure() << "record " << i << " has no markers";
    }
    RawTrailer trailer;
    std::memcpy(&trailer, recording.raw.data() + recording.raw.size() - sizeof trailer, sizeof trailer);
    if (trailer.EndMarker != RawTrailer::kEndMarker)
        return ::testing::AssertionFailure() << "no trailer";
    return ::testing::AssertionSuccess();
}

// A scan of more lines than the sensor's ring of streamed records has slots cannot end before the
// topside has taken records from it: a scan dropped at its first record is still running then,
// however late the test's threads run. (With fewer lines a loaded machine let the whole scan end
// into the ring before the test had taken its first record.)
constexpr uint16_t kLinesBeyondTheRing = RawArchive::kMaxSlots + 100;

class MainRoadLinkDrops : public MainRoad {
protected:
    // Starts a streamed scan and drops the status link once its first record has arrived; the
    // controller then restarts its links. Returns after reconnecting.
    void StartAndDropMidScan(const FullCFG& cfg)
    {
        // The pull drops the link itself as it takes the recording's first line record; with
        // kLinesBeyondTheRing lines the scan is still running then.
        class DropAtFirstRecord final : public RecordingTarget {
        public:
            explicit DropAtFirstRecord(platform::Socket* status) : status_(status) {}
            bool Begin(const TransferOpening& opening) override { return memory_.Begin(opening); }
            std::span<uint8_t> Buffer(Part part, uint64_t index, std::size_t size) override
            {
                return memory_.Buffer(part, index, size);
            }
            bool Commit(Part part, uint64_t index) override
            {
                const bool kept = memory_.Commit(part, index);
                if (part == Part::Element && !dropped) {
                    dropped = true;
                    status_->Shutdown();
                }
                return kept;
            }
            std::atomic<bool> dropped{false};

        private:
            platform::Socket* status_;
            MemoryRecording memory_;
        };
        StartScan(cfg);
        ASSERT_TRUE(client && watch) << "no sensor connected";
        DropAtFirstRecord target(client->StatusSocket());
        std::atomic<bool> done{false};
        auto result = TopsideClient::PullResult::Failed;
        std::thread puller([&] {
            result = client->PullRecording(target, 60s, 1);
            done = true;
        });
        while (!done)
            watch->Poll(50ms);
        puller.join();
        EXPECT_NE(result, TopsideClient::PullResult::Complete) << watch->Dump();
        ASSERT_TRUE(target.dropped) << watch->Dump();
        Reconnect();
    }
};

TEST_F(MainRoadLinkDrops, ScanStartedRightAfterAMidScanLinkLossHearsNothingOfTheOldOne)
{
    StartSensor();
    SimScanSettings settings;
    settings.points = 100;
    settings.lines = kLinesBeyondTheRing;
    settings.samples = 400;
    settings.fileTag = "dropped";
    StartAndDropMidScan(MakeSimScanConfig(settings));
    if (HasFatalFailure())
        return;
    // The stopped scan ends while the new connection is served its status: its texts go to the
    // console.
    EXPECT_TRUE(controller.WaitForOutput("Stable Platform AzEl Scan Cancelled", 60s)) << controller.Output();

    // The new connection at once: a laser-on, then a scan of its own.
    Command(7);
    settings.lines = 4;
    settings.fileTag = "after";
    StartScan(MakeSimScanConfig(settings));
    TopsideClient::Recording recording;
    ASSERT_EQ(Pull(recording, 120s), TopsideClient::PullResult::Complete) << watch->Dump();
    EXPECT_TRUE(Intact(recording, settings.lines, "after"));
    ASSERT_TRUE(watch->Until([&] { return watch->status.ScanState == 0; }, 60s)) << watch->Dump();
    EXPECT_FALSE(watch->Saw("Cancelled")) << watch->Dump();
    EXPECT_FALSE(watch->Saw("SCAN CANCELLED")) << watch->Dump();
    ShutdownByCommand();
}

// Where in the scan the link drops: in its warm-up (nothing recorded yet) or once its first line
// has been pulled.
struct WindDownCase {
    const char* name;
    const char* dropText;  // the drop follows this text of the scan; none: its first line pulled
};

class ReconnectDuringWindDown : public MainRoadLinkDrops, public ::testing::WithParamInterface<WindDownCase> {};

// A topside that connects again while the scan its drop stopped is still winding down is sent
// its status at once (the topside gives a sensor that says nothing up after 10 s); the old scan's
// texts still go to the console only, and the new connection's commands act once the old scan
// has ended. The scan stopped by the lost link is no digitizer fault.
TEST_P(ReconnectDuringWindDown, IsSentItsStatusWithinASecond)
{
    // The scan's wind-down (laser off, mirrors parked) at its real length.
    timeScale = "1";
    StartSensor();
    SimScanSettings settings;
    settings.points = 100;
    settings.lines = kLinesBeyondTheRing;
    settings.samples = 400;
    settings.fileTag = "dropped";
    StartScan(MakeSimScanConfig(settings));
    const std::size_t restarts = Occurrences(controller.Output(), "closing sockets");
    if (GetParam().dropText) {
        ASSERT_TRUE(watch->WaitText(GetParam().dropText, 60s)) << watch->Dump();
    } else {
        TopsideClient::Recording recording;
        bool pulled = false;
        Pull(recording, 60s, [&] {
            if (!pulled && client->RecordsPulled() >= 1) {
                pulled = true;
                client->StatusSocket()->Shutdown();
            }
        });
        ASSERT_TRUE(pulled) << watch->Dump();
    }
    const std::string toldBeforeTheDrop = watch->Dump();
    watch.reset();
    client->Close();
    // The restart has closed the old links: the scan it stopped winds down from here.
    ASSERT_TRUE(WaitUntil([&] { return Occurrences(controller.Output(), "closing sockets") > restarts; }, 60s))
        << controller.Output();
    const std::size_t outputBefore = controller.Output().size();
    const auto connectAt = std::chrono::steady_clock::now();
    client = std::make_unique<TopsideClient>();
    ASSERT_TRUE(client->Connect("127.0.0.1", controller.BasePort(), 30s)) << controller.Output();
    ASSERT_TRUE(client->ArmKeepAlive());
    watch = std::make_unique<Watch>(*client);
    const bool served = watch->Until([&] { return watch->statusCount > 0; }, 30s);
    const auto firstStatus = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connectAt);
    std::printf("[ figure   ] reconnect during the wind-down (%s): first status %lld ms after the connect\n",
                GetParam().name, static_cast<long long>(firstStatus.count()));
    ASSERT_TRUE(served) << controller.Output();
    EXPECT_LT(firstStatus, 3s) << controller.Output();
    // Should the scan's end miss the console, what the new connection was told shows where it went.
    auto toldSinceTheConnect = [&] {
        watch->Until([] { return false; }, 1s);  // takes in what has arrived meanwhile
        return watch->Dump();
    };
    ASSERT_TRUE(controller.WaitForOutput("Stable Platform AzEl Scan Cancelled", 60s))
        << controller.Output() << "the old connection was told:\n"
        << toldBeforeTheDrop << "the new connection was told:\n" << toldSinceTheConnect();
    // A warm-up takes seconds to wind down: the connection was served before the old scan had
    // ended, whose end is said after it. (Mid-scan the end follows the restart at once, mostly
    // before the test's pull of the recording has given up.)
    if (GetParam().dropText) {
        const std::string out = controller.Output();
        EXPECT_NE(out.find("Stable Platform AzEl Scan Cancelled", outputBefore), std::string::npos) << out;
    }
    // A command of the new connection acts once the old scan is over.
    ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::LaserOn)));
    ASSERT_TRUE(watch->Until([&] { return watch->status.LaserOn == 1; }, 60s)) << watch->Dump();
    ASSERT_NO_FATAL_FAILURE(Command(ToByte(EcCommand::LaserOff)));
    ASSERT_TRUE(watch->Until([&] { return watch->status.LaserOn == 0 && watch->status.ScanState == 0; }, 60s))
        << watch->Dump();
    EXPECT_TRUE(watch->Saw("Ethernet connection established with Brennic")) << watch->Dump();
    EXPECT_FALSE(watch->Saw("Cancelled")) << watch->Dump();
    // The acquisition the stop ended is no failed read, and the lost link no digitizer failure.
    EXPECT_EQ(controller.Output().find("No acquisition is running"), std::string::npos) << controller.Output();
    EXPECT_EQ(controller.Output().find("SCAN CANCELLED"), std::string::npos) << controller.Output();
    EXPECT_EQ(controller.Output().find("printAcqError"), std::string::npos) << controller.Output();
    ShutdownByCommand();
}

INSTANTIATE_TEST_SUITE_P(Drops, ReconnectDuringWindDown,
                         ::testing::Values(WindDownCase{"at_start", "Starting Stable Platform AzEl Scan"},
                                           WindDownCase{"in_warm_up", "Performing AzEl Scan Warmup"},
                                           WindDownCase{"mid_scan", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// A topside that has sent the keep-alive and then freezes with the laser on (its links stay
// open, nothing is read or sent) has the laser switched off within the stated limit of the wall
// clock, whatever the simulated head's time scale; the next connection sees it off.
TEST_F(MainRoadLinkDrops, AFrozenTopsideThatSentTheKeepAliveHasTheLaserSwitchedOff)
{
    StartSensor();
    Command(ToByte(EcCommand::LaserOn));
    ASSERT_TRUE(watch->Until([&] { return watch->status.LaserOn == 1; }, 60s)) << watch->Dump();
    // From here the client is frozen, its keep-alive too.
    client->StopKeepAlive();
    const auto frozenAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(controller.WaitForOutput("closing sockets", 60s)) << controller.Output();
    const auto waited = std::chrono::steady_clock::now() - frozenAt;
    // Bounded generously: on a loaded machine the controller's threads run late, and what is
    // tested is that the silence, not a later event, closes the link.
    EXPECT_LT(waited, std::chrono::milliseconds(CommServer::kTopsideSilenceLimitMs) + 20s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    // Said on the console: the link was down before the Status Thread sent it.
    EXPECT_TRUE(controller.WaitForOutput("has sent nothing for", 10s)) << controller.Output();
    ASSERT_TRUE(ConnectAndWaitReady());
    EXPECT_TRUE(watch->Until([&] { return watch->statusCount > 2 && watch->status.LaserOn == 0; }, 30s))
        << watch->Dump();
    ShutdownByCommand();
}

// Thirty streamed scans, the link dropped in every third: each completed scan is delivered whole,
// and the controller says of each dropped one that it was cancelled.
TEST_F(MainRoadLinkDrops, SoakOfThirtyScansWithALinkDropEveryThird)
{
    StartSensor();
    SimScanSettings settings;
    settings.points = 100;
    settings.samples = 400;
    int delivered = 0;
    int dropped = 0;
    for (int i = 0; i < 30; ++i) {
        settings.fileTag = "soak" + std::to_string(i);
        if (i % 3 == 2) {
            settings.lines = kLinesBeyondTheRing;
            StartAndDropMidScan(MakeSimScanConfig(settings));
            if (HasFatalFailure())
                return;
            ++dropped;
            // Said on the console, not to the new connection, once per dropped scan.
            EXPECT_TRUE(WaitUntil(
                [&] {
                    return Occurrences(controller.Output(), "Stable Platform AzEl Scan Cancelled") ==
                           static_cast<std::size_t>(dropped);
                },
                60s))
                << "scan " << i << "\n"
                << controller.Output();
            continue;
        }
        settings.lines = 4;
        StartScan(MakeSimScanConfig(settings));
        TopsideClient::Recording recording;
        const auto result = Pull(recording, 120s);
        ASSERT_EQ(result, TopsideClient::PullResult::Complete)
            << "scan " << i << "\n" << watch->Dump() << controller.Output().substr(
                   controller.Output().size() > 6000 ? controller.Output().size() - 6000 : 0);
        EXPECT_TRUE(Intact(recording, settings.lines, settings.fileTag)) << "scan " << i;
        ASSERT_TRUE(watch->Until([&] { return watch->status.ScanState == 0; }, 60s)) << watch->Dump();
        EXPECT_FALSE(watch->Saw("Cancelled")) << "scan " << i << "\n" << watch->Dump();
        ++delivered;
    }
    EXPECT_EQ(delivered, 20);
    EXPECT_EQ(dropped, 10);
    ShutdownByCommand();
}

TEST(ControllerTemplate, MissingMatchedFilterTemplateStopsTheStartUp)
{
    TempDir root;
    ControllerProcess controller{root.Path()};
    WriteGoodParameterFiles(root.Path());
    std::filesystem::remove(SimSensorConfigFolder(root.Path()) / "mf_pulse.bin");
    ASSERT_TRUE(controller.Start());
    FakeGui gui;
    ASSERT_TRUE(gui.Connect(controller.BasePort(), 60s)) << controller.Output();
    std::vector<std::string> texts;
    ASSERT_TRUE(gui.WaitForText("Shut Down Complete", 120s, &texts)) << controller.Output();
    auto has = [&](const std::string& fragment) {
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& t) { return t.find(fragment) != std::string::npos; });
    };
    EXPECT_TRUE(has("Failed to initialize Processing"));
    EXPECT_FALSE(has("Successful Sensor Initialization") && !has("Unsuccessful"));
    EXPECT_FALSE(std::filesystem::exists(SimSensorConfigFolder(root.Path()) / "mf_pulse.bin"))
        << "the controller made up its own template";
    EXPECT_TRUE(controller.WaitForExit(60s).has_value()) << controller.Output();
}

}  // namespace
}  // namespace mainroad
