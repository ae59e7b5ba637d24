/*
 * Tests a list box whose lines have their own colours, a fixed height and a highlight that lasts
 * for one paint, and the wrapping of long status lines. The fixture shows a small box; the tests
 * change it through its list calls, render its viewport into an image and judge the pixels at the
 * rows' rectangles. Colour numbers carry red in the lowest byte and blue in the third, the reverse
 * of the usual RRGGBB order.
 */
#include "guikit/CColorListBox.h"
#include "guikit/ColorRef.h"
#include "guikit/StatusLogDrain.h"

#include "tests/guikit/GuiTestSupport.h"

#include <QImage>
#include <QThread>
#include <gtest/gtest.h>

#include <thread>

namespace {

class ColorListBoxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Leaves room for about ten rows, which the scrolling test relies on when it bounds the
        // top index.
        box.resize(300, 10 * CColorListBox::kItemHeight + 4);
        box.show();
        // Let the first paint of the window happen now; later paints are the tests' own.
        guitest::SpinFor(50);
    }

    // The darkest pixel of a row's text: antialiased edges blend into the white background,
    // the strokes themselves carry the line's colour.
    QColor InkOfRow(const QImage& image, int row)
    {
        const QRect rect = box.visualItemRect(box.item(row));
        QColor darkest(255, 255, 255);
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x < rect.left() + 120 && x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (pixel.red() + pixel.green() + pixel.blue() < darkest.red() + darkest.green() + darkest.blue())
                    darkest = pixel;
            }
        return darkest;
    }

    // Paints the list now, as the window system would for an exposed list.
    QImage Render()
    {
        // Brings the item rectangles up to date first, since lines added just before may not have
        // been laid out yet.
        box.doItemsLayout();
        QImage image(box.viewport()->size(), QImage::Format_RGB32);
        // Rendering runs the real paint code, so it also uses up a pending highlight.
        box.viewport()->render(&image);
        return image;
    }

    CColorListBox box;
};

TEST(ColorListBoxColors, MessageColorTable)
{
    // Kinds 1 to 6 have an entry of their own or share none with black; 0, 7 and anything larger
    // tried here fall back to black.
    const struct {
        uint32_t kind;
        uint32_t color;
    } cases[] = {{0, 0}, {1, 0x0050A0}, {2, 0x0000FF}, {3, 0x787878}, {4, 0x960000},
                 {5, 0xFF0000}, {6, 0x00BE00}, {7, 0}, {1000, 0}, {0xFFFFFFFFu, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(CColorListBox::GetMessageColor(c.kind), c.color) << "kind " << c.kind;
    EXPECT_EQ(guikit::ColorFromRef(0x0000FF), QColor(255, 0, 0));
    // 0x960000 has 0x96 = 150 in the blue byte and nothing in the others.
    EXPECT_EQ(guikit::ColorFromRef(0x960000), QColor(0, 0, 150));
}

TEST_F(ColorListBoxTest, AddsLinesInTheirColoursAndInsertedLinesAreBlack)
{
    EXPECT_EQ(box.AddLine("first", 0x0000FF), 0);
    EXPECT_EQ(box.AddLine("second", 0xFF0000), 1);
    // Inserting at 1 pushes "second" down to row 2, and -1 appends. With four lines then present,
    // index 10 is out of range and is refused.
    box.InsertLine(1, "between");
    box.InsertLine(-1, "last");
    box.InsertLine(10, "beyond the end");  // adds nothing

    ASSERT_EQ(box.GetCount(), 4);
    EXPECT_EQ(box.GetText(0), "first");
    EXPECT_EQ(box.GetText(1), "between");
    EXPECT_EQ(box.GetText(2), "second");
    EXPECT_EQ(box.GetText(3), "last");
    EXPECT_EQ(box.GetLineColor(0), 0x0000FFu);
    EXPECT_EQ(box.GetLineColor(1), 0u);
    // The colour moved down with its line; it is not tied to the row number.
    EXPECT_EQ(box.GetLineColor(2), 0xFF0000u);

    const QImage image = Render();
    // Glyph edges blend a little; the strokes are the line's colour within a few levels.
    const QColor red = InkOfRow(image, 0);
    EXPECT_GT(red.red(), 230);
    EXPECT_LT(red.green() + red.blue(), 30);
    const QColor blue = InkOfRow(image, 2);
    EXPECT_GT(blue.blue(), 230);
    EXPECT_LT(blue.red() + blue.green(), 30);
    const QColor inserted = InkOfRow(image, 1);  // black, give or take the glyph rasteriser
    EXPECT_LT(inserted.red() + inserted.green() + inserted.blue(), 60);

    box.SetLineColor(1, 0x00BE00);
    EXPECT_EQ(box.GetLineColor(1), 0x00BE00u);
}

TEST_F(ColorListBoxTest, EveryLineIsSixteenPixelsHigh)
{
    box.AddLine("small", 0);
    // The face, a line break in the text and a 30 point font could each change a row's natural
    // height, so all three are tried.
    box.SetFontFace("Courier New");
    box.AddLine("after the face changed\nwith a second text line", 0);
    QFont large = box.font();
    large.setPointSize(30);
    box.setFont(large);
    box.AddLine("large font", 0);
    for (int row = 0; row < box.GetCount(); ++row)
        EXPECT_EQ(box.visualItemRect(box.item(row)).height(), CColorListBox::kItemHeight) << row;
}

TEST_F(ColorListBoxTest, HighlightedLineIsDrawnOnGreenOnce)
{
    for (int i = 0; i < 5; ++i)
        box.AddLine(QString("line %1").arg(i), 0);
    box.SetHighlightLine(2);
    EXPECT_EQ(box.HighlightLine(), 2);

    const QColor green(0, 200, 0);
    QImage first = Render();
    const QRect rect = box.visualItemRect(box.item(2));
    // Two pixels in from the right edge is well clear of the short text, so this reads the row's
    // background.
    EXPECT_EQ(first.pixelColor(rect.right() - 2, rect.center().y()), green);
    EXPECT_NE(first.pixelColor(rect.right() - 2, box.visualItemRect(box.item(1)).center().y()), green);
    // The paint itself reset the highlight to -1, so the second rendering below shows the row
    // without it.
    EXPECT_EQ(box.HighlightLine(), -1);

    QImage second = Render();
    EXPECT_NE(second.pixelColor(rect.right() - 2, rect.center().y()), green);
}

TEST_F(ColorListBoxTest, HighlightOfALineNotYetThereWaitsForIt)
{
    box.AddLine("zero", 0);
    box.SetHighlightLine(3);
    // Row 3 does not exist yet, so this paint must leave the highlight pending instead of dropping
    // it.
    Render();
    EXPECT_EQ(box.HighlightLine(), 3);
    for (int i = 1; i <= 3; ++i)
        box.AddLine(QString("line %1").arg(i), 0);
    const QImage image = Render();
    const QRect rect = box.visualItemRect(box.item(3));
    EXPECT_EQ(image.pixelColor(rect.right() - 2, rect.center().y()), QColor(0, 200, 0));
    EXPECT_EQ(box.HighlightLine(), -1);
}

TEST_F(ColorListBoxTest, AppendKeepsItsLimitAndScrollsToTheNewest)
{
    constexpr int kLimit = 1024;
    // 1124 lines go in and the limit is 1024, so the oldest 100 drop out: row 0 is "message 100"
    // and the last is "message 1123". Its kind is 1 + 1123 % 6 = 2.
    for (int i = 0; i < kLimit + 100; ++i)
        box.AppendKeepingLast(QString("message %1").arg(i), CColorListBox::GetMessageColor(1 + i % 6), kLimit, 7);
    ASSERT_EQ(box.GetCount(), kLimit);
    EXPECT_EQ(box.GetText(0), "message 100");
    EXPECT_EQ(box.GetText(kLimit - 1), QString("message %1").arg(kLimit + 99));
    EXPECT_EQ(box.GetLineColor(kLimit - 1), CColorListBox::GetMessageColor(1 + (kLimit + 99) % 6));

    // The newest line is in view, and the top line is the one the owner asked for (or as near
    // as the scroll range allows when the window shows more than 7 lines above it).
    const QRect newest = box.visualItemRect(box.item(kLimit - 1));
    EXPECT_TRUE(box.viewport()->rect().contains(newest)) << newest.y();
    // The lowest top index accepted is 1023 - 10 = 1013, because the box shows about ten rows.
    EXPECT_GE(box.GetTopIndex(), kLimit - 1 - 10);
}

TEST_F(ColorListBoxTest, DeleteAndTopIndexActAsOnAListBox)
{
    for (int i = 0; i < 30; ++i)
        box.AddLine(QString::number(i), 0);
    // The result is the number of lines left. With 29 lines the last index is 28, so deleting 29
    // gives -1 and changes nothing.
    EXPECT_EQ(box.DeleteString(0), 29);
    EXPECT_EQ(box.DeleteString(29), -1);
    EXPECT_EQ(box.GetText(0), "1");
    box.SetTopIndex(5);
    EXPECT_EQ(box.GetTopIndex(), 5);
    box.ResetContent();
    EXPECT_EQ(box.GetCount(), 0);
}

TEST_F(ColorListBoxTest, WorkerThreadColoursALineThroughTheWindowThread)
{
    box.AddLine("step 1", 0);
    box.AddLine("step 2", 0);
    std::thread worker([this] {
        box.SetLineColor(1, 0x0000FF);  // returns once the GUI thread has stored it
    });
    // Comes before join() because the worker's call needs this thread to process events; joining
    // first would leave both waiting.
    ASSERT_TRUE(guitest::WaitUntil([&] { return box.GetLineColor(1) == 0x0000FFu; }));
    worker.join();
}

}  // namespace

namespace {

TEST_F(ColorListBoxTest, ASelectedLineStaysReadable)
{
    box.setSelectionMode(QAbstractItemView::SingleSelection);
    box.AddLine("a line the operator picked", 0x0000FF);
    box.setCurrentRow(0);
    const QImage image = Render();
    const QRect rect = box.visualItemRect(box.item(0));
    // The selection's background with the selection's text colour on it, never an empty bar.
    const QColor background = image.pixelColor(rect.right() - 2, rect.center().y());
    EXPECT_EQ(background, box.palette().color(QPalette::Highlight));
    // Counts pixels that differ from the selection's background, whatever the text colour is. A
    // bar without text would give about none.
    int textPixels = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x < rect.left() + 120; ++x)
            textPixels += image.pixelColor(x, y) != background;
    EXPECT_GT(textPixels, 20) << "the selected line's text is drawn";
}

TEST(StatusLogDrainWrap, ALongLineGoesOnInTheNextLines)
{
    QFont font("Microsoft Sans Serif");
    font.setPointSize(10);
    const QFontMetrics metrics(font);
    const QString line = "Brennic: Ethernet: the sensor at 192.168.10.2:2000 accepted the links but sent nothing "
                         "within 10 s; starting again";
    // A little more than half the full length, so the line cannot fit in one part but needs few.
    const int width = metrics.horizontalAdvance(line) / 2 + 10;
    const QStringList parts = StatusLogDrain::WrapToWidth(line, metrics, width);
    ASSERT_GE(parts.size(), 2);
    QString joined;
    for (int i = 0; i < parts.size(); ++i) {
        // The indent counts towards the width, so a continuation line has less room for text.
        EXPECT_LE(metrics.horizontalAdvance(parts[i]), width) << parts[i].toStdString();
        if (i > 0) {
            EXPECT_TRUE(parts[i].startsWith("     ")) << parts[i].toStdString();
            // The indent is exactly five spaces. As the parts must join up to the original, a
            // space at a break stays at the end of the part before it.
            EXPECT_NE(parts[i].at(5), ' ');
        }
        joined += i == 0 ? parts[i] : parts[i].mid(5);
    }
    EXPECT_EQ(joined, line) << "nothing is lost";
    // Four times this width is more than twice the line's length, so the line comes back whole.
    EXPECT_EQ(StatusLogDrain::WrapToWidth(line, metrics, 4 * width), QStringList{line});
    EXPECT_EQ(StatusLogDrain::WrapToWidth(line, metrics, 0), QStringList{line}) << "no width known yet";
}

}  // namespace
