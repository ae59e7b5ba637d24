#pragma once
// The band at the top of Ysolde's main window where the control panel lives. Until the full
// panel (settings, Start Scan, archive and replay controls, window buttons) takes its place, it
// carries what the main window drives today: the status lamps (Sensor OK, per head Comm, PPS,
// ZDA, CTD), the active laser powers the heads report, and the EStop button.
#include <QFrame>

#include <array>

class LED;
class QLabel;
class QPushButton;

namespace ysolde {

class ControlPanelArea : public QFrame {
    Q_OBJECT

public:
    // Lamp indices: 1 head-1 Comm, 2 head-2 Comm, 4 head-1 PPS, 5 head-1 ZDA, 6 head-2 PPS,
    // 7 head-2 ZDA, 8 Sensor OK, 9 head-1 CTD, 10 head-2 CTD.
    static constexpr int kLampCount = 11;
    static constexpr int kSensorOk = 8;

    explicit ControlPanelArea(QWidget* parent = nullptr);

    // Green when on, red when off; other indices do nothing.
    void SetStatusLamp(int index, bool on);
    // The lamp's slot: 0 green, 1 red, -1 never set (or no such lamp).
    int LampState(int index) const;
    // The powers of the codes the heads report (a code outside 1..12 shows "?").
    void SetActiveLaserPower(int code1, int code2);
    QString ActiveLaserPowerText() const;
    QPushButton* EStopButton() const { return estop_; }

signals:
    void EStopPressed();

private:
    std::array<LED*, kLampCount> lamps_{};
    QLabel* power_;
    QPushButton* estop_;
};

}  // namespace ysolde
