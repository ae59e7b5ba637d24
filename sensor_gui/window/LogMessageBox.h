#pragma once
// Every message box of the main window and its commands: the text is first written to the
// daily log (kind 6: the log file only, never the message window), then shown. Returns the
// button pressed as the programs number them (IDOK 1, IDYES 6, IDNO 7).
#include <QString>

#include <functional>

class QWidget;
class StatusLog;

class LogMessageBox {
public:
    enum class Type { Ok, Warning, Information, YesNo };
    static constexpr int kIdOk = 1;
    static constexpr int kIdYes = 6;
    static constexpr int kIdNo = 7;

    // What shows a box and returns the button; tests put their own in place of the dialog.
    using Presenter = std::function<int(QWidget* parent, const QString& text, Type type)>;

    explicit LogMessageBox(QWidget* parent, StatusLog* logger = nullptr);

    void SetLogger(StatusLog* logger) { logger_ = logger; }
    StatusLog* Logger() const { return logger_; }
    void SetPresenter(Presenter presenter) { presenter_ = std::move(presenter); }

    int Show(const QString& text, Type type = Type::Ok);
    bool AskYesNo(const QString& text) { return Show(text, Type::YesNo) == kIdYes; }

    // The platform message box ("Brennic GUI" caption).
    static int ShowBox(QWidget* parent, const QString& text, Type type);

private:
    QWidget* parent_;
    StatusLog* logger_;
    Presenter presenter_;
};
