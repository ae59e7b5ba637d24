#pragma once
// Tarvo_Test's one window: per head an address, a CTD port and a time port; "Start CTD TCP"
// starts the CTD senders of the heads that are not Disabled and then switches their sending off
// and on (a head whose address or CTD port changed since gets a new sender at once, sending, and
// the window says so); "Start Time Sync TCP" starts the GPS time relay (once running it keeps its
// addresses, and a press with other ones says that they need a restart); the message window shows everything
// the program logs. The objects come into being when the dialog is first shown; closing it ends
// the relay (the CTD senders end with the program).
//
// Controls carry their resource numbers as object names ("1004" the head A mode box, ...), so
// tests and tools find them.
#include "devices/CtdSender.h"
#include "vehicle_sim/StatusLog.h"
#include "vehicle_sim/TimeSync.h"

#include <QDialog>
#include <QTimer>

#include <memory>
#include <string>

class CColorListBox;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class CTarvo_TestDlg : public QDialog {
    Q_OBJECT

public:
    static constexpr int kTimerMs = 250;
    static constexpr int kMaxWindowLines = 1024;
    static constexpr int kLinesAboveNewest = 7;
    // The heads' default addresses: loopback, so a bench run never sends to another machine.
    static constexpr const char* kDefaultAddressA = "127.0.0.1";
    static constexpr const char* kDefaultAddressB = "127.0.0.2";

    explicit CTarvo_TestDlg(QWidget* parent = nullptr);
    ~CTarvo_TestDlg() override;

    tarvo::StatusLog* Log() { return log_.get(); }
    CtdSender* Sender(int head) { return head == 0 ? senderA_.get() : senderB_.get(); }
    tarvo::TimeSync* Relay() { return relay_.get(); }
    CColorListBox* MessageWindow() { return messages_; }
    bool StartedUp() const { return startedUp_; }

    // One timer round (also called by the timer).
    void OnTimer();
    void OnStartCtd();
    void OnStartTimeSync();

    // Adds one message to the window by the window's rule: a message continues the previous
    // line (joined by a blank, cut to 255 characters) when that line does not end in a line end;
    // the window keeps at most 1,024 lines and scrolls to the newest.
    static void AddToWindow(CColorListBox& window, std::string& previous, bool& firstMessage, const std::string& message,
                            uint32_t color);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    struct Form {
        std::string addressA, addressB;
        int32_t ctdPortA = 0, ctdPortB = 0, timePortA = 0, timePortB = 0;
        float forcedTemperature = 0.0f;
    };

    void StartUp();
    Form ReadForm() const;
    void ModeChanged(int head);
    void StartCtdHead(int head, const Form& form);

    std::unique_ptr<tarvo::StatusLog> log_;
    std::unique_ptr<CtdSender> senderA_;
    std::unique_ptr<CtdSender> senderB_;
    std::unique_ptr<tarvo::TimeSync> relay_;
    bool startedA_ = false, startedB_ = false;
    // Where each started sender sends: a press with another address or port starts it anew.
    std::string sentToA_, sentToB_;
    int32_t sentPortA_ = 0, sentPortB_ = 0;
    // The time relay's destinations as started.
    std::string relayTo_;
    bool runningA_ = false, runningB_ = false;
    bool firstMessage_ = true;
    bool startedUp_ = false;
    std::string previousLine_;

    QComboBox* modeA_ = nullptr;
    QComboBox* modeB_ = nullptr;
    QLineEdit* addressA_ = nullptr;
    QLineEdit* addressB_ = nullptr;
    QLineEdit* ctdPortA_ = nullptr;
    QLineEdit* ctdPortB_ = nullptr;
    QLineEdit* timePortA_ = nullptr;
    QLineEdit* timePortB_ = nullptr;
    QCheckBox* force_ = nullptr;
    QLineEdit* temperature_ = nullptr;
    QPushButton* startCtd_ = nullptr;
    QLabel* ctdStatus_ = nullptr;
    QComboBox* serialPort_ = nullptr;
    QPushButton* startTimeSync_ = nullptr;
    QLabel* timeStatus_ = nullptr;
    CColorListBox* messages_ = nullptr;
    QTimer timer_;
};
