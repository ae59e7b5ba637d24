/*
 * Builds a band with a grid of two-colour lamps, a text for the laser powers and an emergency stop
 * button, and lets its owner update them. Lamps are kept in an array under fixed indices, and
 * positions without a lamp stay null, which the index checks rely on. Every lamp starts red until
 * it is set. A press of the button is only passed on as a signal; whoever connects to it has to
 * act.
 */
#include "twohead_gui/window/ControlPanelArea.h"

#include "twohead_gui/window/Led.h"
#include "twohead_gui/window/StatusText.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace ysolde {

ControlPanelArea::ControlPanelArea(QWidget* parent) : QFrame(parent)
{
    setObjectName("ControlDlg");
    setFrameShape(QFrame::StyledPanel);
    auto* row = new QHBoxLayout(this);

    auto* status = new QGroupBox("Connection Status", this);
    auto* grid = new QGridLayout(status);
    const QPixmap green = LED::LampImage(LED::kGreen);
    const QPixmap red = LED::LampImage(LED::kRed);
    // Slot 0 must be green and slot 1 red, because SetStatusLamp picks the colour by slot number.
    // The caption goes into the next column, so each lamp takes two.
    auto addLamp = [&](int index, int r, int c, const char* name) {
        auto* lamp = new LED(status);
        lamp->setObjectName(QString("lamp%1").arg(index));
        lamp->SetSlotImage(0, green);
        lamp->SetSlotImage(1, red);
        lamp->SetLampState(1);
        lamps_[static_cast<size_t>(index)] = lamp;
        grid->addWidget(lamp, r, c);
        grid->addWidget(new QLabel(name, status), r, c + 1);
    };
    addLamp(kSensorOk, 0, 0, "Sensor OK");
    const char* heads[] = {"Head 1", "Head 2"};
    // Head 1 uses columns 2 and 3, head 2 columns 4 and 5, with the heading across both.
    for (int h = 0; h < 2; ++h) {
        grid->addWidget(new QLabel(heads[h], status), 1, 2 * h + 2, 1, 2);
        addLamp(h == 0 ? 1 : 2, 2, 2 * h + 2, "Comm");
        addLamp(h == 0 ? 4 : 6, 3, 2 * h + 2, "PPS");
        addLamp(h == 0 ? 5 : 7, 4, 2 * h + 2, "ZDA");
        addLamp(h == 0 ? 9 : 10, 5, 2 * h + 2, "CTD");
    }
    row->addWidget(status);

    auto* laser = new QGroupBox("Active Laser Power", this);
    auto* laserLayout = new QHBoxLayout(laser);
    power_ = new QLabel("   0     0", laser);
    power_->setObjectName("activePower");
    QFont mono("Monospace");
    mono.setStyleHint(QFont::TypeWriter);
    power_->setFont(mono);
    laserLayout->addWidget(power_);
    row->addWidget(laser);
    row->addStretch(1);

    estop_ = new QPushButton("EStop", this);
    estop_->setObjectName("EStop");
    estop_->setMinimumSize(90, 60);
    estop_->setStyleSheet("QPushButton { background: #d00000; color: white; font-weight: bold; font-size: 16px; }");
    connect(estop_, &QPushButton::clicked, this, &ControlPanelArea::EStopPressed);
    row->addWidget(estop_);
}

void ControlPanelArea::SetStatusLamp(int index, bool on)
{
    // The null test is needed besides the range: index 3 is within it but has no lamp.
    if (index < 1 || index >= kLampCount || !lamps_[static_cast<size_t>(index)])
        return;
    lamps_[static_cast<size_t>(index)]->SetLampState(on ? 0 : 1);
}

// Gives -1 for an index without a lamp, so a caller can tell that from red, which is 1.
int ControlPanelArea::LampState(int index) const
{
    if (index < 1 || index >= kLampCount || !lamps_[static_cast<size_t>(index)])
        return -1;
    return lamps_[static_cast<size_t>(index)]->LampState();
}

void ControlPanelArea::SetActiveLaserPower(int code1, int code2)
{
    power_->setText(QString::fromStdString(LaserPowerText(code1) + "  " + LaserPowerText(code2)));
}

QString ControlPanelArea::ActiveLaserPowerText() const
{
    return power_->text();
}

}  // namespace ysolde
