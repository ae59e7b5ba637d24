/*
 * Three small non-modal warning windows: one asks before the application closes, one shows a fault
 * line per head, one says the system cannot start yet. Their widgets are built once in the
 * constructors, and dismissing a window hides it, so the same object can be shown again. The close
 * question acts through the callback given at construction. The fault window takes texts only
 * after Create() has been called.
 */
#include "twohead_gui/window/ConfirmDialogs.h"

#include "twohead_gui/GuiMessageLevels.h"
#include "utils/MessageSink.h"

#include <QCloseEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace ysolde {

namespace {

QLabel* BoldLabel(const char* text, QWidget* parent, int points = 11)
{
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    font.setPointSize(points);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

}  // namespace

AreYouSureDlg::AreYouSureDlg(MessageSink* log, std::function<void()> closeApplication, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint), log_(log), closeApplication_(std::move(closeApplication))
{
    setObjectName("AreYouSureDlg");
    setWindowTitle(kCaption);
    setModal(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(18);
    layout->addWidget(BoldLabel("ARE YOU SURE YOU WANT TO CLOSE THE APPLICATION?", this));
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(16);
    no_ = new QPushButton("NO, DO NOT CLOSE THE APPLICATION", this);
    no_->setObjectName("2");
    // Enter answers NO. With auto-default off on the other button, Enter still means NO while YES
    // has the focus.
    no_->setDefault(true);
    no_->setMinimumHeight(36);
    yes_ = new QPushButton("YES, CLOSE THE APPLICATION", this);
    yes_->setObjectName("1");
    yes_->setAutoDefault(false);
    yes_->setMinimumHeight(36);
    buttons->addWidget(no_);
    buttons->addWidget(yes_);
    layout->addLayout(buttons);
    connect(no_, &QPushButton::clicked, this, &AreYouSureDlg::reject);
    connect(yes_, &QPushButton::clicked, this, &AreYouSureDlg::OnYes);
    adjustSize();
}

void AreYouSureDlg::ShowOnTop()
{
    show();
    raise();
    activateWindow();
    // The dialog is reused, so the focus could still be on YES from an earlier showing.
    no_->setFocus();
}

// NO and Escape both end here. The base version is not called, so no rejected() or finished()
// signal is emitted.
void AreYouSureDlg::reject()
{
    hide();
}

// The title bar's close box counts as NO: the event is refused, so close() returns false and the
// window is only hidden.
void AreYouSureDlg::closeEvent(QCloseEvent* event)
{
    event->ignore();
    hide();
}

void AreYouSureDlg::OnYes()
{
    Log(log_, guilevel::kGui, "OnBnClickedOk");
    // Hidden before the callback runs, so the question is off the screen while the application
    // closes; an empty callback leaves just the hiding.
    hide();
    if (closeApplication_)
        closeApplication_();
}

SensorFault::SensorFault(QWidget* parent) : QDialog(parent)
{
    setObjectName("SensorFault");
    setWindowTitle("Sensor Fault");
    setModal(false);
    auto* layout = new QVBoxLayout(this);
    auto* warning = BoldLabel("Warning - Sensor is in Fault", this, 12);
    warning->setStyleSheet("color: #c00000;");
    layout->addWidget(warning);
    auto* advice = new QLabel("The following FAULT conditions have occured.  Please power down the sensor.", this);
    advice->setWordWrap(true);
    layout->addWidget(advice);
    for (int i = 0; i < 2; ++i) {
        lines_[i] = new QLabel("Fault List", this);
        lines_[i]->setObjectName(i == 0 ? "1247" : "1248");
        lines_[i]->setFrameShape(QFrame::Panel);
        lines_[i]->setFrameShadow(QFrame::Sunken);
        lines_[i]->setMinimumHeight(22);
        layout->addWidget(lines_[i]);
    }
    auto* ok = new QPushButton("OK", this);
    ok->setObjectName("IDOK");
    connect(ok, &QPushButton::clicked, this, &QDialog::hide);
    layout->addWidget(ok, 0, Qt::AlignCenter);
}

void SensorFault::Create()
{
    initialised_ = true;
}

void SensorFault::ShowWithoutFocus()
{
    // Must be set before show(), or the window would take the keyboard from the one in use.
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    show();
}

void SensorFault::SetFaultTexts(const std::string& head1, const std::string& head2)
{
    // Texts that come before Create() are dropped, not kept for later; the labels stay at "Fault
    // List".
    if (!initialised_)
        return;
    // Longer texts are cut to kTextChars bytes; an empty one blanks its line.
    lines_[0]->setText(QString::fromStdString(head1.substr(0, kTextChars)));
    lines_[1]->setText(QString::fromStdString(head2.substr(0, kTextChars)));
    repaint();
}

// Head 2 reads the second line; every other number reads the first.
QString SensorFault::Line(int head) const
{
    return lines_[head == 2 ? 1 : 0]->text();
}

SystemStartDlg::SystemStartDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName("SystemStartDlg");
    setWindowTitle("WARNING");
    setModal(false);
    auto* layout = new QVBoxLayout(this);
    auto* unable = BoldLabel("UNABLE TO START", this, 14);
    unable->setStyleSheet("color: #c00000;");
    layout->addWidget(unable);
    layout->addWidget(BoldLabel("SYSTEM NOT INITIALIZED", this, 12));
    // Its OK and Cancel are hidden: the close box hides the window.
    auto* ok = new QPushButton("OK", this);
    auto* cancel = new QPushButton("Cancel", this);
    ok->hide();
    cancel->hide();
    resize(320, 140);
}

}  // namespace ysolde
