/*
 * Checks the path of a status message from the thread that logs it to a line in the status window.
 * StatusThread formats and queues the text; StatusThreadPump moves what is queued into a
 * CColorListBox and tells the main window of it. Nothing reaches the window before a pump, so the
 * tests log first, pump, and then read the window. Most call PumpNow for this, and the last two
 * also let the pump's timer do it after Start. Each test builds a Rig of its own, so no queue,
 * window or count carries over.
 */
#include "processing_app/StatusThread.h"
#include "processing_app/window/StatusThreadPump.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QScrollBar>
#include <QString>

#include <string>
#include <thread>
#include <vector>

#include "guikit/AppMessage.h"
#include "guikit/CColorListBox.h"
#include "tests/guikit/GuiTestSupport.h"

namespace {

// Stands in for the main window and counts the pump's notices. Qt hands events of user-defined
// types to customEvent, so no signal or slot is needed.
class MainWindowProbe : public QObject {
public:
    int shown = 0;

protected:
    void customEvent(QEvent* event) override
    {
        // The event type is compared first, because the cast to AppMessageEvent is valid only for
        // that type; other events are left uncounted.
        if (event->type() == guikit::AppMessageEvent::EventType() &&
            static_cast<guikit::AppMessageEvent*>(event)->Message() == StatusThreadPump::kMessageShown)
            ++shown;
    }
};

// Member order matters: the pump refers to the three members above it, so it is built last and, as
// members are destroyed in reverse, goes first.
struct Rig {
    StatusThread log;
    CColorListBox window{nullptr, CColorListBox::LineStyle::Plain};
    MainWindowProbe main;
    StatusThreadPump pump{log, &window, &main};

    // Pairs each line's text with its colour, top to bottom, so that one comparison covers
    // content, colour, order and number of lines.
    std::vector<std::pair<std::string, uint32_t>> Lines() const
    {
        std::vector<std::pair<std::string, uint32_t>> lines;
        for (int i = 0; i < window.GetCount(); ++i)
            lines.emplace_back(window.GetText(i).toStdString(), window.GetLineColor(i));
        return lines;
    }
};

TEST(StatusThreadTest, LevelsGiveColoursAndThePrefix)
{
    Rig rig;
    rig.log.LogLevel(3, "engine %d started", 2);
    rig.log.LogLevel(1, "low disk");
    rig.log.LogLevel(2, "bad file");
    rig.log.Log("plain");
    // PumpNow returns how many messages it took from the queue, here the four logged above.
    EXPECT_EQ(rig.pump.PumpNow(), 4);
    using Lines = std::vector<std::pair<std::string, uint32_t>>;
    EXPECT_EQ(rig.Lines(), (Lines{{"Tarnwick: engine 2 started", 0x000000},
                                  {"low disk", 0x0060A0},
                                  {"bad file", 0x0000FF},
                                  {"plain", 0x000000}}));
    // No event loop runs between the pump and this check, so the notices must have been delivered
    // by the time PumpNow returns.
    EXPECT_EQ(rig.main.shown, 4) << "the main window hears of every message shown";
}

TEST(StatusThreadTest, ContinuingMessagesExtendTheLastLine)
{
    Rig rig;
    rig.log.Log("Processing File %s ...", "a.raw");
    // Pumping here puts the first part in the window already, so the continuations must extend a
    // shown line and not merely a queued one.
    rig.pump.PumpNow();
    rig.log.LogContinue(" Clutter filter ...");
    rig.log.LogContinue(" Processing Complete!");
    rig.pump.PumpNow();
    ASSERT_EQ(rig.window.GetCount(), 1);
    // Each continuation brings one leading blank and the join adds another, hence two blanks
    // between the parts.
    EXPECT_EQ(rig.window.GetText(0).toStdString(), "Processing File a.raw ...  Clutter filter ...  Processing Complete!");
}

TEST(StatusThreadTest, LineFeedsBecomeBlanksFollowedByAnEmptyLine)
{
    Rig rig;
    rig.log.Log("a\nb");
    rig.pump.PumpNow();
    ASSERT_EQ(rig.window.GetCount(), 2);
    EXPECT_EQ(rig.window.GetText(0).toStdString(), "a b");
    EXPECT_EQ(rig.window.GetText(1).toStdString(), "");
}

TEST(StatusThreadTest, LongTextsAreCutTo255Characters)
{
    Rig rig;
    // The temporary string is gone after this statement, so the text must be formatted during the
    // call and not at the pump.
    rig.log.Log("%s", std::string(300, 'x').c_str());
    rig.log.LogLevel(4, "%s", std::string(300, 'y').c_str());
    rig.log.Log("%s", std::string(5000, 'z').c_str());
    rig.pump.PumpNow();
    ASSERT_EQ(rig.window.GetCount(), 3);
    EXPECT_EQ(rig.window.GetText(0).toStdString(), std::string(255, 'x'));
    // The prefix counts towards the limit: its 10 characters and 245 of the 300 y make 255.
    EXPECT_EQ(rig.window.GetText(1).toStdString(), "Tarnwick: " + std::string(245, 'y'));
    EXPECT_EQ(rig.window.GetText(2).size(), 255);
}

TEST(StatusThreadTest, FullRingDropsTheNewestAndRecoversAfterThePump)
{
    Rig rig;
    // With no pump in between, m0 to m999 fill the 1000 places and m1000 is the one dropped.
    for (int i = 0; i < 1001; ++i)
        rig.log.Log("m%d", i);
    EXPECT_EQ(rig.log.Pending(), 1000u);
    EXPECT_EQ(rig.pump.PumpNow(), 1000);
    EXPECT_EQ(rig.window.GetText(999).toStdString(), "m999");
    rig.log.Log("after");
    EXPECT_EQ(rig.pump.PumpNow(), 1);
    EXPECT_EQ(rig.window.GetText(rig.window.GetCount() - 1).toStdString(), "after");
}

TEST(StatusThreadTest, WindowKeepsItsNewest4096Lines)
{
    Rig rig;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 1000; ++i)
            rig.log.Log("r%d-%d", round, i);
        // A round is exactly as many messages as the ring holds, so without a pump per round the
        // later rounds would be dropped before reaching the window.
        rig.pump.PumpNow();
    }
    EXPECT_EQ(rig.window.GetCount(), 4096);
    EXPECT_EQ(rig.window.GetText(4095).toStdString(), "r4-999");
    // Of 5000 lines the oldest 5000 - 4096 = 904 are gone, r0-0 to r0-903, which leaves r0-904 on
    // top.
    EXPECT_EQ(rig.window.GetText(0).toStdString(), "r0-904");
}

TEST(StatusThreadTest, WritersOnManyThreadsLoseNothingThatFits)
{
    Rig rig;
    std::vector<std::thread> writers;
    // t is captured by value because the loop goes on changing it while the writers run.
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&rig, t] {
            for (int i = 0; i < 200; ++i)
                rig.log.LogLevel(static_cast<uint32_t>(t % 3), "t%d m%d", t, i);
        });
    // Joining first makes the count final: 4 x 200 = 800 messages, below the ring's 1000, so none
    // may be missing.
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(rig.pump.PumpNow(), 800);
}

TEST(StatusThreadTest, SharedCodeMessagesArriveThroughTheSink)
{
    Rig rig;
    MessageSink& sink = rig.log;
    sink.LogMessageLevel(kLevelError, "Engine %d failed", 3);
    // The text is a format even without arguments, so a percent sign has to be doubled.
    sink.LogMessage("100%% done");
    rig.pump.PumpNow();
    ASSERT_EQ(rig.window.GetCount(), 2);
    EXPECT_EQ(rig.window.GetText(0).toStdString(), "Engine 3 failed");
    EXPECT_EQ(rig.window.GetLineColor(0), 0x0000FFu);
    EXPECT_EQ(rig.window.GetText(1).toStdString(), "100% done");
}

// Texts are UTF-8 (paths with any letters); one cut to the slot's 255 bytes ends at a whole
// character instead of leaving half of one.
TEST(StatusThreadTest, TextsAreUtf8AndCutAtWholeCharacters)
{
    Rig rig;
    const std::string path = "/data/Bjørnøya/Überfahrt_Δ1.raw";
    rig.log.Log("Processing File %s ...", path.c_str());
    rig.log.LogLevel(3, "%s", path.c_str());
    // 254 ASCII bytes and a two-byte character: the character does not fit.
    const std::string cut = std::string(254, 'a') + "ø";
    rig.log.Log("%s", cut.c_str());
    MessageSink& sink = rig.log;
    sink.LogMessageLevel(kLevelWarning, "%s", (std::string(253, 'b') + "€").c_str());  // three bytes
    rig.pump.PumpNow();
    ASSERT_EQ(rig.window.GetCount(), 4);
    EXPECT_EQ(rig.window.GetText(0), QString::fromUtf8("Processing File " + path + " ..."));
    EXPECT_EQ(rig.window.GetText(1), QString::fromUtf8("Tarnwick: " + path));
    EXPECT_EQ(rig.window.GetText(2), QString::fromStdString(std::string(254, 'a')));
    EXPECT_EQ(rig.window.GetText(3), QString::fromStdString(std::string(253, 'b')));
    // Half a character would decode to the replacement character, so its absence shows that the
    // cuts fell between characters.
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(rig.window.GetText(i).contains(QChar::ReplacementCharacter)) << i;
}

// While a recording is processed, each warning or error of the pipeline is said once for it;
// the next recording, and a new job, may say it again. The job thread's own lines are not held.
TEST(StatusThreadTest, PipelineMessagesAreSaidOncePerRecording)
{
    Rig rig;
    MessageSink& sink = rig.log;
    rig.log.ForRecording("/in/a.raw");
    for (int engine = 0; engine < 8; ++engine)
        sink.LogMessageLevel(kLevelError, "ERROR: Max samples too large for Processing!");
    sink.LogMessageLevel(kLevelWarning, "Warning: disk full");
    sink.LogMessageLevel(kLevelWarning, "Warning: disk full");
    // Messages without a level are not held back, even when they repeat through the sink.
    sink.LogMessage("plain");
    sink.LogMessage("plain");
    rig.log.LogLevel(kLevelWarning, "Warning: a.raw was not processed");
    rig.log.LogLevel(kLevelWarning, "Warning: a.raw was not processed");
    rig.log.ForRecording("/in/b.raw");
    sink.LogMessageLevel(kLevelError, "ERROR: Max samples too large for Processing!");
    // Going back to a.raw does not start it afresh: its error was said before, so the next line
    // adds nothing until ForgetRecordings clears the memory.
    rig.log.ForRecording("/in/a.raw");
    sink.LogMessageLevel(kLevelError, "ERROR: Max samples too large for Processing!");
    rig.log.ForgetRecordings();
    rig.log.ForRecording("/in/a.raw");
    sink.LogMessageLevel(kLevelError, "ERROR: Max samples too large for Processing!");
    rig.pump.PumpNow();
    std::vector<std::string> lines;
    for (int i = 0; i < rig.window.GetCount(); ++i)
        lines.push_back(rig.window.GetText(i).toStdString());
    EXPECT_EQ(lines, (std::vector<std::string>{"ERROR: Max samples too large for Processing!", "Warning: disk full",
                                               "plain", "plain", "Warning: a.raw was not processed",
                                               "Warning: a.raw was not processed",
                                               "ERROR: Max samples too large for Processing!",
                                               "ERROR: Max samples too large for Processing!"}));
}

// With a box handler, a folder that cannot be created is a box, once per recording, and no line.
TEST(StatusThreadTest, AFolderThatCannotBeCreatedGoesToTheBox)
{
    Rig rig;
    std::vector<std::string> boxes;
    rig.log.SetBoxHandler([&](const std::string& text) { boxes.push_back(text); });
    MessageSink& sink = rig.log;
    rig.log.ForRecording("/in/a.raw");
    for (int i = 0; i < 9; ++i)
        sink.LogMessageLevel(kLevelError, "Error Creating Folder: %s", "/out/");
    rig.pump.PumpNow();
    EXPECT_EQ(boxes, std::vector<std::string>{"Error Creating Folder: /out/"});
    EXPECT_EQ(rig.window.GetCount(), 0);
    rig.log.SetBoxHandler(nullptr);
    // Another folder makes another text, so this is no repeat of the message already said for
    // a.raw.
    sink.LogMessageLevel(kLevelError, "Error Creating Folder: %s", "/other/");
    rig.pump.PumpNow();
    EXPECT_EQ(rig.window.GetCount(), 1) << "without a handler: a line";
}

// Lines are kept whole: the window scrolls sideways as far as its widest line reaches.
TEST(StatusThreadTest, LongLinesAreWholeAndTheWindowScrollsToThem)
{
    Rig rig;
    rig.window.resize(400, 160);
    rig.window.show();
    // 9 + 200 + 4 = 213 characters: too wide for the 400 pixel window, yet under the 255 limit, as
    // is the 243 character line below.
    const std::string longLine = "Warning: " + std::string(200, 'x') + " end";
    rig.log.LogLevel(1, "%s", longLine.c_str());
    rig.log.Log("short");
    rig.pump.PumpNow();
    const int width = rig.window.fontMetrics().horizontalAdvance(QString::fromStdString(longLine));
    EXPECT_EQ(rig.window.GetText(0).toStdString(), longLine);
    EXPECT_GE(rig.window.HorizontalExtent(), width);
    EXPECT_EQ(rig.pump.Extent(), rig.window.HorizontalExtent());
    // The view may put off its layout, so events are run before the scroll bar's range is read.
    guitest::SpinFor(50);
    // The largest scroll offset plus the visible width is the rightmost point that can be reached.
    EXPECT_GE(rig.window.horizontalScrollBar()->maximum() + rig.window.viewport()->width(), width)
        << "the end of the line can be scrolled to";
    // The timer's rounds fit the window as well.
    const std::string longer = longLine + std::string(30, 'y');
    rig.log.Log("%s", longer.c_str());
    rig.pump.Start();
    ASSERT_TRUE(guitest::WaitUntil([&] {
        return rig.window.HorizontalExtent() >= rig.window.fontMetrics().horizontalAdvance(QString::fromStdString(longer));
    }, 30000));
    rig.pump.Stop();
}

TEST(StatusThreadTest, TimerPumpsOnTheWindowThreadAndTheWindowShowsTheLines)
{
    Rig rig;
    rig.window.resize(520, 160);
    rig.window.show();
    rig.pump.Start();
    // The worker only logs; the window is touched on the test's own thread, where the timer fires
    // while WaitUntil waits.
    std::thread worker([&rig] {
        rig.log.Log("Processing File %s ...", "/data/job/scan_0001.raw");
        rig.log.LogContinue(" Processing Complete!");
        rig.log.LogLevel(1, "Warning: target folder almost full");
        rig.log.LogLevel(2, "ERROR opening playback file: /data/job/broken.raw");
    });
    worker.join();
    // Four messages give three lines, since the continuation joins the first.
    ASSERT_TRUE(guitest::WaitUntil([&] { return rig.window.GetCount() == 3; }, 30000));
    rig.pump.Stop();
    const QImage shot = rig.window.grab().toImage();
    EXPECT_TRUE(shot.save(guitest::ScreenshotPath("quillomat_status_window.png")));
    EXPECT_EQ(rig.window.visualItemRect(rig.window.item(0)).height(), CColorListBox::kPlainItemHeight);
}

} // namespace
