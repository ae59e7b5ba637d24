/*
 * Follows a status message from the logging call to the window: the text is formatted, prefixed by
 * its kind, broken into lines, written to the day's file and queued in a ring, from which a drain
 * moves it into a list box. The ring is also tested on its own. The fixture gives each test a
 * temporary program root and a clock that stands still, so file names and time stamps can be
 * compared as fixed text. Tests log first, then empty the ring and read the file, and check that
 * the two agree.
 */
#include "guikit/CColorListBox.h"
#include "guikit/MessageRing.h"
#include "guikit/StatusLog.h"
#include "guikit/StatusLogDrain.h"
#include "platform/Clock.h"
#include "tests/support/TempDir.h"

#include "tests/guikit/GuiTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A clock standing still at 2024-03-07 09:05:02 local time.
class FixedClock final : public platform::Clock {
public:
    // Steady time never advances either, so nothing that measures elapsed time with this clock
    // sees any pass.
    platform::SteadyTime Now() override { return platform::SteadyTime{}; }
    // The third field is the weekday, 4 for Thursday; the day of the month, 7, comes after it.
    platform::LocalTime LocalNow() override { return {2024, 3, 4, 7, 9, 5, 2, 0}; }
    // Returns at once, so a wait through this clock costs the tests no time.
    void SleepMs(uint32_t) override {}
};

struct Message {
    std::string text;
    uint8_t kind;
};

// The members' order matters: the root is made before the log and removed after it.
class StatusLogTest : public ::testing::Test {
protected:
    void SetUp() override { platform::SetClockForTesting(&clock_); }
    // The installed pointer refers to a member of this fixture, so it is withdrawn before the
    // fixture is destroyed.
    void TearDown() override { platform::SetClockForTesting(nullptr); }

    // Empties the ring, oldest message first. The buffer is as large as a slot, so no text is cut
    // on the way out, and what one call returns the next no longer sees.
    std::vector<Message> Drain()
    {
        std::vector<Message> messages;
        std::array<char, StatusLog::kSlotChars> text{};
        uint8_t kind = 0;
        while (log.HasMessage()) {
            EXPECT_TRUE(log.NextMessage(text, kind));
            messages.push_back({text.data(), kind});
        }
        return messages;
    }

    // The name follows from the fixed clock's date. When the file does not exist the stream fails
    // to open and the result is empty.
    std::vector<std::string> FileLines()
    {
        std::ifstream in(root_.Path() / "C" / "KVD" / "LOG" / "03-07-2024_BRENNIC_LOG.txt");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    ScopedKvdRoot root_;
    FixedClock clock_;
    StatusLog log;
};

TEST(MessageRing, FullRingStillDrainsAndAcceptsAgain)
{
    // Four slots of 8 characters each.
    guikit::MessageRing ring(4, 8);
    EXPECT_FALSE(ring.HasMessage());
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(ring.Push(std::to_string(i), static_cast<uint8_t>(i)));
    // Exactly full: the write index has come round to the read index.
    EXPECT_TRUE(ring.Full());
    EXPECT_TRUE(ring.HasMessage());
    // A push into a full ring is refused; it must not overwrite the oldest message.
    EXPECT_FALSE(ring.Push("lost", 9));
    std::array<char, 8> text{};
    uint8_t kind = 0;
    ASSERT_TRUE(ring.Pop(text, kind));
    EXPECT_STREQ(text.data(), "0");
    // This message goes into the slot just freed, so the read below crosses the ring's end and
    // must still return the messages in order.
    EXPECT_TRUE(ring.Push("4", 4));
    std::vector<std::string> rest;
    while (ring.Pop(text, kind))
        rest.push_back(text.data());
    EXPECT_EQ(rest, (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_FALSE(ring.Pop(text, kind));
}

// Both limits include the terminating zero: a 6-character slot keeps "abcde", and a 4-character
// destination receives "abc".
TEST(MessageRing, CutsTextToTheSlotAndTheDestination)
{
    guikit::MessageRing ring(2, 6);
    ring.Push("abcdefghij", 1);
    std::array<char, 4> small{};
    uint8_t kind = 0;
    ASSERT_TRUE(ring.Pop(small, kind));
    EXPECT_STREQ(small.data(), "abc");
    // Pushed again because the short read above consumed the whole message; the characters that
    // did not fit are not kept for the next Pop.
    ring.Push("abcdefghij", 1);
    std::array<char, 16> large{};
    ASSERT_TRUE(ring.Pop(large, kind));
    EXPECT_STREQ(large.data(), "abcde");
}

// Log without a kind gives kind 3. The texts in the file are those of the ring with a stamp in
// front, as month, day, year and then the time.
TEST_F(StatusLogTest, PrefixesByKindAndWritesTheDailyFile)
{
    log.Log("Connected to %s:%d", "127.0.0.1", 2000);
    log.LogKind(2, "%s", "Laser temperature high");
    log.LogKind(0, "%s", "Scan started");
    log.LogKind(5, "ERROR: %d", 7);
    const auto messages = Drain();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].text, "Brennic: Connected to 127.0.0.1:2000");
    EXPECT_EQ(messages[0].kind, 3);
    EXPECT_EQ(messages[1].text, "QX Sensor: Laser temperature high");
    EXPECT_EQ(messages[1].kind, 2);
    EXPECT_EQ(StatusLog::KindColor(messages[1].kind), 0x0000FFu);  // red
    EXPECT_EQ(messages[2].text, "QX Sensor: Scan started");
    EXPECT_EQ(messages[3].text, "Brennic: ERROR: 7");

    const auto lines = FileLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "03072024::090502: Brennic: Connected to 127.0.0.1:2000");
    EXPECT_EQ(lines[1], "03072024::090502: QX Sensor: Laser temperature high");
}

TEST_F(StatusLogTest, KindColours)
{
    // Errors of either side red, warnings of either side dark orange (readable on white).
    const uint32_t expected[] = {0, 0x0050A0, 0x0000FF, 0x969696, 0x0050A0, 0x0000FF, 0, 0};
    for (uint8_t kind = 0; kind < 8; ++kind)
        EXPECT_EQ(StatusLog::KindColor(kind), expected[kind]) << int(kind);
}

// What the text says outranks the kind: "ERROR" turns a line of kind 3 or 4 red, and "Warning"
// colours one of kind 0. Upper and lower case do not matter. A text with neither word falls back
// to the colour of its kind, as the last two cases show.
TEST_F(StatusLogTest, LinesAreColouredByWhatTheySay)
{
    const struct {
        uint8_t kind;
        const char* line;
        uint32_t color;
    } cases[] = {
        {3, "Brennic: Ethernet ERROR: STATUS: connection failed", StatusLog::kErrorColor},
        {4, "Brennic: ERROR Configuring Scanner", StatusLog::kErrorColor},
        {0, "QX Sensor: Fatal ERROR: Failed to initialize the Archive Object", StatusLog::kErrorColor},
        {3, "Brennic: WARNING: Ethernet Communications lost, Restarting...", StatusLog::kWarningColor},
        {0, "QX Sensor: Warning: Scan failed noise data quality check", StatusLog::kWarningColor},
        {5, "Brennic: Ethernet Comm error, Unknown Packet id: 9", StatusLog::kErrorColor},
        {3, "Brennic: Initializing System...", 0x969696},
        {0, "QX Sensor: Scan Complete", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StatusLog::LineColor(c.kind, c.line), c.color) << c.line;
    // Both readable on white: the luminance of neither is above a third of white's.
    for (uint32_t color : {StatusLog::kErrorColor, StatusLog::kWarningColor}) {
        // Squaring each channel approximates the display's gamma. The dark orange 0x0050A0 comes
        // to about 0.084 + 0.070 = 0.154, well below the limit.
        const double r = (color & 0xFF) / 255.0, g = ((color >> 8) & 0xFF) / 255.0, b = ((color >> 16) & 0xFF) / 255.0;
        EXPECT_LT(0.2126 * r * r + 0.7152 * g * g + 0.0722 * b * b, 0.33) << std::hex << color;
    }
}

TEST_F(StatusLogTest, LongTextGoesOnInFurtherLines)
{
    // A line holds 112 characters after the prefix, so 150 are split into 112 and 38. Further
    // lines repeat the prefix and add five blanks of indent.
    const std::string text(150, 'x');
    log.Log("%s", text.c_str());
    const auto messages = Drain();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].text, "Brennic: " + std::string(112, 'x'));
    EXPECT_EQ(messages[1].text, "Brennic:      " + std::string(38, 'x'));
    EXPECT_EQ(FileLines().at(0), "03072024::090502: Brennic: " + std::string(112, 'x'));
    EXPECT_EQ(FileLines().at(1), "03072024::090502: Brennic:      " + std::string(38, 'x'));

    // Broken at a blank, no word split.
    std::string words;
    // Stops at 26 words, 130 characters. At most 22 whole words (110 characters) fit into 112, and
    // the blank at the break stays at the end of the first line.
    while (words.size() < 130)
        words += "word ";
    log.Log("%s", words.c_str());
    const auto broken = Drain();
    ASSERT_EQ(broken.size(), 2u);
    EXPECT_TRUE(broken[0].text.ends_with("word ")) << broken[0].text;
    EXPECT_TRUE(broken[1].text.starts_with("Brennic:      word")) << broken[1].text;

    const std::string huge(5000, 'y');  // beyond the 2047-character format buffer
    log.LogKind(1, "%s", huge.c_str());
    const auto parts = Drain();
    ASSERT_EQ(parts.size(), StatusLog::kMaxLinesPerMessage) << "the rest of a huge text is cut";
    EXPECT_EQ(parts[0].text, "QX Sensor: " + std::string(112, 'y'));
    // The five blanks of indent count towards the 112, which leaves 107 characters of text on a
    // full further line.
    EXPECT_EQ(parts[3].text, "QX Sensor:      " + std::string(107, 'y'));
}

// Two line feeds in the text give two blanks but only one extra line. That line has no prefix,
// keeps the message's kind, and reaches the file as a bare time stamp.
TEST_F(StatusLogTest, LineFeedBecomesABlankFollowedByAnEmptyLine)
{
    log.LogKind(4, "first\nsecond\n");
    const auto messages = Drain();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].text, "Brennic: first second ");
    EXPECT_EQ(messages[1].text, "");
    EXPECT_EQ(messages[1].kind, 4);
    const auto lines = FileLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "03072024::090502: ");
}

TEST_F(StatusLogTest, ExactlyFullRingIsDrainedAndThenTakesNewMessages)
{
    // Fills all 200 places of the ring; the message after the loop finds none free.
    for (int i = 0; i < 200; ++i)
        log.Log("message %d", i);
    log.Log("message 200 is lost");
    // 200 waiting: the ring is exactly full and must not look empty.
    ASSERT_TRUE(log.HasMessage());
    auto messages = Drain();
    ASSERT_EQ(messages.size(), 200u);
    EXPECT_EQ(messages.front().text, "Brennic: message 0");
    EXPECT_EQ(messages.back().text, "Brennic: message 199");

    log.Log("message 202 after the drain");
    messages = Drain();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Brennic: message 202 after the drain");

    const auto lines = FileLines();
    // The 200 accepted messages and the one after the drain.
    ASSERT_EQ(lines.size(), 201u);  // the lost one reached the file neither
    EXPECT_EQ(lines.back(), "03072024::090502: Brennic: message 202 after the drain");
    for (const auto& line : lines)
        EXPECT_EQ(line.find("is lost"), std::string::npos);
}

TEST_F(StatusLogTest, SharedCodeMessagesArriveWithKindsByLevel)
{
    // Logs through the base interface, as code that knows only MessageSink does. Plain and info
    // messages share kind 3, warnings become 4 and errors 5.
    MessageSink& sink = log;
    sink.LogMessage("plain %d", 1);
    sink.LogMessageLevel(kLevelInfo, "info");
    sink.LogMessageLevel(kLevelWarning, "warning");
    sink.LogMessageLevel(kLevelError, "error");
    const auto messages = Drain();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].kind, 3);
    EXPECT_EQ(messages[1].kind, 3);
    EXPECT_EQ(messages[2].kind, 4);
    EXPECT_EQ(messages[3].kind, 5);
    EXPECT_EQ(messages[3].text, "Brennic: error");
}

// A controller's text carries its own kind: 0 to 2 are the controller's ("QX Sensor: " in its
// colours), whatever level the shared code would have given them.
TEST_F(StatusLogTest, TextsOfTheirOwnKindKeepIt)
{
    MessageSink& sink = log;
    sink.LogTextOfKind(0, "Successful Sensor Initialization");
    // The percent signs must come through unchanged: this call takes finished text, not a format.
    sink.LogTextOfKind(1, "100% done %s");
    sink.LogTextOfKind(2, "laser fault");
    sink.LogTextOfKind(5, "an error of ours");
    const auto messages = Drain();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].kind, 0);
    EXPECT_EQ(messages[0].text, "QX Sensor: Successful Sensor Initialization");
    EXPECT_EQ(messages[1].kind, 1);
    EXPECT_EQ(messages[1].text, "QX Sensor: 100% done %s");
    EXPECT_EQ(messages[2].kind, 2);
    EXPECT_EQ(StatusLog::KindColor(messages[2].kind), 0x0000FFu);
    EXPECT_EQ(messages[3].kind, 5);
    EXPECT_EQ(messages[3].text, "Brennic: an error of ours");
}

TEST_F(StatusLogTest, UnwritableLogFolderLosesOnlyTheFileLine)
{
    // A plain file where the LOG folder should be: the file cannot be opened.
    std::filesystem::create_directories(root_.Path() / "C" / "KVD");
    // The temporary stream is closed at the end of this statement, so the plain file is in place
    // before the first message is logged.
    std::ofstream(root_.Path() / "C" / "KVD" / "LOG") << "not a folder";
    log.Log("still shown");
    const auto messages = Drain();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Brennic: still shown");
}

// Logs from a second thread while the window is touched only on the test's own thread, where the
// event loop runs.
TEST_F(StatusLogTest, DrainMovesWorkerMessagesIntoTheWindowOnTheGuiThread)
{
    CColorListBox window;
    window.resize(400, 200);
    window.show();
    StatusLogDrain drain(log, window);
    drain.Start();

    std::thread worker([this] {
        for (int i = 0; i < 50; ++i)
            log.LogKind(static_cast<uint8_t>(i % 7), "worker %d", i);
    });
    // The event loop does not run during the join, so messages may pile up; 50 fit easily into the
    // ring's 200 places and none is lost.
    worker.join();
    // 50 messages, of which kinds 6 (i = 6, 13, ... 48: 7 of them) stay in the file only.
    ASSERT_TRUE(guitest::WaitUntil([&] { return window.GetCount() == 43; }));
    EXPECT_FALSE(log.HasMessage());
    EXPECT_EQ(window.GetText(0), "QX Sensor: worker 0");
    // Window rows match message numbers only up to 5, because number 6 is the first one left out.
    EXPECT_EQ(window.GetText(3), "Brennic: worker 3");
    EXPECT_EQ(window.GetLineColor(2), 0x0000FFu);
    EXPECT_EQ(window.GetLineColor(1), StatusLog::kWarningColor);
    EXPECT_EQ(window.HorizontalExtent(), 500);
    // The file has all 50, including the seven the window does not show.
    EXPECT_EQ(FileLines().size(), 50u);
}

TEST_F(StatusLogTest, DrainKeepsTheWindowsNewest1024Lines)
{
    CColorListBox window;
    window.resize(400, 200);
    StatusLogDrain drain(log, window);
    // Six rounds of 200 fill the ring exactly each time and are drained in between, since a
    // message beyond 200 would be lost. Of the 1200 lines the oldest 1200 - 1024 = 176 are
    // dropped, so m176 is the first one left.
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 200; ++i)
            log.Log("m%d", round * 200 + i);
        EXPECT_EQ(drain.DrainNow(), 200);
    }
    ASSERT_EQ(window.GetCount(), 1024);
    EXPECT_EQ(window.GetText(1023), "Brennic: m1199");
    EXPECT_EQ(window.GetText(0), "Brennic: m176");
}

}  // namespace
