/*
 * Binds the buttons of a modal dialog to a PanTiltControl and paints that control's view back onto
 * the widgets. A button change calls the matching handler of the control, which sends its commands
 * through Requests and puts its questions through DialogsSwitch; ShowView then copies the
 * resulting view to the buttons, texts and lamp. The timer repeats that cycle once a second
 * between show and hide. After each such event the buttons show what the control holds, not what
 * was clicked.
 */
#include "sensor_gui/window/InstrumentPower.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "guikit/CXGroupBox.h"
#include "guikit/StatusLog.h"
#include "guikit/TwoStateButton.h"
#include "sensor_gui/SensorComm.h"
#include "sensor_gui/TopsideParams.h"

// Turns the control's requests into SensorComm calls. It holds references only, so the SensorComm
// passed to the dialog must outlive the dialog.
class InstrumentPower::Requests final : public PanTiltRequests {
public:
    Requests(SensorComm& comm, InstrumentPower& owner) : comm_(comm), owner_(owner) {}
    void RequestPanTiltPower(bool on) override { comm_.RequestPanTiltPower(on ? 1 : 0); }
    // Homing uses the same call as a move: the first argument is 1 and both angles are 0, where a
    // plain move passes 0 and the real angles.
    void RequestPanTiltHome() override { comm_.RequestPanTiltMove(1, 0.0f, 0.0f, 0); }
    void RequestPanTiltMove(float pan, float tilt) override { comm_.RequestPanTiltMove(0, pan, tilt, 0); }
    void RequestPanTiltZero() override { comm_.RequestPanTiltZero(); }
    // This one sends nothing to the sensor; it is raised as a signal of the dialog.
    void ResetPanTiltEntries() override { emit owner_.ResetPanTiltEntries(); }

private:
    SensorComm& comm_;
    InstrumentPower& owner_;
};

// The control keeps one FormDialogs for its life; this one forwards to whichever is set.
class InstrumentPower::DialogsSwitch final : public FormDialogs {
public:
    // The target is not owned and is used without a null check, so it must never be null;
    // SetFormDialogs sees to that.
    explicit DialogsSwitch(FormDialogs* target) : target_(target) {}
    void Set(FormDialogs* target) { target_ = target; }
    void Warn(const std::string& text) override { target_->Warn(text); }
    bool Ask(const std::string& question) override { return target_->Ask(question); }

private:
    FormDialogs* target_;
};

namespace {

float StowAngle(const CFGParams_GUI& params, const char* key, float fallback)
{
    // The fallback is returned whenever GetFloat gives false, so without a PAN_STOW_DEG entry the
    // pan stow angle is 90.
    float value = fallback;
    return params.GetFloat(key, value) ? value : fallback;
}

QColor LampColor(PanTiltControlView::Lamp lamp)
{
    switch (lamp) {
    case PanTiltControlView::Lamp::Red: return {255, 0, 0};
    case PanTiltControlView::Lamp::LightYellow: return {255, 255, 128};
    case PanTiltControlView::Lamp::Green: return {0, 255, 0};
    // Grey leaves the switch and shares the final return, which also covers a value outside the
    // enumeration.
    case PanTiltControlView::Lamp::Grey: break;
    }
    return {100, 100, 100};
}

TwoStateButton* MakeButton(const QString& off, const QString& on, QWidget* parent)
{
    auto* button = new TwoStateButton(off, on, parent);
    button->SetColors(QColor(225, 225, 225), Qt::black, QColor(60, 150, 60), Qt::white);
    button->setMinimumSize(110, 34);
    return button;
}

}  // namespace

// Members are built in the order the class declares them, not the order of this list. The control
// receives references to the requests and dialogs objects, so those must stay declared before it;
// they are then also destroyed after it.
InstrumentPower::InstrumentPower(SensorComm& comm, StatusLog* log, const CFGParams_GUI& params, QWidget* parent)
    : QDialog(parent),
      requests_(std::make_unique<Requests>(comm, *this)),
      boxes_(std::make_unique<LoggedMessageBoxes>(this, log)),
      dialogs_(std::make_unique<DialogsSwitch>(boxes_.get())),
      control_(std::make_unique<PanTiltControl>(*requests_, *dialogs_, StowAngle(params, "PAN_STOW_DEG", 90.0f),
                                                StowAngle(params, "TILT_STOW_DEG", 20.0f))),
      power_(MakeButton("Pan Tilt Power", "Pan Tilt Power", this)),
      home_(MakeButton("Find", "Finding Home", this)),
      override_(MakeButton("Override", "Override", this)),
      stow_(MakeButton("Stow", "Stow", this)),
      close_(new QPushButton("Close", this)),
      lamp_(new QLabel(this)),
      stateText_(new QLabel(this)),
      stowText_(new QLabel(this))
{
    setWindowTitle("Pan/Tilt Control");
    setModal(true);
    power_->setObjectName("power");
    home_->setObjectName("home");
    override_->setObjectName("override");
    stow_->setObjectName("stow");
    lamp_->setFixedSize(26, 26);
    stateText_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    stateText_->setMinimumWidth(260);
    stateText_->setMinimumHeight(28);
    stowText_->setMinimumWidth(200);

    auto* homeBox = new CXGroupBox("Home", this);
    homeBox->ApplyDialogStyle();
    auto* homeLayout = new QGridLayout(homeBox);
    homeLayout->addWidget(home_, 0, 0);
    homeLayout->addWidget(override_, 0, 1);
    auto* lampRow = new QHBoxLayout;
    lampRow->addWidget(lamp_);
    lampRow->addWidget(new QLabel("Home / Zero Status", homeBox));
    lampRow->addStretch();
    // The lamp row spans both columns, below Find and Override.
    homeLayout->addLayout(lampRow, 1, 0, 1, 2);

    auto* stowBox = new CXGroupBox("Stow", this);
    stowBox->ApplyDialogStyle();
    auto* stowLayout = new QHBoxLayout(stowBox);
    stowLayout->addWidget(stow_);
    stowLayout->addWidget(stowText_, 1);

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(stateText_, 1);
    bottom->addWidget(close_);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(power_);
    layout->addWidget(homeBox);
    layout->addWidget(stowBox);
    layout->addLayout(bottom);

    // The handler runs first and ShowView second, so a press the control does not take up is
    // undone on the button at once. The other three buttons work the same way.
    connect(power_, &TwoStateButton::valueChanged, this, [this] {
        control_->OnPowerSwitch();
        ShowView();
    });
    connect(home_, &TwoStateButton::valueChanged, this, [this] {
        control_->OnHome();
        ShowView();
    });
    connect(override_, &TwoStateButton::valueChanged, this, [this] {
        control_->OnOverride();
        ShowView();
    });
    connect(stow_, &TwoStateButton::valueChanged, this, [this] {
        control_->OnStow();
        ShowView();
    });
    connect(close_, &QPushButton::clicked, this, &QDialog::reject);
    // Only the interval is set here; showEvent starts the timer.
    timer_.setInterval(kTimerMs);
    connect(&timer_, &QTimer::timeout, this, &InstrumentPower::Tick);
    ShowView();
}

// Defined here because Requests and DialogsSwitch are complete types only in this file, and
// unique_ptr needs the complete type to delete them.
InstrumentPower::~InstrumentPower() = default;

void InstrumentPower::SetFormDialogs(FormDialogs* dialogs)
{
    // Null switches back to the message boxes. Other dialogs stay owned by the caller and must
    // live until they are replaced.
    dialogs_->Set(dialogs ? dialogs : boxes_.get());
}

QString InstrumentPower::StateText() const
{
    return stateText_->text();
}

QString InstrumentPower::StowText() const
{
    return stowText_->text();
}

void InstrumentPower::Tick()
{
    control_->OnTimer();
    ShowView();
}

void InstrumentPower::ShowView()
{
    const PanTiltControlView& v = control_->View();
    power_->SetValue(v.powerSwitch);
    home_->SetValue(v.homePressed);
    override_->SetValue(v.overridePressed);
    stow_->SetValue(v.stowPressed);
    stateText_->setText(QString::fromStdString(v.stateText));
    stowText_->setText(QString::fromStdString(v.stowText));
    const QColor c = LampColor(v.lamp);
    // The radius is half of the label's 26 pixels, which makes the square a disc. The colour goes
    // in as #rrggbb, so green becomes #00ff00.
    lamp_->setStyleSheet(QString("background-color: %1; border: 1px solid #404040; border-radius: 13px;").arg(c.name()));
}

void InstrumentPower::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The control is told of the opening before its view is drawn, so the first picture already
    // reflects it. The first tick follows one interval later.
    control_->OnOpen();
    ShowView();
    timer_.start();
}

void InstrumentPower::hideEvent(QHideEvent* event)
{
    // No ticks run while hidden, but SetStatus still reaches the control, and the next opening
    // shows the result.
    timer_.stop();
    QDialog::hideEvent(event);
}
