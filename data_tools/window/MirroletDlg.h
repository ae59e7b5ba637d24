#pragma once
// Mirrolet's dialog: choose a .raa archive and it is converted into CSV beside it (in its
// folder's "csv" folder) on the conversion worker; STOP ends a conversion after the scan line
// being written; the four rotation boxes turn each head's points into the common frame; the
// status text, the two paths and the progress bar show the job. The conversion itself is
// mirrolet::ConvertRaa, run by mirrolet::ConversionWorker.
#include <QDialog>
#include <QString>

#include <array>
#include <functional>
#include <memory>

#include "data_tools/ConversionWorker.h"
#include "data_tools/RaaToCsv.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTimer;

class MirroletDlg : public QDialog {
    Q_OBJECT

public:
    // Asks for the archive to convert; empty when the operator cancels.
    using ChooseFile = std::function<QString()>;
    // Shows an error message (a message box with an OK button unless a test replaces it).
    using ShowMessage = std::function<void(const QString& text)>;

    explicit MirroletDlg(QWidget* parent = nullptr);
    ~MirroletDlg() override;

    void SetChooseFile(ChooseFile choose) { chooseFile_ = std::move(choose); }
    void SetMessageBox(ShowMessage show) { showMessage_ = std::move(show); }

    // Converts `path` as if it had been chosen in the open-file dialog (the command line's
    // archive comes this way).
    void SelectFile(const QString& path);

    // The controls, for the program's tests.
    QPushButton* SelectButton() const { return select_; }
    QPushButton* StopButton() const { return stop_; }
    QPushButton* ExitButton() const { return exit_; }
    QLineEdit* RotationEdit(int box) const { return rotationEdits_[static_cast<size_t>(box)]; }
    QProgressBar* Progress() const { return progress_; }
    QLabel* StatusText() const { return status_; }
    QLabel* CsvLabel() const { return csvLabel_; }
    QLabel* InputPath() const { return inputPath_; }
    QLabel* CsvPath() const { return csvPath_; }
    // The damaged stretches the last conversion skipped, one a row; hidden when there are none.
    QListWidget* SkippedList() const { return skipped_; }
    const mirrolet::ConversionWorker& Worker() const { return *worker_; }

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void OnSelectRaaFile();
    void OnStop();
    void OnTimer();
    void OnWorkerChanged();
    void ShowError(const QString& text);
    // Keeps the dialog tall enough for its wrapped status text at its width, growing it when
    // the content grew.
    void FitToContent();

    std::array<QLineEdit*, mirrolet::RotationBoxes::kBoxes> rotationEdits_{};
    QPushButton* select_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* exit_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* csvLabel_ = nullptr;
    QLabel* inputPath_ = nullptr;
    QLabel* csvPath_ = nullptr;
    QListWidget* skipped_ = nullptr;
    QTimer* timer_ = nullptr;
    bool fitting_ = false;

    ChooseFile chooseFile_;
    ShowMessage showMessage_;
    uint64_t reportedFailure_ = 0;  // the job whose failure was already shown
    uint64_t reportedSkips_ = 0;    // the job whose skipped stretches went to the console
    mirrolet::RotationBoxes rotations_;
    // Last: the worker's job is stopped and joined before the boxes and controls it reports to go.
    std::unique_ptr<mirrolet::ConversionWorker> worker_;
};
