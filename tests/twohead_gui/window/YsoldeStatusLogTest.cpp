// Ysolde's message store: slot texts, prefixes, colours, the day's file and its lines, the
// window's 200-message ring against the file that keeps everything, and the message window's
// 1024 lines.
#include "guikit/CColorListBox.h"
#include "platform/Clock.h"
#include "tests/twohead_gui/window/YsoldeLogFixture.h"
#include "twohead_gui/GuiMessageLevels.h"
#include "twohead_gui/window/StatusDlg.h"
#include "twohead_gui/window/StatusLog.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

// The fourth value is the day, not the third: 3, 1 and 9, 5, 7 come back as the file date
// 2026_03_01 and the line stamp 20260301::090507.
constexpr platform::LocalTime kMarchFirst{2026, 3, 0, 1, 9, 5, 7, 0};

struct Drained {
    std::string text;
    uint8_t level = 0;
};

// Takes messages out of the ring, oldest first, until NextMessage returns false, so a second call
// returns only what was logged in between.
std::vector<Drained> DrainAll(ysolde::StatusLog& log)
{
    std::vector<Drained> out;
    std::array<char, ysolde::StatusLog::kSlotChars> text{};
    uint8_t level = 0;
    // The same buffer and level are refilled on each pass, so the text is copied into a string of
    // its own before the next call.
    while (log.NextMessage(text, level))
        out.push_back({text.data(), level});
    return out;
}

class YsoldeStatusLog : public YsoldeRoot {
protected:
    // Member order matters: the clock exists before the guard that refers to it, and both before
    // the log. Destruction runs the other way, so the log goes first.
    platform::ManualClock clock_{kMarchFirst};
    platform::ScopedTestClock useClock_{clock_};
    ysolde::StatusLog log_;
};

}  // namespace

TEST_F(YsoldeStatusLog, StartedSocketsAtNineOFiveGoesToTheDaysFileAndShowsInBlack)
{
    log_.Log("Started Windows sockets.", 3);
    const std::filesystem::path file = LogFolder() / "Nerix_LOG_2026_03_01.txt";
    EXPECT_EQ(log_.GetLogFileName(), file.string());
    ASSERT_EQ(LogLines(), std::vector<std::string>{"20260301::090507: GUI: Started Windows sockets."});
    const auto shown = DrainAll(log_);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "GUI: Started Windows sockets.");
    EXPECT_EQ(ysolde::StatusLog::GetLevelColor(shown[0].level), 0u);
}

TEST_F(YsoldeStatusLog, SlotTextsAndColoursByLevelAndHead)
{
    // With the 8 characters of "Head 1: " in front, 246 of these 255 still fit: 8 + 246 = 254, the
    // longest text a slot gives back.
    const std::string head255(255, 'h');
    struct Case {
        const char* name;
        int head;  // 0: Log with the level
        // In the head cases this is only an expectation: LogHeadText is given the head number and
        // has to arrive at 6 for head 1 and 7 for head 2.
        uint8_t level;
        std::string text;
        std::string slot;
        // Red is in the low byte: 0x0000FF is pure red, and 0x0080FF is red 255 with green 128, an
        // orange.
        uint32_t color;
    } cases[] = {
        {"error red", 0, 5, "disk full", "GUI: disk full", 0x0000FF},
        {"warning orange", 0, 4, "slow link", "GUI: slow link", 0x0080FF},
        {"gui black", 0, 3, "ready", "GUI: ready", 0},
        {"sensor level 0", 0, 0, "from the head", "Sensor: from the head", 0},
        {"sensor level 2", 0, 2, "x", "Sensor: x", 0},
        {"head 1 violet", 1, 6, "Scanning", "Head 1: Scanning", 0xF54464},
        {"head 2 green", 2, 7, "Scanning", "Head 2: Scanning", 0x4FA023},
        {"line feed as blank", 0, 3, "two\nlines\n", "GUI: two lines ", 0},
        {"255-char head text cut to the slot", 1, 6, head255, "Head 1: " + std::string(246, 'h'), 0xF54464},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.head == 0)
            log_.Log(c.text, c.level);
        else
            log_.LogHeadText(c.text, c.head);
        // Emptying the ring in each case keeps the count at one. The day's file keeps growing
        // through the cases, so only its last line is compared below.
        const auto shown = DrainAll(log_);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, c.slot);
        EXPECT_LE(shown[0].text.size(), 254u);
        EXPECT_EQ(shown[0].level, c.level);
        EXPECT_EQ(ysolde::StatusLog::GetLevelColor(shown[0].level), c.color);
        EXPECT_EQ(LogLines().back(), "20260301::090507: " + c.slot);
    }
}

TEST_F(YsoldeStatusLog, LinksMessagesArriveByLevelAndFileOnlyLinesStayOutOfTheWindow)
{
    MessageSink& sink = log_;
    Log(&sink, guilevel::kHead2Text, "%s", "text of head 2");
    Log(&sink, guilevel::kFileOnly, "%s", "Head #1, Init state OK");
    Log(&sink, guilevel::kError, "Lost Communications with Head %d.", 2);
    sink.LogMessage("plain %d", 1);
    const auto shown = DrainAll(log_);
    // Four messages were sent; the kFileOnly one never enters the ring, while the file holds all
    // four in sending order.
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].text, "Head 2: text of head 2");
    EXPECT_EQ(shown[1].text, "GUI: Lost Communications with Head 2.");
    EXPECT_EQ(shown[2].text, "GUI: plain 1");
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 4u);
    // A file-only line gets the time stamp but no "GUI: " or "Head 2: " prefix.
    EXPECT_EQ(lines[1], "20260301::090507: Head #1, Init state OK");
}

TEST_F(YsoldeStatusLog, TwoHundredAndOneMessagesBetweenDrainsLeaveTheLastOutOfTheWindowOnly)
{
    // Nothing drains during the loop, so message 201 meets a full ring. It is the newcomer that is
    // dropped, not the oldest entry.
    for (int i = 1; i <= 201; ++i)
        log_.Log("message " + std::to_string(i), 3);
    const auto shown = DrainAll(log_);
    ASSERT_EQ(shown.size(), 200u);
    EXPECT_EQ(shown.front().text, "GUI: message 1");
    EXPECT_EQ(shown.back().text, "GUI: message 200");
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 201u);
    EXPECT_EQ(lines.back(), "20260301::090507: GUI: message 201");
    // Drained, the ring takes messages again.
    log_.Log("after", 3);
    EXPECT_EQ(DrainAll(log_).size(), 1u);
}

TEST_F(YsoldeStatusLog, ANewDayStartsANewFile)
{
    log_.Log("before midnight", 3);
    // Only the clock moves; the next Log call has to notice the new date and change files by
    // itself.
    clock_.SetLocal({2026, 3, 0, 2, 0, 0, 1, 0});
    log_.Log("after midnight", 3);
    EXPECT_TRUE(std::filesystem::exists(LogFolder() / "Nerix_LOG_2026_03_01.txt"));
    EXPECT_TRUE(std::filesystem::exists(LogFolder() / "Nerix_LOG_2026_03_02.txt"));
    EXPECT_EQ(log_.GetLogFileName(), (LogFolder() / "Nerix_LOG_2026_03_02.txt").string());
}

TEST_F(YsoldeStatusLog, AnUnwritableFolderLosesTheFileLineButStillShowsTheMessage)
{
    // Only the parent is created, which leaves the log folder's own name free for the plain file.
    std::filesystem::create_directories(root_.Path() / "C" / "KVD");
    { std::ofstream blocker(LogFolder()); }  // a file where the LOG folder should be
    log_.Log("shown anyway", 5);
    const auto shown = DrainAll(log_);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "GUI: shown anyway");
}

class YsoldeMessageWindow : public YsoldeRoot {};

TEST_F(YsoldeMessageWindow, DrainKeepsTheNewest1024LinesInTheirColours)
{
    ysolde::StatusDlg window;
    window.Place(0, 0, 600, 110);
    ysolde::StatusLog& log = window.Log();
    for (int i = 1; i <= 1025; ++i) {
        log.Log("line " + std::to_string(i), i % 2 == 0 ? 5 : 3);
        // Draining every 100 lines stays below the ring's 200 slots, so no line is lost before it
        // reaches the list. The last 25 are taken by the drain after the loop.
        if (i % 100 == 0)
            window.DrainMessages();
    }
    window.DrainMessages();
    CColorListBox& list = window.List();
    ASSERT_EQ(list.GetCount(), 1024);
    EXPECT_EQ(list.GetText(0).toStdString(), "GUI: line 2");
    EXPECT_EQ(list.GetLineColor(0), 0x0000FFu);
    EXPECT_EQ(list.GetText(1023).toStdString(), "GUI: line 1025");
    EXPECT_EQ(list.GetLineColor(1023), 0u);
    EXPECT_EQ(list.HorizontalExtent(), 500);
    // The newest line has index 1023, so the view must have followed it down, starting at most
    // kLinesAboveNewest + 1 lines above it.
    EXPECT_GE(list.GetTopIndex(), 1024 - 1 - ysolde::StatusDlg::kLinesAboveNewest - 1);
}
