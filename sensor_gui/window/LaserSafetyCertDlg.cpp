/*
 * Shows a laser warning and returns success only once the key control password has been accepted.
 * DoModal empties the field and runs the dialog; Enter in the field and the Accept button both
 * lead to accept, which passes the text to the password check and acts on its outcome. A refusal
 * leaves the dialog open for another try, while the last allowed failure closes it as rejected,
 * just as Do Not Accept does.
 */
#include "sensor_gui/window/LaserSafetyCertDlg.h"
#include "sensor_gui/window/StopKeeper.h"
#include <cmath>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "guikit/CColorListBox.h"

namespace {

// The Class 3B warning label, drawn rather than carried as an image file.
class LaserWarningLabel final : public QWidget {
public:
    // The size is fixed because paintEvent works with pixel offsets chosen for it.
    explicit LaserWarningLabel(QWidget* parent) : QWidget(parent) { setFixedSize(140, 120); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Keeps the bottom 30 pixels free for the caption. At 140 by 120 the triangle runs from y
        // = 4 to y = 90, and the caption starts at 92.
        const QRectF area = rect().adjusted(6, 4, -6, -30);
        QPainterPath triangle;
        triangle.moveTo(area.center().x(), area.top());
        triangle.lineTo(area.right(), area.bottom());
        triangle.lineTo(area.left(), area.bottom());
        // Draws the left side back up to the apex; without it the outline would stay open there.
        triangle.closeSubpath();
        p.fillPath(triangle, QColor(255, 205, 0));
        p.setPen(QPen(Qt::black, 4));
        p.drawPath(triangle);
        const QPointF centre(area.center().x(), area.bottom() - area.height() * 0.33);
        // Set only after the triangle is outlined, since drawPath would otherwise fill it with
        // black.
        p.setBrush(Qt::black);
        p.drawEllipse(centre, 5, 5);
        p.setPen(QPen(Qt::black, 2));
        // Eight rays, 45 degrees apart, run from 9 to 17 pixels from the centre, leaving a gap
        // around the dot. As y grows downwards, ray 2 at 90 degrees points down.
        for (int ray = 0; ray < 8; ++ray) {
            const double angle = ray * 3.14159265 / 4;
            p.drawLine(centre + QPointF(9 * std::cos(angle), 9 * std::sin(angle)),
                       centre + QPointF(17 * std::cos(angle), 17 * std::sin(angle)));
        }
        // The beam covers ray 0 and carries on to x = 126.
        p.drawLine(centre, QPointF(area.right() - 8, centre.y()));
        QFont font = p.font();
        font.setBold(true);
        font.setPointSize(8);
        p.setFont(font);
        p.drawText(QRectF(0, height() - 28, width(), 28), Qt::AlignCenter, "LASER RADIATION\nCLASS 3B");
    }
};

}  // namespace

LaserSafetyCertDlg::LaserSafetyCertDlg(const QString& keyControlPassword, MessageSink* logger, QWidget* parent)
    : QDialog(parent),
      messages_(new CColorListBox(this)),
      password_(new QLineEdit(this)),
      accept_(new QPushButton("Accept", this)),
      doNotAccept_(new QPushButton("Do Not Accept", this)),
      check_(keyControlPassword.toStdString(), kMaxFailures, "Laser safety certification", logger),
      showMessage_([](QWidget* owner, const QString& caption, const QString& text) {
          // Blocks until Ok is pressed, so accept goes on only after the operator has closed the
          // message.
          QMessageBox::warning(owner, caption, text, QMessageBox::Ok);
      })
{
    setWindowTitle("Laser Safety Certification");
    messages_->setFrameShadow(QFrame::Sunken);
    // Room for seven lines, the number AddNotice adds; change both together.
    messages_->setMinimumSize(620, 7 * CColorListBox::kItemHeight + 8);
    auto* prompt = new QLabel("Please Enter the Key Control Password below:", this);
    prompt->setAlignment(Qt::AlignHCenter);
    password_->setEchoMode(QLineEdit::Password);
    password_->setObjectName("password");
    // With auto-default on, Enter in the password field could also click a button, and one key
    // press would then reach accept twice.
    accept_->setAutoDefault(false);
    doNotAccept_->setAutoDefault(false);
    connect(password_, &QLineEdit::returnPressed, this, &LaserSafetyCertDlg::accept);
    connect(accept_, &QPushButton::clicked, this, &LaserSafetyCertDlg::accept);
    connect(doNotAccept_, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });

    auto* top = new QHBoxLayout;
    top->addWidget(new LaserWarningLabel(this), 0, Qt::AlignTop);
    top->addWidget(messages_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(accept_);
    buttons->addWidget(doNotAccept_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(prompt);
    layout->addWidget(password_);
    layout->addLayout(buttons);
    AddNotice();
}

void LaserSafetyCertDlg::AddNotice()
{
    // Red sits in the lowest byte here, the reverse of the usual 0xRRGGBB order.
    constexpr uint32_t kRed = 0x0000FF;
    constexpr uint32_t kBlack = 0x000000;
    messages_->AddLine("    WARNING!", kRed);
    messages_->AddLine("", kRed);
    messages_->AddLine("    This system emits Class 3B laser radiation.  A single laser pulse emitted directly", kBlack);
    messages_->AddLine("    into the eye can cause serious eye damage and possible blindness. This system", kBlack);
    messages_->AddLine("    is password protected so only trained personnel can operate the system. The", kBlack);
    messages_->AddLine("    operator verifies they have read the Laser Safety documents and warnings included", kBlack);
    messages_->AddLine("    with the system. ", kBlack);
}

int LaserSafetyCertDlg::DoModal()
{
    // The same dialog can be run again, so text left from an earlier run is removed first.
    password_->clear();
    password_->setFocus();
    // As the program's other dialogs: the rest of the program waits, the emergency stop does not.
    return RunModal(*this) == QDialog::Accepted ? 1 : 0;
}

// Overrides QDialog::accept, so the dialog cannot be accepted by that route without the password
// check.
void LaserSafetyCertDlg::accept()
{
    const std::string entered = password_->text().toStdString();
    switch (check_.Check(entered)) {
    case PasswordCheck::Outcome::NoAttempt:
        // The dialog stays open, with no message and the field untouched.
        return;
    case PasswordCheck::Outcome::Accepted:
        password_->clear();
        // Named with its class because a plain accept() would call this method again.
        QDialog::accept();
        return;
    case PasswordCheck::Outcome::Refused:
        // Emptied before the message appears, so the next try starts from a blank field.
        password_->clear();
        showMessage_(this, "Brennic GUI", "Invalid Password!");
        return;
    case PasswordCheck::Outcome::RefusedLastAttempt:
        password_->clear();
        showMessage_(this, "Brennic GUI", "Invalid Password!");
        // Closes only after the message has been dismissed, and DoModal then returns 0.
        done(QDialog::Rejected);
        return;
    }
}

void LaserSafetyCertDlg::keyPressEvent(QKeyEvent* event)
{
    // Escape never dismisses the certification: only "Do Not Accept" or the close box do.
    if (event->key() == Qt::Key_Escape) {
        // Handled here because QDialog's own handler would turn Escape into a reject.
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
