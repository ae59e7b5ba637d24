// Fenwel's dialog as the operator uses it: fields typed, CALCULATE, the survey picture and the
// record log through the save dialog's seam.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QTest>

#include <fstream>
#include <iterator>

#include "guikit/NumericEdit.h"
#include "target_check/window/FenwelDlg.h"
#include "target_check/window/SurveyDlg.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

// Iterating over the raw stream buffer keeps spaces and line breaks, which the checks on the log's
// layout need. A file that cannot be opened gives an empty string, not an error, so a test that
// expects some text to be absent should also look for text that must be there.
std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Fields run in threes per target: azimuth, elevation, range. The ranges are therefore at 2, 5, 8
// and 11, and field 12, the range offset, is left alone.
void SetRanges(FenwelDlg& dlg, double range)
{
    for (int t = 0; t < 4; ++t)
        dlg.Field(3 * t + 2)->SetValue(range);
}

}  // namespace

// With the same range in all four rows and the angles untouched, the four points coincide. Every
// distance is then zero and each difference shows the surveyed length with a minus sign.
TEST(FenwelDlg, CalculateShowsEveryDistanceAndItsDifference)
{
    FenwelDlg dlg;
    EXPECT_EQ(dlg.windowTitle(), "Fenwel Survey Check    v1.04 (validated)");
    SetRanges(dlg, 3.0);
    QTest::mouseClick(dlg.CalculateButton(), Qt::LeftButton);
    EXPECT_TRUE(dlg.Calculated());
    EXPECT_EQ(dlg.DistanceLabel(0)->text(), " 0.0000");
    EXPECT_EQ(dlg.DifferenceLabel(0)->text(), "-3.6000");
    // Index 4 is a diagonal, 106 to 102, whose surveyed length is 5.0933 m: 0 - 5.0933 gives the
    // text expected here.
    EXPECT_EQ(dlg.DifferenceLabel(4)->text(), "-5.0933");

    // The top pair of a board 3.6 m wide seen from 5 m: close to its survey, and shown as the
    // geometry computes it.
    const double half = std::atan(1.8 / 5.0) * 180.0 / M_PI;
    // Half the width, 1.8 m, seen from 5 m is an angle of about 19.80 degrees at a slant range of
    // about 5.3141 m. Turned that far to each side, the two rays end about 2 x 1.8 = 3.6 m apart.
    const double range = std::hypot(1.8, 5.0);
    SetRanges(dlg, range);
    dlg.Field(0)->SetValue(half);    // 106 right
    dlg.Field(3)->SetValue(-half);   // 108 left
    QTest::mouseClick(dlg.CalculateButton(), Qt::LeftButton);
    // The expected points are computed from the texts the fields show, not from half and range,
    // because a field rounds its value to the decimals on display and the calculation uses the
    // rounded value. No offset is added to the ranges, so the comparison holds with field 12 at
    // zero.
    const auto a = fenwel::ComputeTargetPoint(fenwel::LeadingNumber(dlg.Field(0)->Text().toStdString()), 0,
                                              fenwel::LeadingNumber(dlg.Field(2)->Text().toStdString()));
    const auto b = fenwel::ComputeTargetPoint(fenwel::LeadingNumber(dlg.Field(3)->Text().toStdString()), 0,
                                              fenwel::LeadingNumber(dlg.Field(5)->Text().toStdString()));
    const double top = std::hypot(a.x - b.x, a.y - b.y, a.z - b.z);
    EXPECT_EQ(dlg.DistanceLabel(0)->text().toStdString(), fenwel::FormatResult(top));
    EXPECT_EQ(dlg.DifferenceLabel(0)->text().toStdString(), fenwel::FormatResult(top - 3.6));
    // A tenth of a metre is allowed because the mirrors shift the ray by a few centimetres, which
    // the plain triangle above does not take into account.
    EXPECT_NEAR(top, 3.6, 0.1);
    dlg.show();
    dlg.grab().save(guitest::ScreenshotPath("fenwel_calculated.png"));
}

TEST(FenwelDlg, ATypedValueEntersAsTheFieldShowsIt)
{
    FenwelDlg dlg;
    dlg.show();
    SetRanges(dlg, 3.0);
    NumericEdit* azimuth = dlg.Field(0);
    azimuth->setFocus();
    // With everything selected, the typed digits replace the old text and its unit instead of
    // being inserted into it.
    azimuth->selectAll();
    QTest::keyClicks(azimuth, "1.234567");
    QTest::keyClick(azimuth, Qt::Key_Return);  // moves on, never closes the dialog
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(azimuth->Text(), "1.2346 deg");
    QTest::mouseClick(dlg.CalculateButton(), Qt::LeftButton);
    // Exact equality with the point for 1.2346 shows that the rounded value entered the
    // calculation; 1.234567 would give a slightly different x.
    EXPECT_EQ(dlg.Result().points[fenwel::T106].x, fenwel::ComputeTargetPoint(1.2346, 0, 3.0).x);

    // The offset keeps five decimals where the azimuth keeps four, so 0.123456 becomes 0.12346.
    dlg.Field(12)->SetValue(0.123456);
    EXPECT_EQ(dlg.Field(12)->Text(), "0.12346 m");
    // Escape closes a QDialog by default. Here it must not, or a stray key would end the session
    // with its open log.
    QTest::keyClick(dlg.SensorIdEdit(), Qt::Key_Escape);
    EXPECT_TRUE(dlg.isVisible());
}

TEST(FenwelDlg, TheSurveyPictureTogglesAndIsKept)
{
    FenwelDlg dlg;
    dlg.show();
    QTest::mouseClick(dlg.ToggleSurveyButton(), Qt::LeftButton);
    // An assertion, because the lines below dereference the pointer: the picture window has to
    // exist after the first click.
    ASSERT_NE(dlg.Survey(), nullptr);
    EXPECT_TRUE(dlg.Survey()->isVisible());
    dlg.Survey()->grab().save(guitest::ScreenshotPath("fenwel_survey.png"));
    SurveyDlg* first = dlg.Survey();
    QTest::mouseClick(dlg.ToggleSurveyButton(), Qt::LeftButton);
    EXPECT_FALSE(dlg.Survey()->isVisible());
    QTest::mouseClick(dlg.ToggleSurveyButton(), Qt::LeftButton);
    EXPECT_TRUE(dlg.Survey()->isVisible());
    // The same pointer after hiding and showing proves that the window is only hidden, not
    // destroyed and built again.
    EXPECT_EQ(dlg.Survey(), first);
}

TEST(FenwelDlg, RecordsNeedACalculationThenGoToTheChosenLog)
{
    TempDir dir;
    const auto path = dir.Path() / "check.txt";
    FenwelDlg dlg;
    int asked = 0;
    QString offered;
    // Stands in for the modal save dialog, which would otherwise wait for a user. It counts the
    // questions and keeps the suggested name, so the test can tell when a file was asked for.
    dlg.SetChooseLogFile([&](const QString& suggested) {
        ++asked;
        offered = suggested;
        return QString::fromStdString(path.string());
    });

    // Appending before any calculation must stop at the note: no question about a file and nothing
    // on the disk.
    QTest::mouseClick(dlg.AppendRecordButton(), Qt::LeftButton);
    EXPECT_EQ(dlg.StatusLine()->text(), "NOTE - you must calculate values first");
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(std::filesystem::exists(path));

    SetRanges(dlg, 3.0);
    QTest::mouseClick(dlg.CalculateButton(), Qt::LeftButton);
    dlg.SensorIdEdit()->setText("QX-7");
    dlg.NotesEdit()->clear();
    dlg.NotesEdit()->setFocus();
    QTest::keyClicks(dlg.NotesEdit(), "tank test");
    // Control+J breaks the line inside the notes; the record below shows the second line indented
    // under the first.
    QTest::keyClick(dlg.NotesEdit(), Qt::Key_J, Qt::ControlModifier);
    QTest::keyClicks(dlg.NotesEdit(), "second line");
    QTest::mouseClick(dlg.AppendRecordButton(), Qt::LeftButton);  // no log yet: asks for one
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(offered.startsWith("fenwel_") && offered.endsWith(".txt")) << offered.toStdString();
    QTest::mouseClick(dlg.AppendRecordButton(), Qt::LeftButton);
    QTest::mouseClick(dlg.AppendRecordButton(), Qt::LeftButton);
    EXPECT_EQ(asked, 1);
    // The status line holds the number of records, right-aligned, and then the log's path. Three
    // clicks on append after the calculation make it 3.
    EXPECT_EQ(dlg.StatusLine()->text().toStdString(), "  3    " + path.string());

    const std::string text = ReadText(path);
    EXPECT_NE(text.find("SENSOR_ID    QX-7\n"), std::string::npos);
    EXPECT_NE(text.find("MISC_NOTES   tank test\n             second line\n\n"), std::string::npos) << text;
    dlg.show();
    dlg.grab().save(guitest::ScreenshotPath("fenwel_logging.png"));
    // Accepting the dialog finishes the log, so the closing line can be looked for only after this
    // call.
    dlg.accept();
    EXPECT_NE(ReadText(path).find("log file terminated at = "), std::string::npos);
}

// A name typed without an extension is written with ".txt": the question about replacing is
// about that file, and declining leaves it byte for byte (and an open log open).
TEST(FenwelDlg, SavingOverAnExistingLogAsksAboutTheFileThatWillBeWritten)
{
    TempDir dir;
    const auto existing = dir.Path() / "mylog.txt";
    const std::string earlier = "\nKorvalunith -- Fenwel Survey Check -- an earlier day's records\n";
    // The temporary stream is closed at the end of this statement, so the old text is on the disk
    // before the dialog looks for the file.
    std::ofstream(existing) << earlier;
    const auto open = dir.Path() / "open.txt";

    FenwelDlg dlg;
    QString chosen;
    QStringList asked;
    bool replace = false;
    // Both callbacks capture by reference: assigning chosen or replace later in the test changes
    // the next answer without installing them again.
    dlg.SetChooseLogFile([&](const QString&) { return chosen; });
    dlg.SetConfirmReplace([&](const QString& path) {
        asked << path;
        return replace;
    });
    SetRanges(dlg, 3.0);
    QTest::mouseClick(dlg.CalculateButton(), Qt::LeftButton);

    // A new file: nothing to ask.
    chosen = QString::fromStdString(open.string());
    QTest::mouseClick(dlg.SaveRecordButton(), Qt::LeftButton);
    EXPECT_TRUE(asked.isEmpty());
    ASSERT_TRUE(dlg.Log().IsOpen());
    ASSERT_EQ(dlg.Log().Count(), 1);

    // "mylog" means mylog.txt, which exists: asked about it, declined, kept.
    chosen = QString::fromStdString((dir.Path() / "mylog").string());
    QTest::mouseClick(dlg.SaveRecordButton(), Qt::LeftButton);
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].toStdString(), existing.string());
    EXPECT_EQ(ReadText(existing), earlier);
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "mylog"));
    EXPECT_EQ(dlg.Log().Path(), open) << "the open log stays open";
    // After the refusal an append still goes to open.txt, whose count rises from 1 to 2, while the
    // old file stays as it was.
    QTest::mouseClick(dlg.AppendRecordButton(), Qt::LeftButton);
    EXPECT_EQ(dlg.Log().Count(), 2);
    EXPECT_EQ(ReadText(existing), earlier);

    // The same with its extension typed.
    chosen = QString::fromStdString(existing.string());
    QTest::mouseClick(dlg.SaveRecordButton(), Qt::LeftButton);
    ASSERT_EQ(asked.size(), 2);
    EXPECT_EQ(asked[1].toStdString(), existing.string());
    EXPECT_EQ(ReadText(existing), earlier);

    // Agreed: the new log replaces it.
    replace = true;
    chosen = QString::fromStdString((dir.Path() / "mylog").string());
    QTest::mouseClick(dlg.SaveRecordButton(), Qt::LeftButton);
    ASSERT_EQ(asked.size(), 3);
    EXPECT_EQ(dlg.Log().Path(), existing);
    const std::string replaced = ReadText(existing);
    EXPECT_EQ(replaced.find("an earlier day's records"), std::string::npos);
    EXPECT_NE(replaced.find("RECORD_ENTRY "), std::string::npos) << replaced;
    // Starting the new log finished the previous one, so open.txt now ends with its closing line.
    EXPECT_NE(ReadText(open).find("log file terminated at = "), std::string::npos);
}

TEST(FenwelDlg, ALogThatCannotBeCreatedIsReportedInTheStatusLine)
{
    TempDir dir;
    FenwelDlg dlg;
    // The folder "no" does not exist, so the log file cannot be created inside it.
    dlg.SetChooseLogFile([&](const QString&) { return QString::fromStdString((dir.Path() / "no" / "log.txt").string()); });
    QTest::mouseClick(dlg.CalculateButton(), Qt::LeftButton);
    QTest::mouseClick(dlg.SaveRecordButton(), Qt::LeftButton);
    EXPECT_TRUE(dlg.StatusLine()->text().startsWith("ERROR: cannot create log file")) << dlg.StatusLine()->text().toStdString();
    // An empty name is what a cancelled save dialog returns.
    dlg.SetChooseLogFile([](const QString&) { return QString(); });  // cancelled: nothing happens
    QTest::mouseClick(dlg.SaveRecordButton(), Qt::LeftButton);
    EXPECT_FALSE(dlg.Log().IsOpen());
}
