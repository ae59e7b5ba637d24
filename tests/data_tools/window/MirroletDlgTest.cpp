// Mirrolet's dialog as the operator uses it: the open-file dialog's seam chooses the archive,
// the rotation boxes are typed, STOP and a second selection end a conversion; messages go
// through the message box's seam.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "data_tools/window/MirroletDlg.h"
#include "tests/data_tools/MirroletTestFiles.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/support/TempDir.h"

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
