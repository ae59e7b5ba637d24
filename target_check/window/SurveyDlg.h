#pragma once
// The survey picture beside Fenwel's dialog: the target board with its four numbered targets,
// the six distances the check uses and their surveyed values. Modeless, kept when hidden.
#include <QDialog>

class SurveyDlg : public QDialog {
    Q_OBJECT

public:
    explicit SurveyDlg(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
