// Ysolde's windows on a real X server's screen (xvfb-run): the main window filling the screen's
// work area with every value of its three status lines in view (the lines break into rows at
// their gaps where the window is too narrow for them, with the widest values a head can send),
// and the panel's dialogs whole on the screen. Screenshots at the screen's size. The test runs
// again on a 1,024 x 768 screen.
#include "tests/guikit/GuiTestSupport.h"
#include "tests/guikit/WholeOnScreen.h"
#include "tests/support/NXFakeHead.h"
#include "tests/twohead_gui/window/YsoldeLogFixture.h"
#include "twohead_gui/window/ConfirmDialogs.h"
#include "twohead_gui/window/ControlDlg.h"
#include "twohead_gui/window/LaserStateLamp.h"
#include "twohead_gui/window/SettingsDialogs.h"
#include "twohead_gui/window/StatusDlg.h"
#include "twohead_gui/window/StatusLineLabel.h"
#include "twohead_gui/window/StatusText.h"
#include "twohead_gui/window/WindowLayout.h"
#include "twohead_gui/window/YsoldeDlg.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

using ysolde::CYsoldeDlg;
using ysolde::StatusLineLabel;

namespace {

constexpr int kLinkWaitMs = 60000;

class YsoldeScreen : public YsoldeRoot {};

QRect In(const QWidget* w, const QWidget* window) { return QRect(w->mapTo(window, QPoint(0, 0)), w->size()); }

}  // namespace

TEST_F(YsoldeScreen, EveryStatusValueIsInViewAndEveryWindowFitsThisScreen)
{
    if (!qApp)
        GTEST_SKIP() << "no X display: run under xvfb-run -a";
    const QSize screen = guitest::ScreenSize();
    const std::string size = std::to_string(screen.width()) + "x" + std::to_string(screen.height());
    for (int alignment : {ysolde::layout::kSideBySide, ysolde::layout::kStacked}) {
        SCOPED_TRACE(alignment == ysolde::layout::kSideBySide ? "side by side" : "stacked");
        CYsoldeDlg::Options options;
        options.autoConnect = false;
        options.autoArchive = false;
        options.alignment = alignment;
        CYsoldeDlg dlg(options);
        dlg.show();
        dlg.FillWorkArea();
        ASSERT_TRUE(guitest::WaitUntil([&] { return dlg.isVisible(); }));
        guitest::SpinFor(200);
        guitest::ExpectFitsTheScreen(dlg, true);  // the work area whole, as a maximised window
        // The widest lines a head's values give, as the window shows them.
        const auto widest = ysolde::WidestStatusLines();
        const char* ids[3] = {"1116", "1117", "1118"};
        const QRect client = dlg.rect();
        const QRect panel = In(&dlg.Panel(), &dlg);
        const QRect messages = In(&dlg.Messages(), &dlg);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(ids[i]);
            auto* line = dlg.findChild<StatusLineLabel*>(ids[i]);
            ASSERT_NE(line, nullptr);
            for (const QString& text : {line->text(), QString::fromStdString(widest[static_cast<size_t>(i)])}) {
                line->setText(text);
                const QStringList rows = line->Rows();
                const QRect r = In(line, &dlg);
                EXPECT_TRUE(client.contains(r)) << r.x() << ", " << r.y() << ", " << r.width() << " x " << r.height();
                EXPECT_FALSE(r.intersects(panel));
                EXPECT_FALSE(r.intersects(messages));
                for (int g = 0; g < 2; ++g)
                    EXPECT_FALSE(r.intersects(In(dlg.findChild<QWidget*>(g ? "1250" : "1249"), &dlg)));
                // Every value whole, every row inside the line, every row in the line's height.
                EXPECT_EQ(rows.join(QStringLiteral("     ")), text);
                for (int r = 0; r < rows.size(); ++r)
                    EXPECT_LE(line->RowIndent(r) + line->fontMetrics().horizontalAdvance(rows[r]),
                              line->contentsRect().width())
                        << rows[r].toStdString();
                EXPECT_LE(rows.size() * ysolde::layout::kStatusRowPitch, line->height() + 1)
                    << rows.size() << " rows";
                EXPECT_LE(line->fontMetrics().height(), ysolde::layout::kStatusRowPitch);
            }
            // The gain and laser state of each head end its line: in view.
            EXPECT_TRUE(line->Rows().back().contains(i == 0 ? "Packet" : "laser state")) << line->Rows().back().toStdString();
        }
        guitest::SpinFor(100);
        dlg.grab().save(guitest::ScreenshotPath(
            ("ysolde_screen_" + std::string(alignment ? "side_by_side_" : "stacked_") + size + ".png").c_str()));
    }
    // The panel's dialogs and the confirmations, whole on the screen.
    CYsoldeDlg::Options options;
    options.autoConnect = false;
    options.autoArchive = false;
    CYsoldeDlg dlg(options);
    dlg.show();
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg.isVisible(); }));
    std::vector<std::pair<std::unique_ptr<QDialog>, std::string>> dialogs;
    dialogs.emplace_back(std::make_unique<ysolde::ArchiveDlg>(dlg.Panel()), "ysolde_screen_archive");
    dialogs.emplace_back(std::make_unique<ysolde::EcIpAddressDlg>(dlg.Panel()), "ysolde_screen_ip_address");
    dialogs.emplace_back(std::make_unique<ysolde::GraphSelectionDlg>(dlg.Panel()), "ysolde_screen_graph_selection");
    dialogs.emplace_back(std::make_unique<ysolde::GUI_CFG>(dlg.Panel()), "ysolde_screen_gui_cfg");
    dialogs.emplace_back(std::make_unique<ysolde::SensorParametersDlg>(dlg.Panel()), "ysolde_screen_sensor_parameters");
    dialogs.emplace_back(std::make_unique<ysolde::SensorFault>(&dlg), "ysolde_screen_sensor_fault");
    dialogs.emplace_back(std::make_unique<ysolde::SystemStartDlg>(&dlg), "ysolde_screen_system_start");
    for (auto& [dialog, shot] : dialogs) {
        SCOPED_TRACE(shot);
        dialog->show();
        ASSERT_TRUE(guitest::WaitUntil([&] { return dialog->isVisible(); }));
        guitest::SpinFor(100);
        guitest::ExpectWholeOnTheScreen(*dialog, shot);
        dialog->hide();
    }
}

// Every size the window buttons and the window system give the window (the compact window of
// 510 x 440, the smallest a resize keeps, the first placement, the whole work area), with the
// graphs stacked and side by side, range and profile graphs: with the widest values a head can
// send, each status line shows its head's gain and laser state, and the first line head 1's gain
// and both heads' packet counts, inside the window and clear of the panel, the message window and the graphs.
TEST_F(YsoldeScreen, EveryHeadsGainLaserStateAndPacketStayInViewInEverySize)
{
    if (!qApp)
        GTEST_SKIP() << "no X display: run under xvfb-run -a";
    const auto widest = ysolde::WidestStatusLines();
    const char* ids[3] = {"1116", "1117", "1118"};
    const QStringList mustShow[3] = {{"Gain 255", "Packet 4294967295  #2 4294967295"},
                                     {"Head #1 -->", "gain 255", "laser state 255"},
                                     {"Head #2 -->", "gain 255", "laser state 255"}};
    enum class Size { Compact, Smallest, FirstPlacement, Fill };
    const struct {
        const char* name;
        Size size;
    } sizes[] = {{"compact", Size::Compact},
                 {"smallest", Size::Smallest},
                 {"first_placement", Size::FirstPlacement},
                 {"fill", Size::Fill}};
    for (int alignment : {ysolde::layout::kStacked, ysolde::layout::kSideBySide}) {
        for (int graphType : {ysolde::layout::kRange, ysolde::layout::kProfile}) {
            for (const auto& size : sizes) {
                const std::string name = std::string(alignment == ysolde::layout::kStacked ? "stacked_" : "side_by_side_") +
                                         (graphType == ysolde::layout::kProfile ? "profile_" : "range_") + size.name;
                SCOPED_TRACE(name);
                CYsoldeDlg::Options options;
                options.autoConnect = false;
                options.autoArchive = false;
                options.alignment = alignment;
                options.graphType = graphType;
                CYsoldeDlg dlg(options);
                dlg.show();
                ASSERT_TRUE(guitest::WaitUntil([&] { return dlg.isVisible(); }));
                QSize expected;
                switch (size.size) {
                    case Size::Compact:
                        dlg.CompactWindow();
                        expected = QSize(ysolde::layout::kShrinkMinWidth, ysolde::layout::kShrinkMinHeight);
                        break;
                    case Size::Smallest:
                        // A resize below the smallest size is put back to it.
                        dlg.resize(300, 200);
                        expected = QSize(ysolde::layout::kTooNarrowWidth, ysolde::layout::kTooLowHeight);
                        break;
                    case Size::FirstPlacement:
                        dlg.PlaceWindow();
                        expected = QSize(dlg.WindowRect().width, dlg.WindowRect().height);
                        break;
                    case Size::Fill:
                        dlg.FillWorkArea();
                        expected = dlg.screen()->availableGeometry().size();
                        break;
                }
                ASSERT_TRUE(guitest::WaitUntil([&] { return dlg.frameGeometry().size() == expected; }))
                    << dlg.frameGeometry().width() << " x " << dlg.frameGeometry().height();
                guitest::SpinFor(100);
                const QRect client = dlg.rect();
                const QRect panel = In(&dlg.Panel(), &dlg);
                const QRect messages = In(&dlg.Messages(), &dlg);
                for (int i = 0; i < 3; ++i) {
                    SCOPED_TRACE(ids[i]);
                    auto* line = dlg.findChild<StatusLineLabel*>(ids[i]);
                    ASSERT_NE(line, nullptr);
                    line->setText(QString::fromStdString(widest[static_cast<size_t>(i)]));
                    const QStringList rows = line->Rows();
                    // What the line's height shows of them.
                    const QString shown =
                        rows.first(std::min<qsizetype>(rows.size(), line->RowsThatFit())).join(QStringLiteral("     "));
                    for (const QString& value : mustShow[i])
                        EXPECT_TRUE(shown.contains(value)) << value.toStdString() << " not in " << shown.toStdString();
                    // Each row drawn whole in the line's width, every row in its height.
                    EXPECT_LE(rows.size(), line->RowsThatFit());
                    EXPECT_LE(rows.size() * ysolde::layout::kStatusRowPitch, line->height() + 1);
                    for (int r = 0; r < rows.size(); ++r)
                        EXPECT_LE(line->RowIndent(r) + line->fontMetrics().horizontalAdvance(rows[r]),
                                  line->contentsRect().width())
                            << rows[r].toStdString();
                    const QRect r = In(line, &dlg);
                    EXPECT_TRUE(line->isVisible());
                    EXPECT_TRUE(client.contains(r)) << r.x() << ", " << r.y() << ", " << r.width() << " x " << r.height();
                    EXPECT_FALSE(r.intersects(panel));
                    EXPECT_FALSE(r.intersects(messages));
                    for (int g = 0; g < 2; ++g)
                        EXPECT_FALSE(r.intersects(In(dlg.findChild<QWidget*>(g ? "1250" : "1249"), &dlg)));
                }
                if (size.size == Size::Compact || size.size == Size::Smallest) {
                    guitest::SpinFor(100);
                    dlg.grab().save(guitest::ScreenshotPath(("ysolde_widest_" + name + ".png").c_str()));
                }
            }
        }
    }
}

namespace {

// Counts the times a window is shown.
class ShowCounter : public QObject {
public:
    explicit ShowCounter(QWidget& window) { window.installEventFilter(this); }
    int shows = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        shows += event->type() == QEvent::Show;
        return false;
    }
};

}  // namespace

// A fault that stands while the operator works in a dialog, on a real X server (a window system
// that activates whatever is shown would hide the fault): the fault window opens once, and the
// dialog keeps the keys; OK closes it for as long as the same faults stand; a further fault opens
// it again, once; a fault that cleared and came back is a new one.
TEST_F(YsoldeScreen, TheFaultWindowOpensOncePerNewFaultAndLeavesTheOperatorsDialogTheKeys)
{
    if (!qApp)
        GTEST_SKIP() << "no X display: run under xvfb-run -a";
    if (!guitest::OnAScreenOfItsOwn()) {
        // Which window has the keys is its X server's whole: on a shared one, another test's
        // window shown meanwhile takes them. On an X server of its own, of this screen's size.
        guitest::ExpectPassedOnScreen(guitest::ScreenSize(),
                                      "YsoldeScreen.TheFaultWindowOpensOncePerNewFaultAndLeavesTheOperatorsDialogTheKeys");
        return;
    }
    std::array<std::unique_ptr<NXFakeHead>, 2> heads_;
    CYsoldeDlg::Options options;
    options.autoArchive = false;
    for (int h = 0; h < 2; ++h) {
        heads_[h] = std::make_unique<NXFakeHead>();
        ASSERT_TRUE(heads_[h]->HasPorts());
        ASSERT_TRUE(heads_[h]->Start());
        options.ports[h] = {heads_[h]->DataPort(), heads_[h]->ControlPort(), heads_[h]->TextPort()};
    }
    auto dlg_ = std::make_unique<CYsoldeDlg>(options);
    dlg_->show();
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg_->SystemOk(); }, kLinkWaitMs));
    ysolde::GUI_CFG dialog(dlg_->Panel());
    dialog.show();
    dialog.activateWindow();
    ASSERT_TRUE(guitest::WaitUntil([&] { return QApplication::activeWindow() == &dialog; }));
    ysolde::SensorFault& fault = dlg_->FaultDialog();
    ShowCounter counter(fault);
    // Ticks of the window once its copy of head 1's status carries `word`: the one of its own
    // timer that took it, and `more` besides.
    const auto ticksWith = [&](uint16_t word, int more) {
        heads_[0]->SetFaultWord(word);
        if (!guitest::WaitUntil([&] { return ysolde::FaultWord(dlg_->GetStatusBlocks()[0]) == word; }, kLinkWaitMs))
            return false;
        for (int i = 0; i < more; ++i) {
            dlg_->OnTimer();
            guitest::SpinFor(50);
        }
        return true;
    };
    const auto pressOk = [&] { fault.findChild<QPushButton*>("IDOK")->click(); };
    const struct {
        const char* step;
        uint16_t word;
        bool okFirst;  // the operator presses OK before the step
        int shows;     // the times the window was shown by the end of the step
        bool visible;
    } steps[] = {
        {"a fault", 0x0021, false, 1, true},
        {"the same fault after OK", 0x0021, true, 1, false},
        {"a further fault", 0x0023, false, 2, true},
        {"the faults cleared after OK", 0x0000, true, 2, false},
        {"the fault back", 0x0001, false, 3, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        if (s.okFirst)
            pressOk();
        ASSERT_TRUE(ticksWith(s.word, 5));
        EXPECT_EQ(counter.shows, s.shows);
        EXPECT_EQ(fault.isVisible(), s.visible);
        EXPECT_EQ(QApplication::activeWindow(), &dialog) << "the fault window took the keys";
        if (s.word == 0x0023) {
            EXPECT_EQ(fault.Line(1).toStdString(), "Head 1:   OCB TEMP  OCB HUMID     DIG TEMP");
            guitest::SpinFor(100);
            // The screen as the operator sees it: the fault window over the dialog in use.
            QGuiApplication::primaryScreen()->grabWindow(0).save(
                guitest::ScreenshotPath("ysolde_fault_window_over_a_dialog.png"));
        }
    }
}

// Laser State against two heads that report their laser off after the start, then low codes,
// then the highest code, then head 2 off again, then a stop: the label reads back what they
// report, both images of each pair are drawn in turn, and head 2's packet count stands in the
// first status line beside head 1's.
TEST_F(YsoldeScreen, LaserStateShowsWhatTheHeadsReport)
{
    if (!qApp)
        GTEST_SKIP() << "no X display: run under xvfb-run -a";
    using Report = NXFakeHead::LaserReport;
    using I = ysolde::LaserStateRule::Image;
    constexpr std::array kImages = {I::Stopped, I::LowPower1, I::LowPower2, I::HighPower1, I::HighPower2};
    std::array<std::unique_ptr<NXFakeHead>, 2> heads;
    CYsoldeDlg::Options options;
    options.autoArchive = false;
    for (int h = 0; h < 2; ++h) {
        heads[h] = std::make_unique<NXFakeHead>();
        ASSERT_TRUE(heads[h]->HasPorts());
        heads[h]->SetLaserReport(0, Report::Off);
        ASSERT_TRUE(heads[h]->Start());
        options.ports[h] = {heads[h]->DataPort(), heads[h]->ControlPort(), heads[h]->TextPort()};
    }
    CYsoldeDlg dlg(options);
    dlg.show();
    dlg.FillWorkArea();
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg.SystemOk(); }, kLinkWaitMs));
    ysolde::ControlDlg& panel = dlg.Panel();
    ysolde::SensorParameters p = panel.GetSensorParameters();
    p.laserPowerA = 1;
    p.laserPowerB = 3;
    panel.SetSensorParameters(p);
    auto* lamp = panel.findChild<QLabel*>("laserState");
    ASSERT_NE(lamp, nullptr);
    // The image as drawn: the colour of the lamp's face in its picture.
    const auto drawn = [&] {
        const QImage picture = lamp->grab().toImage();
        return picture.pixelColor(2, picture.height() / 2);
    };
    // Waits until the label reads `text` and has been drawn with each image of `images` (the
    // image it names, in the colour of that image); says what it showed last when it was not.
    const auto shows = [&](const QString& text, std::vector<I> images) -> testing::AssertionResult {
        std::string last;
        const bool shown = guitest::WaitUntil(
            [&] {
                const QString name = lamp->property("image").toString();
                const auto named = std::find_if(kImages.begin(), kImages.end(), [&](I i) {
                    return name == ysolde::LaserStateRule::ImageName(i);
                });
                const bool drawnAsNamed =
                    named != kImages.end() && drawn() == ysolde::LaserStateLamp::FaceColour(*named);
                last = "\"" + lamp->text().toStdString() + "\", image \"" + name.toStdString() + "\"" +
                       (drawnAsNamed ? "" : ", not drawn as named");
                if (lamp->text() != text || !drawnAsNamed)
                    return false;
                std::erase(images, *named);
                return images.empty();
            },
            kLinkWaitMs);
        if (shown)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "last shown: " << last;
    };
    // Every line of the label whole inside it, and the label inside the window.
    const auto whole = [&] {
        const QFontMetrics metrics(lamp->font());
        const QStringList lines = lamp->text().split('\n');
        EXPECT_TRUE(lamp->isVisible());
        EXPECT_GE(lamp->contentsRect().height(), lines.size() * metrics.lineSpacing()) << lamp->text().toStdString();
        for (const QString& line : lines)
            EXPECT_LE(metrics.horizontalAdvance(line), lamp->contentsRect().width()) << line.toStdString();
        EXPECT_TRUE(dlg.rect().contains(In(lamp, &dlg)));
    };
    const auto shot = [&](const char* name) {
        whole();
        guitest::SpinFor(100);
        dlg.grab().save(guitest::ScreenshotPath(name));
        panel.grab().save(guitest::ScreenshotPath((std::string("panel_") + name).c_str()));
    };

    panel.StartStop();
    ASSERT_TRUE(panel.LasersOn());
    for (auto& head : heads)
        ASSERT_TRUE(guitest::WaitUntil([&] { return !head->Configs().empty() && head->Configs().back().start == 1; },
                                       kLinkWaitMs));
    EXPECT_TRUE(shows("Laser On (low power)\nHeads 1, 2: laser off", {I::LowPower1, I::LowPower2}));
    shot("ysolde_laser_state_heads_off.png");

    for (auto& head : heads)
        head->SetLaserReport(3, Report::On);
    EXPECT_TRUE(shows("Laser On (low power)", {I::LowPower1, I::LowPower2}));
    shot("ysolde_laser_state_low.png");

    // The highest code: high power once the start's hold has run out (it has, by now).
    for (auto& head : heads)
        head->SetLaserReport(12, Report::On);
    EXPECT_TRUE(shows("Laser On (high power)", {I::HighPower1, I::HighPower2}));
    shot("ysolde_laser_state_high.png");

    heads[1]->SetLaserReport(12, Report::Off);
    EXPECT_TRUE(shows("Laser On (high power)\nHead 2: laser off", {I::HighPower1, I::HighPower2}));
    shot("ysolde_laser_state_head2_off.png");
    // The smallest window the size buttons give keeps it whole too.
    dlg.CompactWindow();
    ASSERT_TRUE(guitest::WaitUntil([&] {
        return dlg.frameGeometry().size() == QSize(ysolde::layout::kShrinkMinWidth, ysolde::layout::kShrinkMinHeight);
    }));
    EXPECT_TRUE(shows("Laser On (high power)\nHead 2: laser off", {I::HighPower1, I::HighPower2}));
    shot("ysolde_laser_state_head2_off_compact.png");
    // The status lines say the same of each head.
    EXPECT_TRUE(dlg.StatusLine(1).endsWith("laser state 1")) << dlg.StatusLine(1).toStdString();
    EXPECT_TRUE(dlg.StatusLine(2).endsWith("laser state 0")) << dlg.StatusLine(2).toStdString();

    // Head 2's packet count beside head 1's, as the heads count them.
    const QRegularExpression counts(QStringLiteral("     Packet (\\d+)  #2 (\\d+)$"));
    EXPECT_TRUE(guitest::WaitUntil(
        [&] {
            const QRegularExpressionMatch m = counts.match(dlg.StatusLine(0));
            return m.hasMatch() && m.captured(1).toUInt() > 0 && m.captured(1).toUInt() <= heads[0]->StatusRequests() &&
                   m.captured(2).toUInt() > 0 && m.captured(2).toUInt() <= heads[1]->StatusRequests();
        },
        kLinkWaitMs))
        << dlg.StatusLine(0).toStdString();

    panel.StartStop();
    EXPECT_FALSE(panel.LasersOn());
    EXPECT_TRUE(shows("Laser Off", {I::Stopped}));
    guitest::SpinFor(1200);  // ticks and reports after the stop change nothing
    EXPECT_TRUE(shows("Laser Off", {I::Stopped}));
    shot("ysolde_laser_state_stopped.png");
}

TEST(YsoldeScreenSmall, EveryStatusValueIsInViewAndEveryWindowFitsA1024By768Screen)
{
    if (!qApp)
        GTEST_SKIP() << "no X display: run under xvfb-run -a";
    guitest::ExpectPassedOnScreen(QSize(1024, 768), "YsoldeScreen.EveryStatusValueIsInViewAndEveryWindowFitsThisScreen");
}

TEST(YsoldeScreenSmall, EveryHeadsGainLaserStateAndPacketStayInViewInEverySizeOfA1024By768Screen)
{
    if (!qApp)
        GTEST_SKIP() << "no X display: run under xvfb-run -a";
    guitest::ExpectPassedOnScreen(QSize(1024, 768), "YsoldeScreen.EveryHeadsGainLaserStateAndPacketStayInViewInEverySize");
}
