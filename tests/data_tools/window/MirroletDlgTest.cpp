// Mirrolet's dialog as the operator uses it: the open-file dialog's seam chooses the archive,
// the rotation boxes are typed, STOP and a second selection end a conversion; messages go
// through the message box's seam.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QScrollBar>
#include <QPushButton>
#include <QTest>

#include "data_tools/window/MirroletDlg.h"
#include "tests/data_tools/MirroletTestFiles.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TerminalRun.h"

namespace fs = std::filesystem;
using namespace mirroletfiles;

namespace {

size_t Blocks(const std::string& csv)
{
    size_t n = 0;
    for (size_t at = csv.find("Pulse Count Scanline,"); at != std::string::npos; at = csv.find("Pulse Count Scanline,", at + 1))
        ++n;
    return n;
}

struct DialogFixture : ::testing::Test {
    TempDir dir;
    MirroletDlg dlg;
    QString chosen;
    int chooserOpened = 0;
    QStringList messages;

    void SetUp() override
    {
        dlg.SetChooseFile([this] {
            ++chooserOpened;
            return chosen;
        });
        dlg.SetMessageBox([this](const QString& text) { messages << text; });
        dlg.show();
    }

    bool WaitForText(const char* text, int timeoutMs = 60000)
    {
        return guitest::WaitUntil([&] { return dlg.StatusText()->text() == text; }, timeoutMs);
    }

    void Choose(const fs::path& raa)
    {
        chosen = QString::fromStdString(raa.string());
        QTest::mouseClick(dlg.SelectButton(), Qt::LeftButton);
    }
};

}  // namespace

TEST_F(DialogFixture, StartsWithItsTitleAndTexts)
{
    EXPECT_EQ(dlg.windowTitle(),
              "Korvalunith         Build CSV Files From RAA Files           version 2.06.00");
    EXPECT_EQ(dlg.SelectButton()->text(), "Select RAA File...");
    EXPECT_EQ(dlg.StopButton()->text(), "STOP");
    EXPECT_EQ(dlg.ExitButton()->text(), "Exit");
    // The status, the label and the paths stand empty until a file is chosen.
    EXPECT_EQ(dlg.StatusText()->text(), "");
    EXPECT_EQ(dlg.CsvLabel()->text(), "");
    EXPECT_EQ(dlg.InputPath()->text(), "");
    EXPECT_EQ(dlg.CsvPath()->text(), "");
    EXPECT_EQ(dlg.Progress()->value(), 0);
    for (int box = 0; box < 4; ++box)
        EXPECT_TRUE(dlg.RotationEdit(box)->text().isEmpty());
}

TEST_F(DialogFixture, AChosenArchiveIsConvertedWithTheTypedRotations)
{
    const fs::path raa = ArchiveBuilder(60, 3).Lines(8).Save(dir.Path() / "20260314_092653.raa");
    QTest::keyClicks(dlg.RotationEdit(0), "12.5");
    QTest::keyClicks(dlg.RotationEdit(1), "-3");
    QTest::keyClicks(dlg.RotationEdit(2), "1e1");
    QTest::keyClicks(dlg.RotationEdit(3), "0.75");
    Choose(raa);
    EXPECT_EQ(chooserOpened, 1);
    EXPECT_EQ(dlg.CsvLabel()->text(), "CSV File...");
    EXPECT_EQ(dlg.InputPath()->text().toStdString(), raa.string());
    EXPECT_EQ(dlg.CsvPath()->text().toStdString(), (dir.Path() / "csv" / "20260314_092653.csv").string());
    ASSERT_TRUE(WaitForText("File Convertion Complete!"));
    EXPECT_TRUE(guitest::WaitUntil([&] { return dlg.Progress()->value() == 100; }));
    EXPECT_TRUE(messages.isEmpty());
    ExpectCsv(ReadText(dir.Path() / "csv" / "20260314_092653.csv"), ExpectedCsv(raa, {12.5, -3, 10, 0.75}));
    dlg.grab().save(guitest::ScreenshotPath("mirrolet_converted.png"));

    // STOP after the end: the converter is idle, the bar falls back.
    QTest::mouseClick(dlg.StopButton(), Qt::LeftButton);
    EXPECT_EQ(dlg.Progress()->value(), 0);
}

TEST_F(DialogFixture, CancellingTheChoiceStartsNothing)
{
    Choose({});
    EXPECT_EQ(chooserOpened, 1);
    EXPECT_EQ(dlg.StatusText()->text(), "");
    EXPECT_EQ(dlg.Worker().CurrentStatus().jobs, 0u);
}

TEST_F(DialogFixture, StopAndANewSelectionEndTheRunningConversion)
{
    const fs::path big = ArchiveBuilder(200, 2).Lines(300).Save(dir.Path() / "big.raa");
    const fs::path small = ArchiveBuilder(10, 2).Lines(2).Save(dir.Path() / "small.raa");
    Choose(big);
    EXPECT_EQ(dlg.StatusText()->text(), "Converting File...");
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg.Worker().RecordsWritten() >= 1; }, 60000));
    QTest::mouseClick(dlg.StopButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitForText("File Convertion Complete!"));
    EXPECT_TRUE(dlg.Worker().CurrentStatus().stopped);
    const std::string partial = ReadText(dir.Path() / "csv" / "big.csv");
    const size_t blocks = dlg.Worker().RecordsWritten();
    EXPECT_LT(blocks, 300u);
    ExpectCsv(partial, FirstBlocks(ExpectedCsv(big), blocks));

    Choose(big);
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg.Worker().RecordsWritten() >= 1; }, 60000));
    Choose(small);
    EXPECT_EQ(dlg.InputPath()->text().toStdString(), small.string());
    ASSERT_TRUE(WaitForText("File Convertion Complete!"));
    ExpectCsv(ReadText(dir.Path() / "csv" / "small.csv"), ExpectedCsv(small));
    const std::string second = ReadText(dir.Path() / "csv" / "big.csv");
    ExpectCsv(second, FirstBlocks(ExpectedCsv(big), Blocks(second)));
    EXPECT_LT(Blocks(second), 300u);
}

TEST_F(DialogFixture, ARefusedArchiveIsShownInAMessageAndNoCsvIsMade)
{
    ArchiveBuilder archive(500, 2);
    archive.Lines(1);
    archive.Bytes()[18] = 6;
    const fs::path raa = archive.Save(dir.Path() / "six.raa");
    Choose(raa);
    ASSERT_TRUE(guitest::WaitUntil([&] { return messages.size() == 1; }));
    EXPECT_TRUE(messages[0].startsWith("ERROR - RAA HEADER REFUSED: 6 returns per LOS")) << messages[0].toStdString();
    EXPECT_EQ(dlg.StatusText()->text(), messages[0]);
    EXPECT_FALSE(fs::exists(dir.Path() / "csv" / "six.csv"));
    guitest::SpinFor(100);
    EXPECT_EQ(messages.size(), 1);  // shown once
    dlg.grab().save(guitest::ScreenshotPath("mirrolet_refused.png"));
}

// At the size it opens with, the dialog shows every text whole: a damaged archive's 25 skipped
// stretches are rows of a list that scrolls, the rotation boxes keep their room, and the status
// line is not cut.
TEST_F(DialogFixture, ADamagedArchiveShowsEveryTextWholeAtTheDefaultSize)
{
    ArchiveBuilder archive(10, 2);
    std::vector<size_t> damaged;
    for (int i = 0; i < 51; ++i) {
        if (i % 2 == 1)
            damaged.push_back(archive.Bytes().size());
        archive.Line(1 + i % 2, WireTime(2026, 3, 14, 9, 0, static_cast<uint8_t>(i % 60)));
    }
    for (size_t at : damaged)
        archive.Bytes()[at] = 0x12;  // the record's id
    ASSERT_EQ(damaged.size(), 25u);
    const fs::path raa = archive.Save(dir.Path() / "damaged.raa");
    Choose(raa);
    ASSERT_TRUE(WaitForText("File Convertion Complete! (25 damaged stretches skipped; see below)"))
        << dlg.StatusText()->text().toStdString();
    ASSERT_TRUE(guitest::WaitUntil([&] { return dlg.SkippedList()->count() == 25; }));
    guitest::SpinFor(200);  // the layout settles

    for (QLabel* label : dlg.findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty())
            continue;
        SCOPED_TRACE(label->text().toStdString());
        if (label->wordWrap()) {
            EXPECT_GE(label->height(), label->heightForWidth(label->width()));
        } else {
            EXPECT_GE(label->width(), label->sizeHint().width());
            EXPECT_GE(label->height(), label->sizeHint().height());
        }
    }
    const int angle = dlg.fontMetrics().horizontalAdvance(QStringLiteral("-123.456789"));
    for (int box = 0; box < 4; ++box) {
        SCOPED_TRACE(box);
        QLineEdit* edit = dlg.RotationEdit(box);
        EXPECT_GE(edit->height(), edit->sizeHint().height());
        EXPECT_GE(edit->width(), angle);
    }
    QListWidget* list = dlg.SkippedList();
    EXPECT_TRUE(list->isVisible());
    EXPECT_TRUE(list->verticalScrollBar()->isVisible()) << "25 rows scroll";
    EXPECT_GE(list->height(), 5 * list->sizeHintForRow(0)) << "several rows are seen at once";
    EXPECT_TRUE(list->item(0)->text().startsWith("Skipped a damaged record: no record at byte "))
        << list->item(0)->text().toStdString();
    EXPECT_GE(dlg.Progress()->height(), dlg.Progress()->minimumSizeHint().height());
    dlg.grab().save(guitest::ScreenshotPath("mirrolet_damaged.png"));

    // The next, undamaged archive: the list goes, nothing is left over.
    const fs::path whole = ArchiveBuilder(10, 2).Lines(4).Save(dir.Path() / "whole.raa");
    Choose(whole);
    ASSERT_TRUE(WaitForText("File Convertion Complete!"));
    EXPECT_FALSE(dlg.SkippedList()->isVisible());
    EXPECT_EQ(dlg.SkippedList()->count(), 0);
}

// The program itself on a terminal without a display: --help answers, a wrong argument is
// named on one line of standard error, and neither needs a window system.
TEST(MirroletProgram, AnswersHelpAndRefusesABadArgumentWithoutADisplay)
{
    TempDir dir;
    const TerminalRun help = RunWithoutDisplay(MIRROLET_PATH, "--help", dir.Path());
    EXPECT_EQ(help.signal, 0);
    EXPECT_EQ(help.exitCode, 0) << help.out << help.err;
    EXPECT_NE(help.out.find("USAGE: Mirrolet [--raa <archive.raa>]"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");

    for (const char* bad : {"--bogus", "archive.raa", "--raa", "--raa a.raa --raa b.raa"}) {
        SCOPED_TRACE(bad);
        const TerminalRun run = RunWithoutDisplay(MIRROLET_PATH, bad, dir.Path());
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
        EXPECT_EQ(NonEmptyLines(run.err), 1) << run.err;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_NE(RunWithoutDisplay(MIRROLET_PATH, "--bogus", dir.Path()).err.find("--bogus is not an option"),
              std::string::npos);
}

// The archive on the command line is looked at before the window system: one that cannot be
// read is named on one line of standard error with exit status 2, no window needed, no CSV made.
TEST(MirroletProgram, AnArchiveThatCannotBeReadIsNamedBeforeAnyWindow)
{
    TempDir dir;
    fs::create_directories(dir.Path() / "folder.raa");
    const struct {
        std::string name;
        const char* why;
    } cases[] = {{(dir.Path() / "missing.raa").string(), "cannot be opened: No such file or directory"},
                 {(dir.Path() / "folder.raa").string(), "is not a file"}};
    for (const auto& c : cases) {
        for (const char* platform : {"", "QT_QPA_PLATFORM=xcb "}) {
            SCOPED_TRACE(std::string(platform) + c.name);
            const TerminalRun run = RunWithoutDisplay(
                "/usr/bin/env", std::string(platform) + "'" MIRROLET_PATH "' --raa '" + c.name + "'", dir.Path());
            EXPECT_EQ(run.signal, 0) << run.err;
            EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(NonEmptyLines(run.err), 1) << run.err;
            EXPECT_EQ(run.err.rfind("Mirrolet: " + c.name + " " + c.why, 0), 0u) << run.err;
        }
    }
    EXPECT_FALSE(fs::exists(dir.Path() / "csv"));
}

// Where no window system can be reached, Mirrolet says so on one line instead of aborting; the
// archive it was given is left alone.
TEST(MirroletProgram, WithoutADisplaySaysSoOnOneLineInsteadOfAborting)
{
    TempDir dir;
    const fs::path raa = ArchiveBuilder(10, 2).Lines(2).Save(dir.Path() / "scan.raa");
    for (const std::string& arguments : {std::string(), " --raa '" + raa.string() + "'"}) {
        // Qt's own choice of platform, and the X11 one named.
        for (const char* platform : {"", "QT_QPA_PLATFORM=xcb "}) {
            SCOPED_TRACE(platform + arguments);
            const TerminalRun run =
                RunWithoutDisplay("/usr/bin/env", std::string(platform) + "'" MIRROLET_PATH "'" + arguments, dir.Path());
            EXPECT_EQ(run.signal, 0) << run.err;
            EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(NonEmptyLines(run.err), 1) << run.err;
            EXPECT_EQ(run.err.rfind("Mirrolet: no window system could be reached", 0), 0u) << run.err;
            EXPECT_NE(run.err.find("DISPLAY is not set"), std::string::npos) << run.err;
        }
    }
    EXPECT_FALSE(fs::exists(dir.Path() / "csv"));
}
