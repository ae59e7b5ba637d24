/*
 * Exercises the dialog controls one by one: a label that can blink, a group box with a coloured
 * caption and an etched frame, a number field, a slide and a two-state button. Drawing is judged
 * by counting exact colours in a rendered image. Signals are collected in vectors, which shows the
 * values reported and also the changes that must stay silent.
 */
#include "guikit/CLabel.h"
#include "guikit/CXGroupBox.h"
#include "guikit/ColorRef.h"
#include "guikit/NumericEdit.h"
#include "guikit/SlideControl.h"
#include "guikit/TwoStateButton.h"

#include "tests/guikit/GuiTestSupport.h"

#include <QFontInfo>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(CLabel, PaletteAndChainedSetters)
{
    CLabel label;
    // The lowest byte is red, so 0x0000FF shows up below as QColor(255, 0, 0).
    EXPECT_EQ(label.alarmColor, 0x0000FFu);
    EXPECT_EQ(label.normalColor, 0x505050u);
    EXPECT_EQ(label.lightColor, 0xF0F0F0u);
    EXPECT_EQ(label.blackColor, 0u);
    EXPECT_EQ(label.warningColor, 0x00B4B4u);

    label.SetFontSize(12).SetTextColor(label.alarmColor).SetText("Lsr: 52 C");
    EXPECT_EQ(label.font().pixelSize(), 12);
    // font() holds the size asked for, while QFontInfo tells the size of the font actually used.
    EXPECT_EQ(QFontInfo(label.font()).pixelSize(), 12);
    EXPECT_EQ(label.palette().color(QPalette::WindowText), QColor(255, 0, 0));
    EXPECT_EQ(label.text(), "Lsr: 52 C");
}

TEST(CLabel, BlinkHidesAndShowsAndStopsShown)
{
    CLabel label;
    label.SetText("Fault: Laser Temp");
    label.SetBlink(true);
    EXPECT_TRUE(label.Blinking());
    EXPECT_EQ(label.text(), "Fault: Laser Temp");
    // Steps the blinking by hand. No events are processed in this test, so the timer cannot step
    // in between and the phases are predictable.
    label.BlinkStep();
    EXPECT_TRUE(label.TextHidden());
    EXPECT_EQ(label.text(), "");

    // A second "on" changes nothing: the stored text is not taken again from the hidden text.
    label.SetBlink(true);
    EXPECT_EQ(label.StoredText(), "Fault: Laser Temp");
    EXPECT_EQ(label.text(), "");

    // A new text shows at once and blinks on.
    label.SetText("Fault: Voltage");
    EXPECT_EQ(label.text(), "Fault: Voltage");
    label.BlinkStep();
    EXPECT_EQ(label.text(), "");

    // Off in the hidden phase shows the stored text.
    label.SetBlink(false);
    EXPECT_FALSE(label.Blinking());
    EXPECT_EQ(label.text(), "Fault: Voltage");
}

TEST(CLabel, BlinkOffOnALabelThatNeverBlinkedLeavesItsText)
{
    CLabel label;
    label.setText("set directly");
    // setText is Qt's own setter and goes past SetText. If switching off restored a stored text
    // here, it would wipe out the one set directly.
    label.SetBlink(false);
    EXPECT_EQ(label.text(), "set directly");
    EXPECT_FALSE(label.BlinkTimerStarted());
}

TEST(CLabel, BlinkTimerTicksEvery500ms)
{
    CLabel label;
    label.SetText("blink");
    label.SetBlink(true);
    // Events are processed during the wait, so the timer does the stepping this time. The 3 s
    // limit leaves room for about six ticks of 500 ms.
    ASSERT_TRUE(guitest::WaitUntil([&] { return label.text().isEmpty(); }, 3000));
    ASSERT_TRUE(guitest::WaitUntil([&] { return label.text() == "blink"; }, 3000));
    label.SetBlink(false);
}

namespace {

QImage Render(CXGroupBox& box)
{
    // The fixed size makes the pixel counts of different boxes comparable and puts column 100 in
    // the middle.
    box.resize(200, 100);
    QImage image(box.size(), QImage::Format_RGB32);
    // A new QImage has undefined contents; black matches none of the colours counted later.
    image.fill(Qt::black);
    box.render(&image);
    return image;
}

// Counts exact matches, so blended edge pixels of the text are left out.
int CountPixels(const QImage& image, const QColor& color)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += image.pixelColor(x, y) == color;
    return n;
}

}  // namespace

// What the dialogs show, judged by the pixels: the caption green and heavier than a plain one,
// the frame grey all round, and the etched highlight line beside it.
TEST(CXGroupBox, DialogStyleGivesGreenBoldCaptionAndGreyEtchedFrame)
{
    const QColor green(25, 160, 25), grey(180, 180, 180);
    CXGroupBox box("Scan Control");
    box.ApplyDialogStyle();
    const QImage dialog = Render(box);
    EXPECT_GT(CountPixels(dialog, green), 10);
    EXPECT_GT(CountPixels(dialog, grey), 200);  // the frame runs round the box

    // Bold: the same caption in the same colour covers more pixels.
    CXGroupBox plain("Scan Control");
    plain.ApplyDialogStyle();
    plain.SetCaptionBold(false);
    const QImage plainImage = Render(plain);
    // Asks for over a tenth more green: if the plain caption had 100 such pixels, the bold one
    // would need at least 111.
    EXPECT_GT(CountPixels(dialog, green), CountPixels(plainImage, green) * 11 / 10)
        << "bold " << CountPixels(dialog, green) << ", plain " << CountPixels(plainImage, green);

    // Etched: a line in the highlight colour one pixel below the frame's bottom edge and right of
    // its right edge; none without.
    const QColor light = box.palette().color(QPalette::Light);
    // If the highlight colour were the same as the background, the checks for the etched line
    // would prove nothing.
    ASSERT_NE(light, box.palette().color(box.backgroundRole()));
    // Searches upwards in the middle column for the lowest grey pixel, which is the frame's bottom
    // edge; -1 means none was found.
    int bottom = -1;
    for (int y = dialog.height() - 1; y >= 0 && bottom < 0; --y)
        if (dialog.pixelColor(100, y) == grey)
            bottom = y;
    ASSERT_GT(bottom, 0);
    EXPECT_EQ(dialog.pixelColor(100, bottom + 1), light);
    EXPECT_GT(CountPixels(dialog, light), 200);
    CXGroupBox flat("Scan Control");
    flat.ApplyDialogStyle();
    flat.SetEtchedFrame(false);
    const QImage flatImage = Render(flat);
    // Both boxes have the same size and caption, so the row found in the etched one can be used
    // here.
    EXPECT_NE(flatImage.pixelColor(100, bottom + 1), light);
    EXPECT_LT(CountPixels(flatImage, light), 10);
}

TEST(NumericEdit, OnlyTheOperatorsChangesAreCommitted)
{
    NumericEdit edit;
    edit.SetRange(1.0, 50.0);
    edit.SetUnit(" m");
    std::vector<std::pair<double, double>> commits;
    QObject::connect(&edit, &NumericEdit::valueCommitted, [&](double value, double previous) {
        commits.emplace_back(value, previous);
    });

    // Setting the value from code emits nothing, even when 99 is cut back to the maximum of 50.
    edit.SetValue(15.0);
    edit.SetValue(99.0);  // clamped, still no event
    EXPECT_TRUE(commits.empty());
    EXPECT_DOUBLE_EQ(edit.Value(), 50.0);
    EXPECT_EQ(edit.Text(), "50.000 m");

    edit.SetValue(20.0);
    // stepBy counts as the operator's change, so it reports the new value and the one before it:
    // 19 and 20.
    edit.stepBy(-1);  // an arrow
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_DOUBLE_EQ(commits[0].first, 19.0);
    EXPECT_DOUBLE_EQ(commits[0].second, 20.0);

    QKeyEvent pageDown(QEvent::KeyPress, Qt::Key_PageDown, Qt::NoModifier);
    QCoreApplication::sendEvent(&edit, &pageDown);
    ASSERT_EQ(commits.size(), 2u);
    // Page down moves by five, from 19 to 14.
    EXPECT_DOUBLE_EQ(edit.Value(), 14.0);
}

TEST(SlideControl, AxisAndPointer)
{
    SlideControl slide;
    std::vector<double> values;
    QObject::connect(&slide, &SlideControl::pointerValueChanged, [&](double v) { values.push_back(v); });
    slide.SetAxis(0, 1449);
    slide.SetPointerValue(1.9);  // truncated, as the dialogs treat slide values
    EXPECT_EQ(slide.PointerValue(), 1.0);
    // Beyond the end of the axis, so the pointer stops at 1449. Unlike the number field, the slide
    // reports values set from code, after truncating and limiting them.
    slide.SetPointerValue(5000);
    EXPECT_EQ(slide.PointerValue(), 1449.0);
    EXPECT_EQ(values, (std::vector<double>{1.0, 1449.0}));
    slide.SetIndicator(true);
    // As an indicator the slide takes no mouse input, so the user cannot move its pointer.
    EXPECT_TRUE(slide.testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST(TwoStateButton, ClickFlipsAndReportsSetValueDoesNot)
{
    TwoStateButton button("Scan", "Running");
    button.SetColors(QColor(0, 160, 0), Qt::black, QColor(128, 128, 128), Qt::white);
    std::vector<bool> reported;
    QObject::connect(&button, &TwoStateButton::valueChanged, [&](bool on) { reported.push_back(on); });
    EXPECT_EQ(button.text(), "Scan");
    button.click();
    EXPECT_TRUE(button.Value());
    EXPECT_EQ(button.text(), "Running");
    button.SetValue(false);
    EXPECT_EQ(button.text(), "Scan");
    // The click is the one report: SetValue(false) changed the value and the text without emitting
    // the signal.
    EXPECT_EQ(reported, (std::vector<bool>{true}));
}

}  // namespace
