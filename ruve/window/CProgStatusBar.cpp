#include "ruve/window/CProgStatusBar.h"

#include <QLabel>
#include <QProgressBar>

namespace ruve {

CProgStatusBar::CProgStatusBar(QWidget* parent) : QStatusBar(parent)
{
    text_ = new QLabel("Ready");
    // A long path in the pane is cut at the window's edge (whole in its tool tip): it must not
    // widen the main window past a small screen.
    text_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    text_->setMinimumWidth(0);
    progress_ = new QProgressBar;
    progress_->setRange(0, 100);
    progress_->setMaximumWidth(200);
    addWidget(text_, 1);
    addPermanentWidget(progress_);
    progress_->hide();
}

void CProgStatusBar::SetProgress(unsigned position)
{
    progress_->show();
    progress_->setValue(static_cast<int>(std::min(position, 100u)));
    if (position == 0)
        text_->setText("Ready");
}

void CProgStatusBar::SetStatusText(const QString& text)
{
    text_->setText(text);
    text_->setToolTip(text);
}
QString CProgStatusBar::StatusText() const { return text_->text(); }
QString CProgStatusBar::StatusToolTip() const { return text_->toolTip(); }

}  // namespace ruve
