#pragma once
// The point view's two small dialogs: the information of a picked point, and the page that
// describes the view's mouse and key controls (F1).
#include "point_viewer/ProcessedPoint.h"

#include <QDialog>

class QLabel;

namespace pollenar {

// "Point Information": coordinates, angles, range with SNR and saturation, peak position. The
// texts are made again from the point whenever the dialog is activated.
class PtCloudDlg final : public QDialog {
    Q_OBJECT

public:
    explicit PtCloudDlg(QWidget* parent = nullptr);
    void SetPoint(const ProcessedPoint& point);
    // The four value texts (coordinates, angles, range line, peak).
    QString CoordinatesText() const;
    QString AnglesText() const;
    QString RangeText() const;
    QString PeakText() const;

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void FormatTexts();
    ProcessedPoint point_;
    QLabel* coordinates_;
    QLabel* angles_;
    QLabel* range_;
    QLabel* peak_;
};

// "Help: controlling view and the data-display modes": a fixed page; OK hides it and the next
// F1 shows the same window where it was.
class ViewControlsHelpDlg final : public QDialog {
    Q_OBJECT

public:
    explicit ViewControlsHelpDlg(QWidget* parent = nullptr);
    bool IsShown() const { return shown_; }
    void SetShown(bool shown) { shown_ = shown; }
    void OnOK();

private:
    bool shown_ = true;
};

}  // namespace pollenar
