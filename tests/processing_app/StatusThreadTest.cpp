#include "processing_app/StatusThread.h"
#include "processing_app/window/StatusThreadPump.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <string>
#include <thread>
#include <vector>

#include "guikit/AppMessage.h"
#include "guikit/CColorListBox.h"
#include "tests/guikit/GuiTestSupport.h"

namespace {

class MainWindowProbe : public QObject {
public:
    int shown = 0;

protected:
    void customEvent(QEvent* event) override
    {
        if (event->type() == guikit::AppMessageEvent::EventType() &&
            static_cast<guikit::AppMessageEvent*>(event)->Message() == StatusThreadPump::kMessageShown)
            ++shown;
    }
};

struct Rig {
    StatusThread log;
    CColorListBox window{nullptr, CColorListBox::LineStyle::Plain};
    MainWindowProbe main;
    StatusThreadPump pump{log, &window, &main};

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
    EXPECT_EQ(rig.pump.PumpNow(), 4);
    using Lines = std::vector<std::pair<std::string, uint32_t>>;
    EXPECT_EQ(rig.Lines(), (Lines{{"Tarnwick: engine 2 started", 0x000000},
                                  {"low disk", 0x00EBEB},
                                  {"bad file", 0x0000FF},
                                  {"plain", 0x000000}}));
    EXPECT_EQ(rig.main.shown, 4) << "the main window hears of every message shown";
}

TEST(StatusThreadTest, ContinuingMessagesExtendTheLastLine)
{
    Rig rig;
    rig.log.Log("Processing File %s ...", "a.raw");
    rig.pump.PumpNow();
    rig.log.LogContinue(" Clutter filter ...");
    rig.log.LogContinue(" Processing Complete!");
    rig.pump.PumpNow();
    ASSERT_EQ(rig.window.GetCount(), 1);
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
    rig.log.Log("%s", std::string(300, 'x').c_str());
    rig.log.LogLevel(4, "%s", std::string(300, 'y').c_str());
    rig.log.Log("%s", std::string(5000, 'z').c_str());
    rig.pump.PumpNow();
    ASSERT_EQ(rig.window.GetCount(), 3);
    EXPECT_EQ(rig.window.GetText(0).toStdString(), std::string(255, 'x'));
    EXPECT_EQ(rig.window.GetText(1).toStdString(), "Tarnwick: " + std::string(245, 'y'));
    EXPECT_EQ(rig.window.GetText(2).size(), 255);
}

TEST(StatusThreadTest, FullRingDropsTheNewestAndRecoversAfterThePump)
{
    Rig rig;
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
        rig.pump.PumpNow();
    }
    EXPECT_EQ(rig.window.GetCount(), 4096);
    EXPECT_EQ(rig.window.GetText(4095).toStdString(), "r4-999");
    EXPECT_EQ(rig.window.GetText(0).toStdString(), "r0-904");
}

TEST(StatusThreadTest, WritersOnManyThreadsLoseNothingThatFits)
{
    Rig rig;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&rig, t] {
            for (int i = 0; i < 200; ++i)
                rig.log.LogLevel(static_cast<uint32_t>(t % 3), "t%d m%d", t, i);
        });
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(rig.pump.PumpNow(), 800);
}

TEST(StatusThreadTest, SharedCodeMessagesArriveThroughTheSink)
{
    Rig rig;
    MessageSink& sink = rig.log;
    sink.LogMessageLevel(kLevelError, "Engine %d failed", 3);
    sink.LogMessage("100%% done");
    rig.pump.PumpNow();
    ASSERT_EQ(rig.window.GetCount(), 2);
    EXPECT_EQ(rig.window.GetText(0).toStdString(), "Engine 3 failed");
    EXPECT_EQ(rig.window.GetLineColor(0), 0x0000FFu);
    EXPECT_EQ(rig.window.GetText(1).toStdString(), "100% done");
}

TEST(StatusThreadTest, TimerPumpsOnTheWindowThreadAndTheWindowShowsTheLines)
{
    Rig rig;
    rig.window.resize(520, 160);
    rig.window.show();
    rig.pump.Start();
    std::thread worker([&rig] {
        rig.log.Log("Processing File %s ...", "/data/job/scan_0001.raw");
        rig.log.LogContinue(" Processing Complete!");
        rig.log.LogLevel(1, "Warning: target folder almost full");
        rig.log.LogLevel(2, "ERROR opening playback file: /data/job/broken.raw");
    });
    worker.join();
    ASSERT_TRUE(guitest::WaitUntil([&] { return rig.window.GetCount() == 3; }, 30000));
    rig.pump.Stop();
    const QImage shot = rig.window.grab().toImage();
    EXPECT_TRUE(shot.save(guitest::ScreenshotPath("quillomat_status_window.png")));
    EXPECT_EQ(rig.window.visualItemRect(rig.window.item(0)).height(), CColorListBox::kPlainItemHeight);
}

} // namespace
