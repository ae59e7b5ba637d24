// The real EC-QX on the simulated head with links dropped in the middle of streamed scans: the
// next connection hears nothing of the stopped scan, every completed scan arrives whole, and
// the controller says which scans were cancelled. Also: a sensor without its matched-filter
// template does not start.
#include "tests/sensor_controller/MainRoadFixture.h"

#include "protocol/CommandIds.h"
#include "sensor_controller/CommServer.h"

#include <csignal>
#include <thread>

namespace mainroad {
namespace {

std::size_t CountOf(const std::string& text, const std::string& fragment)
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

class MainRoadLinkDrops : public MainRoad {
protected:
    // Starts a streamed scan and drops the status link once its first record has arrived; the
    // controller then restarts its links. Returns after reconnecting.
    void StartAndDropMidScan(const FullCFG& cfg)
    {
        StartScan(cfg);
        TopsideClient::Recording recording;
        bool dropped = false;
        // The pull's count still holds the previous recording's lines until its thread begins:
        // the scan must be seen running too, or the drop can come before the START was read.
        const auto result = Pull(recording, 60s, [&] {
            if (!dropped && watch->status.ScanState != 0 && client->RecordsPulled() >= 1) {
                dropped = true;
                client->StatusSocket()->Shutdown();
            }
        });
        EXPECT_NE(result, TopsideClient::PullResult::Complete) << watch->Dump();
        ASSERT_TRUE(dropped);
        Reconnect();
    }
};

TEST_F(MainRoadLinkDrops, ScanStartedRightAfterAMidScanLinkLossHearsNothingOfTheOldOne)
{
    StartSensor();
    SimScanSettings settings;
    settings.points = 100;
    // Long enough that the link drop after the first line always lands inside the scan, however
    // late the test's reads run on a loaded machine (40 lines could end before the drop).
    settings.lines = 400;
    settings.samples = 400;
    settings.fileTag = "dropped";
    StartAndDropMidScan(MakeSimScanConfig(settings));
    if (HasFatalFailure())
        return;
    // The stopped scan ended while the links were down: its texts went to the console.
    EXPECT_NE(controller.Output().find("Stable Platform AzEl Scan Cancelled"), std::string::npos)
        << controller.Output();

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
            settings.lines = 400;  // the drop after its first line lands inside it
            StartAndDropMidScan(MakeSimScanConfig(settings));
            if (HasFatalFailure())
                return;
            ++dropped;
            // Said on the console while no GUI was connected, once per dropped scan.
            EXPECT_EQ(CountOf(controller.Output(), "Stable Platform AzEl Scan Cancelled"),
                      static_cast<std::size_t>(dropped))
                << "scan " << i << "\n" << controller.Output();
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
