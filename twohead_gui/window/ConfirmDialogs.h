#pragma once
// Ysolde's small modeless dialogs, each made once on first need and afterwards only shown and
// hidden: the close confirmation (always on top), the sensor-fault warning with one line per
// head, and the start warning shown when Start Scan is pressed before the system is ready.
#include <QDialog>

#include <functional>

class QLabel;
class QPushButton;
class MessageSink;

namespace ysolde {

class AreYouSureDlg : public QDialog {
    Q_OBJECT

public:
    static constexpr const char* kCaption = "CONFIRM YOU WANT TO CLOSE APPLICATION";

    // `closeApplication` is the main window's; YES calls it.
    AreYouSureDlg(MessageSink* log, std::function<void()> closeApplication, QWidget* parent = nullptr);

    QPushButton* YesButton() const { return yes_; }
    QPushButton* NoButton() const { return no_; }

    // Shown without moving it, on top of the program's windows and active.
    void ShowOnTop();

protected:
    void reject() override;  // NO, Esc and the close box: hidden, nothing else
    void closeEvent(QCloseEvent* event) override;

private:
    void OnYes();

    MessageSink* log_;
    std::function<void()> closeApplication_;
    QPushButton* yes_;
    QPushButton* no_;
};

class SensorFault : public QDialog {
    Q_OBJECT

public:
    static constexpr int kWidth = 470;
    static constexpr int kHeight = 220;
    static constexpr int kTextChars = 255;

    explicit SensorFault(QWidget* parent = nullptr);

    // Fills the head lines (each cut to 255 characters) once the window exists; before, the
    // placeholders stay until the next refresh.
    void SetFaultTexts(const std::string& head1, const std::string& head2);
    QString Line(int head) const;
    bool Initialised() const { return initialised_; }
    // Makes the window (its first showing calls this).
    void Create();
    // Shows the window over the program's windows without taking the keys from the window the
    // operator is using.
    void ShowWithoutFocus();

private:
    bool initialised_ = false;
    QLabel* lines_[2];
};

class SystemStartDlg : public QDialog {
    Q_OBJECT

public:
    explicit SystemStartDlg(QWidget* parent = nullptr);
};

}  // namespace ysolde
