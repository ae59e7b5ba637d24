// The head links against a fake head on loopback: found when it comes up after the GUI, start
// and stop exchanges, gain, texts, laser data into the archive, a killed head lost and found
// again, and bad laser-data packets that drop the links.
#include "tests/support/BoundedWait.h"
#include "tests/support/LaserDataPackets.h"
#include "tests/support/NXFakeHead.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"
#include "tests/twohead_gui/LinkTestKit.h"
#include "twohead_gui/CommSubsystem.h"
#include "twohead_gui/GuiMessageLevels.h"
#include "twohead_gui/HeadLineSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The start field tells the two exchanges apart: 1 asks the head to start a scan and 0 to stop it.
// The other values stay the same, so the configurations differ in nothing else.
NXGuiConfig Config(uint8_t start)
{
    NXGuiConfig c;
    c.start = start;
    c.laserPowerCode = 5;
    c.recordLength = 527;
    c.linesOfSight = 100;
    c.pointsPerLineOfSight = 1;
    c.scanWidthDeg = 7.0f;
    c.minRange = 1.5f;
    c.maxRange = 10.0f;
    return c;
}

// Head 2 of the GUI is the fake head; head 1 stays disabled.
struct LinkFixture : ::testing::Test {
    // The log, the sink and the fake head are declared before comm, which is given pointers to the
    // first two. Members are destroyed in reverse order, so comm goes first while what it uses is
    // still there.
    RecordingSink log;
    CountingSink sink;
    NXFakeHead head;
    TempDir data;
    std::unique_ptr<CommSubsystem> comm;

    void SetUp() override
    {
        ASSERT_TRUE(head.HasPorts());
        // The order is data, control, text. The ports are known before the fake head is started,
        // which lets a test start the GUI side first.
        const HeadPorts ports{head.DataPort(), head.ControlPort(), head.TextPort()};
        comm = std::make_unique<CommSubsystem>(&log, &sink, std::array<HeadPorts, 2>{HeadPorts::Default(1), ports});
        ArchiveSettings s;
        s.dataFolder = data.Path();
        s.jobFolder = "job";
        s.minFreeBytes = 0;
        comm->Archive().SetSettings(s);
        // Only head 2 sends lines here, so it has to be the head whose lines open archive files.
        comm->SetArchiveMaster(2);
    }

    // The log keeps its texts for the whole test, so a link made again shows as a higher count and
    // not as a new text. A test waiting for a reconnection has to ask for one more than it has
    // already seen.
    bool Established(size_t times)
    {
        return WaitUntil([&] { return Occurrences(log, "Established Communications with Head 2.") >= times; }, 60s);
    }
};

}  // namespace

TEST_F(LinkFixture, AHeadStartedAfterTheGuiIsFoundAndServesStartStopGainAndText)
{
    ASSERT_TRUE(comm->Start(false, "", true, "127.0.0.1"));
    // Starting the head only after this text makes sure that the first attempt was made with
    // nobody listening, so the connection comes from a later try.
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("Attempting Communications with Head 2..."); }, 30s));
    ASSERT_TRUE(head.Start());
    ASSERT_TRUE(Established(1)) << testing::PrintToString(log.Texts());
    const auto accepted = head.Accepted();
    ASSERT_EQ(accepted.size(), 3u);
    EXPECT_EQ(accepted.back(), "data");  // control and text first, then data
    EXPECT_TRUE(comm->ArchiveSwitch());   // switched on once the head is there
    EXPECT_TRUE(comm->HeadLinksUp(2));

    // Status every 0.5 s; the GUI shows the head's block.
    ASSERT_TRUE(WaitUntil([&] { return head.StatusRequests() >= 2 && comm->GetStatus()[1][nxstatus::kInitialised] == 1; }, 30s));
    // Index 0 is head 1, which is disabled, so its block stays as it was created.
    EXPECT_EQ(comm->GetStatus()[0], CommControl::StatusBlock{});
    // Called directly, so the test need not wait for the periodic line to fall due. The level is
    // compared along with the text, because a line meant for the file alone must not be logged at
    // another level.
    comm->Control(2).LogStatus();  // the periodic line, to the day's log file only
    const std::string statusLine = "Head #2, Init state OK, comm ctrl 1, comm data 1, Scan rate 0.0Hz, OCB Init 0, OCB 0C, "
                                   "OCB 0%, OPB 0C, Laser 0.0C, Dig 0.0C, Scan Az fault 0, gain 0, laser state 0";
    bool logged = false;
    for (const auto& e : log.Entries())
        logged = logged || (e.text == statusLine && e.level == guilevel::kFileOnly);
    EXPECT_TRUE(logged) << testing::PrintToString(log.Texts());

    std::array<uint8_t, 450> calibration{};
    calibration.fill(0x42);
    // Set before the start is queued, since the start makes the GUI ask for the calibration ahead
    // of sending its configuration. The fill value only has to be recognisable when the block is
    // read back.
    head.SetCalibration(calibration);
    comm->QueueGuiConfig(Config(1), Config(1));
    ASSERT_TRUE(WaitUntil([&] { return head.ControlRequests().size() >= 2; }, 30s));
    // The order is part of the check: the calibration request comes first, then the configuration.
    EXPECT_EQ(head.ControlRequests(), (std::vector<uint16_t>{NX_CAL_REQ, NX_GUI_CFG}));
    EXPECT_EQ(head.Configs().at(0).start, 1);
    EXPECT_EQ(head.Configs().at(0).linesOfSight, 100u);
    EXPECT_EQ(comm->Calibration().Calibration(2), calibration);
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("Requesing START operation, Head 2"); }, 5s));

    comm->QueueGuiConfig(Config(0), Config(0));
    ASSERT_TRUE(WaitUntil([&] { return head.ControlRequests().size() >= 3; }, 30s));
    // The head's list grows over the whole test, so the first two entries are from the start. The
    // stop adds a single configuration and does not fetch the calibration again.
    EXPECT_EQ(head.ControlRequests(), (std::vector<uint16_t>{NX_CAL_REQ, NX_GUI_CFG, NX_GUI_CFG}));
    EXPECT_EQ(head.Configs().at(1).start, 0);
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("Requesing STOP operation, Head 2"); }, 5s));

    comm->QueueGain(2, 9);
    ASSERT_TRUE(WaitUntil([&] { return !head.Gains().empty(); }, 30s));
    EXPECT_EQ(head.Gains(), std::vector<uint8_t>{9});

    ASSERT_TRUE(head.SendText(0, "Farsweep Sensor Head 2 Initialization Complete", 30s));
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("Farsweep Sensor Head 2 Initialization Complete"); }, 10s));
    // The level shows which head a text came from, so head 2's text must carry its own level and
    // not just appear in the log.
    for (const auto& e : log.Entries()) {
        if (e.text.find("Initialization Complete") != std::string::npos) {
            EXPECT_EQ(e.level, guilevel::kHead2Text);
        }
    }
}

// A laser power code the head never acknowledged is not taken as sent: it is logged once and
// sent again when the link is made anew.
TEST_F(LinkFixture, AnUnacknowledgedGainIsLoggedAndSentAgain)
{
    ASSERT_TRUE(head.Start());
    ASSERT_TRUE(comm->Start(false, "127.0.0.1", true, "127.0.0.1"));
    ASSERT_TRUE(Established(1));
    head.SetRefuseGain(true);
    comm->QueueGain(2, 7);
    // Waits for the failure to be logged before the refusal is lifted; otherwise the first send
    // might be acknowledged and nothing would need sending again.
    ASSERT_TRUE(WaitUntil([&] { return Occurrences(log, "Error sending laser power code to Head 2, retrying.") == 1; }, 60s));
    head.SetRefuseGain(false);
    // Only one code was queued, so two or more arrivals mean it was sent again, and each must
    // still be 7.
    ASSERT_TRUE(WaitUntil([&] { return head.Gains().size() >= 2; }, 60s));
    for (uint8_t code : head.Gains())
        EXPECT_EQ(code, 7);
    EXPECT_EQ(Occurrences(log, "Error sending laser power code to Head 2, retrying."), 1u);
}

TEST_F(LinkFixture, LaserDataIsAcknowledgedAndArchivedAndAKilledHeadIsFoundAgain)
{
    ASSERT_TRUE(head.Start());
    ASSERT_TRUE(comm->Start(false, "", true, "127.0.0.1"));
    ASSERT_TRUE(Established(1)) << testing::PrintToString(log.Texts()) << testing::PrintToString(head.Accepted());
    for (uint8_t s = 0; s < 3; ++s)
        ASSERT_TRUE(head.SendLaserData(LaserDataPacket(2, 100, 2, {WireTime(2026, 1, 31, 12, 0, s)}), 30s));
    // Index 1 is head 2. Waiting for all three lines keeps the kill below from cutting off one
    // still on its way to the sink.
    ASSERT_TRUE(WaitUntil([&] { return sink.lines[1].load() == 3; }, 30s));
    EXPECT_TRUE(comm->Archive().FileOpen());

    head.Kill();
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("Lost Communications with Head 2."); }, 30s));
    // Losing the head turns the archive switch off, which also closes the file; the new connection
    // below turns it on again.
    EXPECT_FALSE(comm->ArchiveSwitch());
    EXPECT_FALSE(comm->Archive().FileOpen());  // closed with its counts when archiving went off
    comm->QueueGain(2, 11);                    // waits for the head to come back
    ASSERT_TRUE(head.Start());
    ASSERT_TRUE(Established(2)) << testing::PrintToString(log.Texts());
    EXPECT_TRUE(comm->ArchiveSwitch());
    ASSERT_TRUE(WaitUntil([&] { return !head.Gains().empty(); }, 30s));
    // The list holds 11 once: the code queued while the link was down was kept and then delivered
    // a single time.
    EXPECT_EQ(head.Gains(), std::vector<uint8_t>{11});

    // The name comes from the time of the first line, 12:00:00. The size can be checked because
    // the file was closed when the head was lost.
    const fs::path file = data.Path() / "job" / "20260131_120000.raa";
    ASSERT_TRUE(fs::exists(file));
    // Each line takes 49 + 100 * 34 = 3449 bytes, with 100 lines of sight of two points, so three
    // lines after the 923 bytes at the front make 11270.
    EXPECT_EQ(fs::file_size(file), 923u + 3 * (49 + 100 * (20 + 14)));
}

TEST_F(LinkFixture, BadLaserDataDropsTheLinksWhichAreThenMadeAgain)
{
    ASSERT_TRUE(head.Start());
    ASSERT_TRUE(comm->Start(false, "", true, "127.0.0.1"));
    ASSERT_TRUE(Established(1)) << testing::PrintToString(log.Texts()) << testing::PrintToString(head.Accepted());
    // The packed line is made for one point per line of sight, and the length matches the bytes
    // sent. The zero point count is thus the fault this packet is refused for.
    NXLaserDataHeader zeroP = DataHeaderFor(100, 1, 1);
    zeroP.pointsPerLos = 0;
    const auto line = PackedLine(100, 1, WireTime(2026, 1, 31, 12, 0, 0));
    const uint32_t length = static_cast<uint32_t>(54 + line.size());
    NXPacketHeader textHeader;
    textHeader.id = NX_TEXT;
    textHeader.dataLength = 257;
    // A text packet with a well-formed header but sent over the data link, where its id is not
    // accepted. The message prints the id in decimal.
    std::vector<uint8_t> wrongId(10 + 257);
    textHeader.Write(std::span<uint8_t, 10>(wrongId.data(), 10));
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
        const char* message;
    };
    const Case cases[] = {
        {"P = 0", RawLaserDataPacket(NX_LASER_DATA_HEAD2, zeroP, length, line), "Laser data packet refused, Head 2"},
        {"oversized length", RawLaserDataPacket(NX_LASER_DATA_HEAD2, DataHeaderFor(100, 1, 1), 0x7FFFFFFF, line),
         "data length 2147483647"},
        {"wrong id", wrongId, "ERROR: Received Invalid Packet ID: 2832"},
    };
    size_t established = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Counted before the packet goes out, because the cases before have left the same text in
        // the log; only a further one shows that this packet dropped the links.
        const size_t lost = Occurrences(log, "Lost Communications with Head 2.");
        // Sent without waiting for an acknowledgement, as a refused packet is not going to get
        // one.
        ASSERT_TRUE(head.SendLaserData(c.packet, 30s, false));
        EXPECT_TRUE(WaitUntil([&] { return log.Contains(c.message); }, 30s));
        EXPECT_TRUE(WaitUntil([&] { return Occurrences(log, "Lost Communications with Head 2.") > lost; }, 30s));
        // The links must be back before the next case sends. The three cases wait for the second,
        // third and fourth connection.
        ASSERT_TRUE(Established(++established));
    }
    // No line from a refused packet may reach the sink, so the count is still zero here and the
    // good packet below brings it to exactly 1.
    EXPECT_EQ(sink.lines[1].load(), 0);
    // A good packet after all that is taken.
    ASSERT_TRUE(head.SendLaserData(LaserDataPacket(2, 100, 1, {WireTime(2026, 1, 31, 12, 0, 5)}), 30s));
    EXPECT_TRUE(WaitUntil([&] { return sink.lines[1].load() == 1; }, 30s));
}

TEST_F(LinkFixture, AResetTextLinkIsALostLink)
{
    ASSERT_TRUE(head.Start());
    ASSERT_TRUE(comm->Start(false, "", true, "127.0.0.1"));
    ASSERT_TRUE(Established(1));
    // Only the text link is cut, yet the head as a whole counts as lost and is connected anew. The
    // text sent afterwards proves that the new text link carries data.
    head.ResetTextLink();
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("Lost Communications with Head 2."); }, 30s));
    ASSERT_TRUE(Established(2));
    ASSERT_TRUE(head.SendText(0, "after the reset", 30s));
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("after the reset"); }, 10s));
}

TEST(HeadAddresses, OnlyDottedIPv4AddressesAreTaken)
{
    for (const char* good : {"127.0.0.1", "127.0.0.2", "192.0.2.10"})
        EXPECT_TRUE(IsHeadAddress(good)) << good;
    // Covers an empty string, a host name, three parts instead of four, a part above 255, trailing
    // characters, a trailing space and IPv6. The whole string has to be an address, not just its
    // beginning.
    for (const char* bad : {"", "localhost", "10.0.0", "127.0.0.1; rm -rf /", "256.1.1.1", "127.0.0.1 ", "::1"})
        EXPECT_FALSE(IsHeadAddress(bad)) << bad;
    EXPECT_EQ(std::string(kDefaultHeadAddress), "127.0.0.1");
    EXPECT_EQ(HeadPorts::Default(1).data, 2001);
    EXPECT_EQ(HeadPorts::Default(2).text, 2006);

    RecordingSink log;
    CommSubsystem comm(&log, nullptr);
    // An enabled head with a bad address fails the whole start, and the log names both the head
    // and the rejected text.
    EXPECT_FALSE(comm.Start(true, "localhost", false, ""));
    EXPECT_TRUE(log.Contains("ERROR - Head 1 address is not an IPv4 address: localhost"));
}

TEST(CommSubsystemReplay, ReplayModeOpensChecksAndFallsBackToLive)
{
    TempDir dir;
    RecordingSink log;
    CountingSink sink;
    CommSubsystem comm(&log, &sink);
    // A file of four lines, two per head.
    {
        ArchiveSettings s;
        s.dataFolder = dir.Path();
        s.minFreeBytes = 0;
        comm.Archive().SetSettings(s);
        comm.SetArchiving(true);
        ScanLineRecord line;
        // Even k goes to head 1 and odd k to head 2, two lines each. The first line at 08:00:00
        // opens the file and gives it its name.
        for (uint8_t k = 0; k < 4; ++k) {
            const NXLaserDataHeader h = DataHeaderFor(10, 1, 1);
            // The dimensions have to match the 10 by 1 of the packed line, and they are set before
            // Unpack reads it.
            line.SetDimensions(10, 1, h.elevationFixedDeg, h.azScalePositive, h.azScaleNegative, h.refractiveIndex);
            line.Unpack(PackedLine(10, 1, WireTime(2026, 1, 31, 8, 0, k)));
            comm.Archive().ArchiveLine(k % 2 == 0 ? 1 : 2, line);
        }
    }
    const fs::path file = dir.Path() / "20260131_080000.raa";
    comm.SetMode(kModePlaying, file.string());  // closes the open file first, with its counts
    EXPECT_TRUE(log.Contains("Closing file --> " + file.string()));
    EXPECT_TRUE(log.Contains("Replaying file --> " + file.string()));
    // Replayed lines arrive at the sink after SetMode has returned, so the test polls for them.
    // Both heads are checked, since one file holds the lines of both.
    ASSERT_TRUE(WaitUntil([&] { return sink.lines[0].load() == 2 && sink.lines[1].load() == 2; }, 30s));
    EXPECT_FALSE(comm.Data(1).Live());

    comm.SetMode(kModePlaying, (dir.Path() / "missing.raa").string());
    EXPECT_TRUE(log.Contains("ERROR - Unable to open replay file! --> " + (dir.Path() / "missing.raa").string()));
    // A failed replay does not stay in playing mode: the mode goes back to live, and so does each
    // head's data side.
    EXPECT_EQ(comm.Mode(), kModeLive);
    EXPECT_TRUE(comm.Data(2).Live());

    // 923 bytes is what comes before the lines in an archive file, so this one is long enough to
    // be read and is refused for its content. That gives a different message from a file that
    // cannot be opened.
    std::ofstream(dir.Path() / "bad.raa", std::ios::binary) << std::string(923, '\0');
    comm.SetMode(kModePlaying, (dir.Path() / "bad.raa").string());
    EXPECT_TRUE(log.Contains("ERROR - Invalid replay file! --> " + (dir.Path() / "bad.raa").string()));
    EXPECT_EQ(comm.Mode(), kModeLive);
}
