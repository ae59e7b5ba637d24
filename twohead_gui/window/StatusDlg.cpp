/*
 * Pumps log messages into a coloured list: a timer tick runs DrainMessages, which empties the
 * log's ring into the list and reports how many it took. The log and the timer belong to the
 * window itself, while the list is a Qt child that its parent deletes.
 */
#include "twohead_gui/window/StatusDlg.h"

#include "guikit/CColorListBox.h"

#include <array>

namespace ysolde {

StatusDlg::StatusDlg(QWidget* parent, std::string logPrefix)
    : QWidget(parent), log_(std::make_unique<StatusLog>(std::move(logPrefix))), list_(new CColorListBox(this))
{
    setObjectName("StatusDlg");
    list_->setObjectName("1005");
    list_->SetHorizontalExtent(kHorizontalExtent);
    timer_.setInterval(kPeriodMs);
    connect(&timer_, &QTimer::timeout, this, [this] { DrainMessages(); });
    timer_.start();
}

StatusDlg::~StatusDlg() = default;

void StatusDlg::Place(int x, int y, int width, int height)
{
    setGeometry(x, y, width, height);
    show();
    list_->setGeometry(0, 0, width, height);
    list_->show();
    repaint();
}

int StatusDlg::DrainMessages()
{
    std::array<char, StatusLog::kSlotChars> text{};
    uint8_t level = 0;
    int taken = 0;
    // The log's lock is held per message, so text reported meanwhile can still join this round.
    while (log_->NextMessage(text, level)) {
        ++taken;
        list_->AppendKeepingLast(QString::fromUtf8(text.data()), StatusLog::GetLevelColor(level), kMaxLines,
                                 kLinesAboveNewest);
    }
    if (taken > 0)
        list_->SetHorizontalExtent(kHorizontalExtent);
    return taken;
}

}  // namespace ysolde
