/*
 * Builds the bench window and turns its buttons into starts, pauses and restarts of the two CTD
 * senders and the time relay. The constructor lays out the controls and starts the timer; the
 * first show event runs StartUp, which creates the log before the senders and the relay that are
 * handed it. Each press works on a fresh copy of the fields from ReadForm, so typing alone changes
 * nothing that runs. Messages travel the other way: they wait in the log until OnTimer, on the
 * window's thread, moves them into the message list and refreshes the status labels.
 */
#include "vehicle_sim/window/TarvoTestDlg.h"

#include "devices/UdpLink.h"
#include "guikit/CColorListBox.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

// The whole number at the start of a text (0 when there is none), read without the locale.
int32_t LeadingInt(const std::string& text)
{
    const char* begin = text.c_str();
    while (*begin == ' ')
        ++begin;
    int32_t value = 0;
    // " 2009" gives 2009 and "20x" gives 20. An empty text or a number too large for 32 bits gives
    // 0, which StartCtdHead refuses as a port.
    const auto [end, ec] = std::from_chars(begin, text.c_str() + text.size(), value);
    return ec == std::errc() ? value : 0;
}

// The decimal point is a dot whatever the locale: "10.5" gives 10.5, but "10,5" gives 10.
float LeadingFloat(const std::string& text)
{
    const char* begin = text.c_str();
    while (*begin == ' ')
        ++begin;
    float value = 0.0f;
    const auto [end, ec] = std::from_chars(begin, text.c_str() + text.size(), value);
    return ec == std::errc() ? value : 0.0f;
}

QLineEdit* DigitsEdit(const char* id, const char* text, QWidget* parent)
{
    auto* edit = new QLineEdit(text, parent);
    edit->setObjectName(id);
    edit->setValidator(new QIntValidator(0, 65535, edit));
    return edit;
}

std::string OneDecimal(float value)
{
    // 48 characters hold the longest finite float: sign, 39 digits, point and one decimal make 42.
    char text[48];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, static_cast<double>(value), std::chars_format::fixed, 1);
    return ec == std::errc() ? std::string(text, end) : std::string("?");
}

// Only the shown text is trimmed; AddToWindow remembers the untrimmed line, whose end decides
// whether the next message joins it.
std::string TrimLineEnd(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

}  // namespace

CTarvo_TestDlg::CTarvo_TestDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName("102");
    setWindowTitle("Korvalunith               Nerix                 CTD & Time Sync Test App  v3.0");

    auto headGroup = [this](const char* title, const char* modeId, const char* addressId, const char* ctdId,
                            const char* zdaId, QComboBox*& mode, QLineEdit*& address, QLineEdit*& ctd,
                            QLineEdit*& zda) {
        auto* group = new QGroupBox(title, this);
        auto* grid = new QGridLayout(group);
        mode = new QComboBox(group);
        mode->setObjectName(modeId);
        address = new QLineEdit(group);
        address->setObjectName(addressId);
        address->setValidator(
            new QRegularExpressionValidator(QRegularExpression("[0-9]{1,3}(\\.[0-9]{1,3}){0,3}"), address));
        ctd = DigitsEdit(ctdId, "", group);
        zda = DigitsEdit(zdaId, "", group);
        grid->addWidget(mode, 0, 0, 1, 2);
        grid->addWidget(new QLabel("Sensor IP Address", group), 1, 0);
        grid->addWidget(address, 1, 1);
        grid->addWidget(new QLabel("CTD Port", group), 2, 0);
        grid->addWidget(ctd, 2, 1);
        grid->addWidget(new QLabel("ZDA Port", group), 3, 0);
        grid->addWidget(zda, 3, 1);
        return group;
    };
    QGroupBox* headA = headGroup("Head A", "1004", "1003", "1009", "1011", modeA_, addressA_, ctdPortA_, timePortA_);
    QGroupBox* headB = headGroup("Head B", "1008", "1007", "1010", "1012", modeB_, addressB_, ctdPortB_, timePortB_);

    auto* ctdGroup = new QGroupBox("CTD ", this);
    auto* ctdGrid = new QGridLayout(ctdGroup);
    force_ = new QCheckBox("Force CTD", ctdGroup);
    force_->setObjectName("1013");
    temperature_ = new QLineEdit(ctdGroup);
    temperature_->setObjectName("1014");
    startCtd_ = new QPushButton("Start CTD TCP", ctdGroup);
    startCtd_->setObjectName("4");
    ctdStatus_ = new QLabel(ctdGroup);
    ctdStatus_->setObjectName("1006");
    ctdGrid->addWidget(force_, 0, 0);
    ctdGrid->addWidget(new QLabel("Temp (C)", ctdGroup), 0, 1);
    ctdGrid->addWidget(temperature_, 0, 2);
    ctdGrid->addWidget(startCtd_, 1, 0, 1, 3);
    ctdGrid->addWidget(ctdStatus_, 2, 0, 1, 3);

    auto* timeGroup = new QGroupBox("Time Sync", this);
    auto* timeGrid = new QGridLayout(timeGroup);
    serialPort_ = new QComboBox(timeGroup);
    serialPort_->setObjectName("1002");
    startTimeSync_ = new QPushButton("Start Time Sync TCP", timeGroup);
    startTimeSync_->setObjectName("8");
    timeStatus_ = new QLabel(timeGroup);
    timeStatus_->setObjectName("1005");
    timeGrid->addWidget(serialPort_, 0, 0);
    timeGrid->addWidget(new QLabel("(serial ZDA from GPS)", timeGroup), 0, 1);
    timeGrid->addWidget(startTimeSync_, 1, 0, 1, 2);
    timeGrid->addWidget(timeStatus_, 2, 0, 1, 2);

    messages_ = new CColorListBox(this);
    messages_->setObjectName("1000");
    messages_->setSelectionMode(QAbstractItemView::NoSelection);

    auto* top = new QGridLayout;
    top->addWidget(headA, 0, 0);
    top->addWidget(headB, 0, 1);
    top->addWidget(ctdGroup, 1, 0);
    top->addWidget(timeGroup, 1, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(messages_, 1);
    resize(640, 560);

    connect(startCtd_, &QPushButton::clicked, this, &CTarvo_TestDlg::OnStartCtd);
    connect(startTimeSync_, &QPushButton::clicked, this, &CTarvo_TestDlg::OnStartTimeSync);
    connect(modeA_, &QComboBox::currentIndexChanged, this, [this] { ModeChanged(0); });
    connect(modeB_, &QComboBox::currentIndexChanged, this, [this] { ModeChanged(1); });
    timer_.setInterval(kTimerMs);
    connect(&timer_, &QTimer::timeout, this, &CTarvo_TestDlg::OnTimer);
    // The timer runs before StartUp has made the log, the senders and the relay, so OnTimer has to
    // cope with null pointers.
    timer_.start();
}

CTarvo_TestDlg::~CTarvo_TestDlg()
{
    // The relay and the senders were handed the log, so they go first; log_ itself is destroyed
    // afterwards with the members.
    timer_.stop();
    relay_.reset();
    senderA_.reset();
    senderB_.reset();
}

void CTarvo_TestDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A show event can come again when a hidden window returns; a second StartUp would destroy the
    // log while the old senders and relay still refer to it.
    if (!startedUp_) {
        startedUp_ = true;
        StartUp();
    }
}

void CTarvo_TestDlg::closeEvent(QCloseEvent* event)
{
    relay_.reset();  // the relay's thread ends with the window; the senders end with the program
    QDialog::closeEvent(event);
}

void CTarvo_TestDlg::StartUp()
{
    log_ = std::make_unique<tarvo::StatusLog>();
    log_->LogTyped(tarvo::StatusLog::kError, "Korvalunith Tarvo Simulation Tool\n");

    ctdPortA_->setText("2009");
    ctdPortB_->setText("2009");
    timePortA_->setText("2007");
    timePortB_->setText("2007");
    temperature_->setText("10.0");
    {
        // Filling an empty box changes its current index, which would call ModeChanged and write
        // addresses. With the signals blocked, the addresses are set just once, below.
        const QSignalBlocker blockA(modeA_), blockB(modeB_);
        modeA_->addItems({"Disabled", "Local", "Head 1"});
        modeA_->setCurrentIndex(2);
        modeB_->addItems({"Disabled", "Local", "Head 2"});
        modeB_->setCurrentIndex(2);
    }
    addressA_->setText(kDefaultAddressA);
    addressB_->setText(kDefaultAddressB);

    bool ok = true;
    senderA_ = std::make_unique<CtdSender>(log_.get());
    senderB_ = std::make_unique<CtdSender>(log_.get());
    relay_ = std::make_unique<tarvo::TimeSync>(*log_);
    for (int number : tarvo::TimeSync::ListComPorts())
        serialPort_->addItem(QString("COM%1:").arg(number));
    if (serialPort_->count() > 0)
        serialPort_->setCurrentIndex(0);
    ReadForm();
    log_->Log(ok ? "Initialization Successful\n" : "Initialization Failed\n");
}

CTarvo_TestDlg::Form CTarvo_TestDlg::ReadForm() const
{
    Form form;
    form.addressA = addressA_->text().toStdString();
    form.addressB = addressB_->text().toStdString();
    form.ctdPortA = LeadingInt(ctdPortA_->text().toStdString());
    form.ctdPortB = LeadingInt(ctdPortB_->text().toStdString());
    form.timePortA = LeadingInt(timePortA_->text().toStdString());
    form.timePortB = LeadingInt(timePortB_->text().toStdString());
    form.forcedTemperature = LeadingFloat(temperature_->text().toStdString());
    return form;
}

void CTarvo_TestDlg::ModeChanged(int head)
{
    QComboBox* mode = head == 0 ? modeA_ : modeB_;
    QLineEdit* address = head == 0 ? addressA_ : addressB_;
    switch (mode->currentIndex()) {
    case 0:
        address->setText("0.0.0.0");
        break;
    case 1:
        address->setText("127.0.0.1");
        break;
    default:
        address->setText(head == 0 ? kDefaultAddressA : kDefaultAddressB);
        break;
    }
}

// A press toggles sending. The first one calls Init and turns running from false to true; a second
// with the same address turns it to false, and a third to true again without a new Init. After a
// changed address or port, running is set to false before the toggle, so that press always ends
// with sending on.
void CTarvo_TestDlg::StartCtdHead(int head, const Form& form)
{
    CtdSender* sender = Sender(head);
    if (!sender)
        return;
    QComboBox* mode = head == 0 ? modeA_ : modeB_;
    bool& started = head == 0 ? startedA_ : startedB_;
    bool& running = head == 0 ? runningA_ : runningB_;
    if (mode->currentIndex() == 0) {
        // A disabled head neither shows values nor gets any.
        running = false;
        sender->SetSendingEnabled(false);
        return;
    }
    const std::string& address = head == 0 ? form.addressA : form.addressB;
    const int32_t port = head == 0 ? form.ctdPortA : form.ctdPortB;
    std::string& sentTo = head == 0 ? sentToA_ : sentToB_;
    int32_t& sentPort = head == 0 ? sentPortA_ : sentPortB_;
    const bool moved = started && (address != sentTo || port != sentPort);
    if (!started || moved) {
        // Refused before anything changes, so a sender already running to the old address goes on
        // as it was. The range must also hold before the cast to 16 bits below.
        if (!devices::IsDottedIPv4(address) || port < 1 || port > 65535) {
            log_->LogTyped(tarvo::StatusLog::kError, "CTD: head %c address %s port %d is not a usable address\n",
                           head == 0 ? 'A' : 'B', address.c_str(), port);
            return;
        }
        if (moved) {
            // The sender keeps the address it was started with: a corrected address needs a
            // sender of its own (a forced temperature is set again below when still checked).
            log_->LogTyped(tarvo::StatusLog::kWarning, "CTD: head %c now %s port %d (was %s port %d), sender restarted\n",
                           head == 0 ? 'A' : 'B', address.c_str(), port, sentTo.c_str(), sentPort);
            // The assignment destroys the old sender, so the local pointer must be taken again
            // from the new one before it is used.
            std::unique_ptr<CtdSender>& owned = head == 0 ? senderA_ : senderB_;
            owned = std::make_unique<CtdSender>(log_.get());
            sender = owned.get();
            started = false;
            running = false;  // the press below switches the new sender on
        }
        // The start is recorded only after Init succeeds; after a failure, started is false and
        // the next press tries Init again.
        if (!sender->Init(address, static_cast<uint16_t>(port)))
            return;
        started = true;
        sentTo = address;
        sentPort = port;
    }
    // Handed over before sending is switched on. It happens on every press that gets this far with
    // the box checked, so one that pauses the sender passes the temperature too.
    if (force_->isChecked())
        sender->SetForced(form.forcedTemperature);
    running = !running;
    sender->SetSendingEnabled(running);
}

void CTarvo_TestDlg::OnStartCtd()
{
    if (!log_)
        return;
    const Form form = ReadForm();
    StartCtdHead(0, form);
    StartCtdHead(1, form);
}

void CTarvo_TestDlg::OnStartTimeSync()
{
    if (!log_ || !relay_)
        return;
    Form form = ReadForm();
    log_->Log("Initializing Time Sync Subsystem ...\n");
    if (serialPort_->currentIndex() < 0) {
        log_->LogTyped(tarvo::StatusLog::kError, "ERROR: Time Sync, no serial port to open\n");
        return;
    }
    std::string port = serialPort_->currentText().toStdString();
    // The relay takes an empty address for a disabled head. Only the copy is cleared; the field in
    // the window keeps its text.
    if (modeA_->currentIndex() == 0)
        form.addressA.clear();
    if (modeB_->currentIndex() == 0)
        form.addressB.clear();
    const std::string to = form.addressA + " port " + std::to_string(form.timePortA) + ", " + form.addressB + " port " +
                           std::to_string(form.timePortB);
    if (relay_->IsRunning()) {
        // The relay owns its serial port and its two links for the life of the program.
        if (to != relayTo_)
            log_->LogTyped(tarvo::StatusLog::kWarning,
                           "Time Sync: already running to %s; the changed addresses or ports take effect after a "
                           "restart of Tarvo_Test\n",
                           relayTo_.c_str());
        else
            log_->Log("Time Sync: already running to %s\n", relayTo_.c_str());
        return;
    }
    // relayTo_ describes the relay that runs, so a failed start leaves it alone.
    if (relay_->Init(port, form.addressA, form.timePortA, form.addressB, form.timePortB))
        relayTo_ = to;
}

// For example, "Opening" has no line end, so a following "done\n" replaces that line with "Opening
// done", in the color of the second message. An empty previous message is not continued.
void CTarvo_TestDlg::AddToWindow(CColorListBox& window, std::string& previous, bool& firstMessage,
                                 const std::string& message, uint32_t color)
{
    const int count = window.GetCount();
    // At 1,024 lines the oldest one goes first, which leaves 1,023 and room for the new one.
    if (count > kMaxWindowLines - 1)
        window.DeleteString(0);
    std::string line = message;
    const bool join = !firstMessage && !previous.empty() && previous.back() != '\n' && previous.back() != '\r' &&
                      window.GetCount() > 0;
    if (join) {
        line = (previous + " " + message).substr(0, 255);
        window.DeleteString(window.GetCount() - 1);
    }
    if (window.AddLine(QString::fromStdString(TrimLineEnd(line)), color) < 0)
        window.DeleteString(0);
    previous = line;
    firstMessage = false;
    // count dates from before the change: with 100 lines, a new one gets index 100 and the top
    // becomes 93, so seven lines stay above it. With fewer than seven lines the top stays at 0.
    window.SetTopIndex(std::max(0, count - kLinesAboveNewest));
}

void CTarvo_TestDlg::OnTimer()
{
    if (log_) {
        std::array<char, tarvo::StatusLog::kSlotChars> text{};
        uint8_t type = 0;
        // One round takes messages until none waits. The buffer is as long as a slot, so the
        // longest message fits with its terminator.
        while (log_->TakeMessage(text, type))
            AddToWindow(*messages_, previousLine_, firstMessage_, text.data(), tarvo::StatusLog::TypeColor(type));
    }
    if (relay_)
        timeStatus_->setText(QString::fromStdString(relay_->GetLastSentence()));
    // Both heads write to the same label, so while both are running the values of head B are the
    // ones left standing.
    for (int head = 0; head < 2; ++head) {
        CtdSender* sender = Sender(head);
        if (!sender || !(head == 0 ? runningA_ : runningB_))
            continue;
        float t = 0.0f, s = 0.0f, p = 0.0f;
        // The values arrive in the order t, s, p, but the text shows p before s; the units dbar
        // and psu depend on keeping the two apart.
        sender->GetValues(t, s, p);
        // "%.1f C, %.1f dbar, %.1f psu", without the user's locale.
        ctdStatus_->setText(QString::fromStdString(OneDecimal(t) + " C, " + OneDecimal(p) + " dbar, " + OneDecimal(s) +
                                                   " psu"));
    }
}
