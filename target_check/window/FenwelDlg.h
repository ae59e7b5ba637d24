#pragma once
// Fenwel's dialog: thirteen numeric fields laid out like the target board (108 top left, 106
// top right, 102 bottom left, 100 bottom right), the distances and their differences from the
// survey between the targets they join, the sensor id and notes of the record log, and the
// survey picture. The calculation and the log are fenwel::Calculate and fenwel::RecordLog.
#include <QDialog>
#include <QString>

#include <array>
#include <functional>

#include "target_check/RecordLog.h"

class NumericEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class SurveyDlg;

class FenwelDlg : public QDialog {
    Q_OBJECT

public:
    // Asks for the new log's path, offering `suggested`; empty when the operator cancels.
    using ChooseLogFile = std::function<QString(const QString& suggested)>;
    // Asks whether the existing file at `path` may be replaced by a new log; false keeps it.
    using ConfirmReplace = std::function<bool(const QString& path)>;

    explicit FenwelDlg(QWidget* parent = nullptr);
    ~FenwelDlg() override;

    void SetChooseLogFile(ChooseLogFile choose) { chooseLogFile_ = std::move(choose); }
    void SetConfirmReplace(ConfirmReplace confirm) { confirmReplace_ = std::move(confirm); }

    // The controls, for the program's tests.
    NumericEdit* Field(int index) const { return fields_[static_cast<size_t>(index)]; }
    QLabel* DistanceLabel(int pair) const { return distanceLabels_[static_cast<size_t>(pair)]; }
    QLabel* DifferenceLabel(int pair) const { return differenceLabels_[static_cast<size_t>(pair)]; }
    QLineEdit* SensorIdEdit() const { return sensorId_; }
    QPlainTextEdit* NotesEdit() const { return notes_; }
    QLineEdit* StatusLine() const { return status_; }
    QPushButton* CalculateButton() const { return calculate_; }
    QPushButton* ToggleSurveyButton() const { return toggleSurvey_; }
    QPushButton* AppendRecordButton() const { return appendRecord_; }
    QPushButton* SaveRecordButton() const { return saveRecord_; }
    QPushButton* ClearButton() const { return clear_; }
    SurveyDlg* Survey() const { return survey_; }
    bool Calculated() const { return calculated_; }
    const fenwel::TargetCheckResult& Result() const { return result_; }
    const fenwel::RecordLog& Log() const { return log_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void done(int result) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void OnCalculate();
    void OnToggleSurvey();
    void OnSaveRecord();
    void OnAppendRecord();
    void WriteRecord();
    QWidget* MakeTargetGroup(fenwel::Target target);
    QWidget* MakePairBox(int pair);

    std::array<NumericEdit*, 13> fields_{};
    std::array<QLabel*, 6> distanceLabels_{};
    std::array<QLabel*, 6> differenceLabels_{};
    QLineEdit* sensorId_ = nullptr;
    QPlainTextEdit* notes_ = nullptr;
    QLineEdit* status_ = nullptr;
    QPushButton* calculate_ = nullptr;
    QPushButton* toggleSurvey_ = nullptr;
    QPushButton* appendRecord_ = nullptr;
    QPushButton* saveRecord_ = nullptr;
    QPushButton* clear_ = nullptr;
    QPushButton* close_ = nullptr;
    SurveyDlg* survey_ = nullptr;

    bool calculated_ = false;
    fenwel::TargetReadings readings_;
    fenwel::TargetCheckResult result_;
    fenwel::RecordLog log_;
    ChooseLogFile chooseLogFile_;
    ConfirmReplace confirmReplace_;
};
