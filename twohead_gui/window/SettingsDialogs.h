#pragma once
// The five settings dialogs of the control panel. Each is modeless, made once and shown again on
// later requests; its visible OK applies and hides it, Enter and Esc only hide it. Typed numbers
// are read as the leading number of their text and limited as the panel's rules say
// (`ControlRules`). Controls carry their dialog ids in their object names ("c1077") so tests find
// them.
#include "twohead_gui/ControlRules.h"
#include "twohead_gui/GuiSettingsFile.h"

#include <QDialog>

#include <array>
#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace ysolde {

class ControlDlg;

// A dialog of the panel: Enter and Esc hide it without applying.
class PanelDialog : public QDialog {
    Q_OBJECT

public:
    PanelDialog(ControlDlg& panel, const QString& title);
    QPushButton* OkButton() const { return ok_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void AddOk(int id = 1006);
    // The visible OK's work; false keeps the dialog open (a refused value).
    virtual bool Apply() = 0;

    ControlDlg& panel_;
    QPushButton* ok_ = nullptr;
};

class ArchiveDlg final : public PanelDialog {
    Q_OBJECT

public:
    explicit ArchiveDlg(ControlDlg& panel);
    void Refresh();
    void ChooseDataFolder();
    void ChooseJobFolder();

private:
    bool Apply() override;
    QLabel* dataFolder_;
    QLabel* jobFolder_;
    QLineEdit* fileTag_;
    QLineEdit* fileTime_;
};

class EcIpAddressDlg final : public PanelDialog {
    Q_OBJECT

public:
    explicit EcIpAddressDlg(ControlDlg& panel);
    void Refresh();
    // Asked when both heads are left disabled; true goes on. Tests replace it.
    std::function<bool()> confirmBothDisabled;

private:
    bool Apply() override;
    QCheckBox* connect1_;
    QLineEdit* address1_;
    QCheckBox* connect2_;
    QLineEdit* address2_;
};

class GraphSelectionDlg final : public PanelDialog {
    Q_OBJECT

public:
    explicit GraphSelectionDlg(ControlDlg& panel);

private:
    bool Apply() override;
    void TakeRadios();
    std::array<QRadioButton*, 3> type_{};
    std::array<QRadioButton*, 2> colour_{};
    QRadioButton* horizontal_;
    QRadioButton* vertical_;
    QLineEdit* rangeMin_;
    QLineEdit* rangeMax_;
    QLineEdit* intensityMin_;
    QLineEdit* intensityMax_;
    QLineEdit* lidar1Min_;
    QLineEdit* lidar1Max_;
    QLineEdit* lidar2Min_;
    QLineEdit* lidar2Max_;
    QLineEdit* pixelSize_;
    QCheckBox* filter_;
    QLineEdit* minIntensity_;
    QComboBox* pointsPerLos_;
    QCheckBox* flip1_;
    QCheckBox* flip2_;
    int graphType_ = 2, colourScale_ = 1, alignment_ = 0;
};

class GUI_CFG final : public PanelDialog {
    Q_OBJECT

public:
    explicit GUI_CFG(ControlDlg& panel);
    void Refresh(const GuiConfiguration& config);

    // A rotation field's text after typing: cut to 6 characters, then the first character that
    // is not a letter, digit, '_', '.' or '-' removed.
    static QString CleanRotationText(const QString& typed);

private:
    bool Apply() override;
    QCheckBox* flip1_;
    QCheckBox* flip2_;
    std::array<QLineEdit*, 4> rotations_{};  // Y head 1, Y head 2, Z head 1, Z head 2
};

class SensorParametersDlg final : public PanelDialog {
    Q_OBJECT

public:
    explicit SensorParametersDlg(ControlDlg& panel);
    // Shown with the panel's values and the index the heads report.
    void Refresh(double refractiveIndex);
    void ApplyLaserPowerNow();

private:
    bool Apply() override;
    double index_ = 1.34;
    QLineEdit* swath_;
    QLineEdit* minRange_;
    QLineEdit* maxRange_;
    QComboBox* powerA_;
    QComboBox* powerB_;
    QLineEdit* losPerLine_;
    QComboBox* pointsPerLos_;
};

}  // namespace ysolde
