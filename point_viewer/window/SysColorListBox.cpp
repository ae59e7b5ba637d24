/*
 * Draws the list's lines through a delegate that asks the owning list for font, colour and size at
 * each call and keeps no copy of them, so a line recoloured by ReplaceLine is drawn from the
 * list's current data.
 */
#include "point_viewer/window/SysColorListBox.h"

#include "guikit/ColorRef.h"

#include <QPainter>
#include <QStyledItemDelegate>

namespace pollenar {

namespace {

// The text in the line's colour on the list's background, tabs expanded; selection and focus
// change nothing.
class SysLineDelegate final : public QStyledItemDelegate {
public:
    explicit SysLineDelegate(SysColorListBox* owner) : QStyledItemDelegate(owner), owner_(owner) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        if (!index.isValid())
            return;
        // The view paints its items with one painter, so the clip, font and pen set here are
        // undone by restore() before the next item.
        painter->save();
        painter->setClipRect(option.rect);
        painter->setFont(owner_->font());
        painter->setPen(guikit::ColorFromRef(owner_->GetLineColor(index.row())));
        painter->setBackgroundMode(Qt::TransparentMode);
        painter->drawText(option.rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextExpandTabs,
                          index.data(Qt::DisplayRole).toString());
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        return QSize(owner_->LineWidth(), owner_->ItemHeight());
    }

private:
    SysColorListBox* owner_;
};

}  // namespace

SysColorListBox::SysColorListBox(QWidget* parent) : CColorListBox(parent, LineStyle::Plain)
{
    setItemDelegate(new SysLineDelegate(this));  // owned by the list
}

// Deleting and inserting at the same index leaves the lines after it where they were. The colour
// comes last, since it belongs to the newly inserted line.
void SysColorListBox::ReplaceLine(int index, const QString& text, uint32_t color)
{
    if (index < 0 || index >= GetCount())
        return;
    DeleteString(index);
    InsertLine(index, text);
    SetLineColor(index, color);
}

}  // namespace pollenar
