/*
 * Each line is a list item holding its text and, under a private role, its colour; a delegate
 * reads both back when painting and asks the list for style, font and size. The highlight is a
 * single row number that painting consumes, so it shows in one paint only. SetLineColor moves
 * itself to the window's thread, and the highlight mark is atomic; the other methods touch the
 * widget directly and belong on that thread.
 */
#include "guikit/CColorListBox.h"

#include "guikit/ColorRef.h"

#include <QApplication>
#include <QMetaObject>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QThread>

#include <algorithm>

namespace {

constexpr int kColorRole = Qt::UserRole + 1;
constexpr int kFontPoints = 10;

// Draws one line: its text in its own colour over the background the list erased, tabs
// expanded, clipped to the 16-pixel line; the highlighted line once on green.
class ColorLineDelegate final : public QStyledItemDelegate {
public:
    explicit ColorLineDelegate(CColorListBox* owner) : QStyledItemDelegate(owner), owner_(owner) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        if (owner_->Style() == CColorListBox::LineStyle::Plain) {
            PaintPlain(painter, option, index);
            return;
        }
        if (!index.isValid() || index.row() < 0)
            return;
        painter->save();
        const QRect rect = option.rect;
        // A selected line is drawn in the selection's own colours, so it stays readable.
        const bool selected = option.state & QStyle::State_Selected;
        // A selected line never reaches TakeHighlight, so its mark survives until it is painted
        // unselected.
        if (selected)
            painter->fillRect(rect, option.palette.brush(QPalette::Highlight));
        else if (owner_->TakeHighlight(index.row()))
            painter->fillRect(rect, guikit::ColorFromRef(CColorListBox::kHighlightColor));
        // Text taller than the fixed line height is cut here rather than spilling into the next
        // line.
        painter->setClipRect(rect);
        painter->setFont(owner_->font());
        painter->setPen(selected ? option.palette.color(QPalette::HighlightedText)
                                 : guikit::ColorFromRef(index.data(kColorRole).toUInt()));
        painter->drawText(rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextExpandTabs, index.data(Qt::DisplayRole).toString());
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& /*option*/, const QModelIndex& /*index*/) const override
    {
        return QSize(owner_->LineWidth(), owner_->ItemHeight());
    }

private:
    void PaintPlain(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
    {
        painter->save();
        painter->setFont(owner_->font());
        painter->setPen(guikit::ColorFromRef(index.data(kColorRole).toUInt()));
        painter->setBackgroundMode(Qt::TransparentMode);
        const QRect rect = option.rect;
        const QFontMetrics metrics(owner_->font());
        // Drawing at a point places the baseline there, so the ascent is added to bring the top of
        // the text to the top of the line.
        painter->drawText(QPoint(rect.left(), rect.top() + metrics.ascent()), index.data(Qt::DisplayRole).toString());
        painter->restore();
    }

    CColorListBox* owner_;
};

}  // namespace

CColorListBox::CColorListBox(QWidget* parent, LineStyle style) : QListWidget(parent), style_(style)
{
    setItemDelegate(new ColorLineDelegate(this));  // owned by the list (Qt parent)
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::TabFocus);
    // All lines share one height, so the view need not measure each item.
    setUniformItemSizes(true);
    setSortingEnabled(false);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    SetFontFace("Microsoft Sans Serif");
}

CColorListBox::~CColorListBox() = default;

int CColorListBox::AddLine(const QString& text, uint32_t color)
{
    auto* item = new QListWidgetItem(text);  // the list owns its items
    item->setData(kColorRole, color);
    addItem(item);
    return count() - 1;
}

void CColorListBox::InsertLine(int index, const QString& text)
{
    // Valid positions run from 0 to count() inclusive, plus -1 for appending.
    if (index < -1 || index > count())
        return;
    auto* item = new QListWidgetItem(text);
    item->setData(kColorRole, 0u);
    insertItem(index == -1 ? count() : index, item);
}

void CColorListBox::SetLineColor(int index, uint32_t color)
{
    // The thread check also prevents a deadlock: a blocking queued call made on the window's own
    // thread would wait for itself.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this, index, color] { SetLineColor(index, color); },
                                  Qt::BlockingQueuedConnection);
        return;
    }
    if (QListWidgetItem* line = item(index))
        line->setData(kColorRole, color);
    // Repaints at once instead of queuing an update, so a waiting worker resumes with the new
    // colour already drawn. A bad index stores nothing but still repaints.
    viewport()->repaint();
}

void CColorListBox::SetHighlightLine(int index)
{
    highlightLine_.store(index);
}

bool CColorListBox::TakeHighlight(int row)
{
    if (style_ == LineStyle::Plain)
        return false;
    int expected = row;
    // Compares and clears in one step, so a mark that another thread moves to a different row
    // meanwhile is not wiped out. With row 5 marked, the first call for 5 returns true and leaves
    // -1; the next returns false.
    return highlightLine_.compare_exchange_strong(expected, -1);
}

void CColorListBox::SetFontFace(const QString& faceName)
{
    QFont lineFont(faceName);
    lineFont.setPointSize(kFontPoints);
    setFont(lineFont);
}

uint32_t CColorListBox::GetMessageColor(uint32_t kind)
{
    // Values are 0x00BBGGRR, red in the lowest byte: 0x0050A0 is red 160, green 80, blue 0.
    switch (kind) {
    case 1: return 0x0050A0;  // dark orange: yellow cannot be read on white
    case 2: return 0x0000FF;
    case 3: return 0x787878;
    case 4: return 0x960000;
    case 5: return 0xFF0000;
    case 6: return 0x00BE00;
    default: return 0;
    }
}

QString CColorListBox::GetText(int index) const
{
    const QListWidgetItem* line = item(index);
    return line ? line->text() : QString();
}

uint32_t CColorListBox::GetLineColor(int index) const
{
    const QListWidgetItem* line = item(index);
    return line ? line->data(kColorRole).toUInt() : 0u;
}

int CColorListBox::DeleteString(int index)
{
    if (index < 0 || index >= count())
        return -1;
    // takeItem only detaches the item and hands over ownership, so it must be deleted here.
    delete takeItem(index);
    return count();
}

void CColorListBox::SetTopIndex(int index)
{
    // The inner max keeps the upper bound from falling below 0 on an empty list, which std::clamp
    // requires; item(0) is then null and nothing scrolls.
    if (QListWidgetItem* line = item(std::clamp(index, 0, std::max(count() - 1, 0))))
        scrollToItem(line, QAbstractItemView::PositionAtTop);
}

int CColorListBox::GetTopIndex() const
{
    // Probes just inside the viewport's corner. If no line lies there, the answer is 0 for a
    // filled list and -1 for an empty one.
    const QModelIndex top = indexAt(QPoint(1, 1));
    return top.isValid() ? top.row() : (count() > 0 ? 0 : -1);
}

void CColorListBox::SetHorizontalExtent(int pixels)
{
    horizontalExtent_ = std::max(pixels, 0);
    // The delegate's size hint depends on the extent through LineWidth, so the lines must be laid
    // out again.
    doItemsLayout();
}

int CColorListBox::LineWidth() const
{
    const int arrow = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    // With a 300-pixel viewport and a 16-pixel arrow, an extent of 0 gives 284 and an extent of
    // 400 gives 400.
    return std::max(viewport()->width() - arrow, horizontalExtent_);
}

int CColorListBox::AppendKeepingLast(const QString& text, uint32_t color, int maxLines, int linesAboveNewest)
{
    // A limit of 0 or less means no trimming. The loop also shrinks a list that is already well
    // over the limit.
    if (maxLines > 0)
        while (count() >= maxLines)
            DeleteString(0);
    const int before = count();
    const int index = AddLine(text, color);
    if (index < 0)
        DeleteString(0);
    SetTopIndex(std::max(before - linesAboveNewest, 0));
    return index;
}
