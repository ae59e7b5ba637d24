/*
 * Checks the numeric rules behind a spin control first on plain values, then through the widget,
 * and finally runs a folder dialog to both outcomes. The numeric cases sit in tables, each row
 * using a fresh NumSpinValue so no setting leaks into the next. The dialog tests queue their user
 * actions before entering the modal loop, since DoModal returns only once the dialog closes. The
 * widget tests need a QApplication to exist before they construct anything.
 */
#include "guikit/CFolderDialog.h"
#include "processing_app/window/CNumSpinCtrl.h"
#include "processing_app/NumSpinValue.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include "tests/guikit/GuiTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

TEST(NumSpinValueTest, IntegerRangeFromRangeAndStep)
{
    struct Case { double min, max, step; int range; };
    // The range is the span divided by the step's magnitude, cut to a whole number and capped at
    // 32767: 49.5 / 1 gives 49, and 99999 / 10 = 9999.9 gives 9999.
    const Case cases[] = {
        {0.5, 50.0, 1.0, 49},
        {1.0, 100000.0, 10.0, 9999},
        {0.0, 1000000.0, 1.0, 32767},
        {50.0, 0.5, 1.0, 49},     // reversed bounds: the magnitude counts
        {0.0, 10.0, -0.5, 20},
    };
    for (const Case& c : cases) {
        NumSpinValue v;
        v.SetRangeAndStep(c.min, c.max, c.step);
        EXPECT_EQ(v.IntRange(), c.range) << c.min << ".." << c.max << " by " << c.step;
    }
    NumSpinValue zeroStep;
    zeroStep.SetRangeAndStep(0.0, 5.0, 0.0);
    EXPECT_EQ(zeroStep.IntRange(), 100) << "a zero step leaves the integer range as it was";
}

TEST(NumSpinValueTest, SpinButtonPositions)
{
    NumSpinValue v;
    v.SetRangeAndStep(0.5, 50.0, 1.0);
    EXPECT_EQ(v.IntPosFor(10.0), 9);  // (10 - 0.5) / 49.5 x 49 + 0.5 = 9.90
    // Values outside the bounds end at the nearest end position; 60.0 would otherwise compute to
    // about 59.4.
    EXPECT_EQ(v.IntPosFor(0.1), 0);
    EXPECT_EQ(v.IntPosFor(60.0), 49);
    NumSpinValue flat;
    flat.SetRangeAndStep(3.0, 3.0, 1.0);
    EXPECT_EQ(flat.IntPosFor(3.0), -1) << "no range: the position is left alone";
}

TEST(NumSpinValueTest, ArrowStepsClampOrWrapBeyondTheTolerance)
{
    struct Case { double current; int delta; bool wrap; double expected; };
    // With a step of 1, 49.7 becomes 50.7, which clamps to 50 or wraps to 0.5. The 1e-10 row can
    // tell a kept result from a clamped one because EXPECT_DOUBLE_EQ allows only 4 ULPs, far less
    // than 1e-10 near 50.
    const Case cases[] = {
        {49.7, 1, false, 50.0},
        {49.7, 1, true, 0.5},
        {49.0, 1, false, 50.0},            // lands on the bound
        {50.0 + 1e-10 - 1.0, 1, false, 50.0 + 1e-10},  // within the tolerance: as computed
        {1.0, -1, false, 0.5},
        {1.0, -1, true, 50.0},
        {10.0, -2, false, 8.0},
    };
    for (const Case& c : cases) {
        NumSpinValue v;
        v.SetRangeAndStep(0.5, 50.0, 1.0);
        v.SetWrap(c.wrap);
        EXPECT_DOUBLE_EQ(v.Stepped(c.current, c.delta), c.expected) << c.current << " " << c.delta;
    }
}

TEST(NumSpinValueTest, FormattingTable)
{
    struct Case { int decimals; bool trim; double value; const char* text; };
    // Small values switch to exponent form, where trimming shortens the mantissa and leaves the
    // exponent whole.
    const Case cases[] = {
        {1, true, 2.50, "2.5"},
        {1, true, 30.0, "30"},
        {1, false, 30.0, "30.0"},
        {0, true, 50.0, "50"},
        {-1, true, 0.25, "0.25"},
        {3, true, 1.5e-7, "1.5e-07"},
        {3, false, 1.5e-7, "1.500e-07"},
        {2, true, 100.0, "100"},           // zeros of the integer part stay: the point goes first
    };
    for (const Case& c : cases) {
        NumSpinValue v;
        v.SetDecimals(c.decimals);
        v.SetTrimTrailingZeros(c.trim);
        EXPECT_EQ(v.Format(c.value), c.text) << c.decimals << " " << c.trim << " " << c.value;
    }
    NumSpinValue withFormat;
    withFormat.SetFormatString("%.3f m");
    // The final zero survives and the unit text is carried through.
    EXPECT_EQ(withFormat.Format(1.25), "1.250 m");
}

TEST(NumSpinValueTest, TextThatIsNoNumberReadsZero)
{
    EXPECT_EQ(NumSpinValue::Parse("12.5"), 12.5);
    EXPECT_EQ(NumSpinValue::Parse("abc"), 0.0);
    EXPECT_EQ(NumSpinValue::Parse(""), 0.0);
    // Leading digits count even when other text follows.
    EXPECT_EQ(NumSpinValue::Parse("7m"), 7.0);
}

TEST(CNumSpinCtrlTest, ArrowsStepTheShownValueAndItsPosition)
{
    CNumSpinCtrl spin;
    spin.SetDecimals(1);
    spin.SetRangeAndDelta(0.5, 50.0, 1.0);
    spin.SetPos(49.7);
    spin.stepBy(1);
    EXPECT_EQ(spin.Buddy()->text().toStdString(), "50");
    EXPECT_EQ(spin.IntPos(), 49);
    spin.stepBy(-3);
    EXPECT_EQ(spin.GetPos(), 47.0);
    spin.Buddy()->setText("not a number");
    // GetPos reads the buddy's current text, so an edit takes effect at once, and the 0.0 is not
    // raised to the minimum of 0.5.
    EXPECT_EQ(spin.GetPos(), 0.0);
}

TEST(CFolderDialogTest, OpensOnTheInitialFolderAndCancelChoosesNothing)
{
    TempDir dir;
    const QString folder = QString::fromStdString(dir.Path().string());
    CFolderDialog dialog("Select Source Folder", folder, nullptr, CFolderDialog::kStatusText);
    EXPECT_EQ(dialog.selectedFiles().value(0), folder) << "the initial folder is the selection";
    EXPECT_EQ(dialog.StatusText(), folder);
    // A zero timer fires once DoModal's event loop runs, so the dialog is already up when it is
    // grabbed and rejected.
    QTimer::singleShot(0, &dialog, [&dialog] {
        dialog.grab().save(guitest::ScreenshotPath("quillomat_folder_dialog.png"));
        dialog.reject();
    });
    EXPECT_EQ(dialog.DoModal(), CFolderDialog::kCancel);
    // Empty despite the initial selection: only an accepted dialog yields a path.
    EXPECT_TRUE(dialog.GetFolderPath().isEmpty());
}

TEST(CFolderDialogTest, OkReturnsTheChosenFolderAndANonFolderKeepsItOpen)
{
    TempDir dir;
    std::filesystem::create_directories(dir.Path() / "scans");
    const QString scans = QString::fromStdString((dir.Path() / "scans").string());
    CFolderDialog dialog("Select Target Folder", QString::fromStdString(dir.Path().string()), nullptr, 0);
    bool stayedOpen = false;
    QTimer::singleShot(0, &dialog, [&] {
        dialog.selectFile(QString::fromStdString((dir.Path() / "missing").string()));
        dialog.accept();
        // Recorded between the two accepts, as the second one closes the dialog; "scans" must
        // exist on disk by then, or DoModal would not return.
        stayedOpen = dialog.isVisible();
        dialog.selectFile(scans);
        dialog.accept();
    });
    EXPECT_EQ(dialog.DoModal(), CFolderDialog::kOk);
    EXPECT_TRUE(stayedOpen);
    EXPECT_EQ(dialog.GetFolderPath(), scans);
}

} // namespace
