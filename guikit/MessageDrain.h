#pragma once
// Moves a logger's waiting messages into a message window on the window's thread (a worker
// never touches a widget), on a timer. Every program's message window is fed by one of these;
// what differs between the programs is passed in:
//   - where the messages come from and which colour each line gets (the source);
//   - how often the window is fed and how many lines it keeps (the policy);
//   - what becomes of a line too long for the window: wrapped into further lines indented by
//     five blanks, or kept whole with a continuing message appended to the window's last line;
//   - what happens after each line shown (the processing program's main window is told).
// The window scrolls so the newest lines stay in view.
#include <QFontMetrics>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <functional>

class CColorListBox;

// One message as its source hands it over.
struct DrainedMessage {
    QString text;
    uint32_t color = 0;      // 0x00BBGGRR
    bool hidden = false;     // taken from the logger but not shown (kept in the log file only)
    bool continues = false;  // goes on from the previous message
};

struct DrainPolicy {
    enum class LongLines : uint8_t {
        // A line wider than the window goes on in the next ones instead of being clipped.
        Wrap,
        // Lines are kept whole; a continuing message replaces the window's last line with that
        // line, a blank and its own text (at most 255 characters in all).
        Continue,
    };
    int periodMs = 250;
    int maxLines = 1024;
    int linesAboveNewest = 7;
    int horizontalExtent = 500;  // pixels
    LongLines longLines = LongLines::Wrap;
};

class MessageDrain : public QObject {
    Q_OBJECT

public:
    // Fills the message and returns true while the logger has one waiting.
    using Source = std::function<bool(DrainedMessage&)>;

    // The window must outlive the drain or be deleted before it (its messages then wait). Lives
    // on (and must be made on) the window's thread.
    MessageDrain(Source source, CColorListBox* window, DrainPolicy policy, QObject* parent = nullptr);

    // Called after each line a message adds to the window (not for wrapped pieces).
    void SetOnShown(std::function<void()> onShown) { onShown_ = std::move(onShown); }

    void Start() { timer_.start(); }
    void Stop() { timer_.stop(); }
    // One timer round; returns the number of messages taken (hidden ones included). Without a
    // window nothing is taken.
    int DrainNow();
    const DrainPolicy& Policy() const { return policy_; }

    // The line in pieces that fit `width` pixels (broken at a blank where there is one, the
    // further pieces indented by five blanks); the line whole when it fits or the width is not
    // known yet.
    static QStringList WrapToWidth(const QString& line, const QFontMetrics& metrics, int width);

private:
    void ShowWrapped(const DrainedMessage& message);
    void ShowContinued(const DrainedMessage& message);

    Source source_;
    QPointer<CColorListBox> window_;
    DrainPolicy policy_;
    std::function<void()> onShown_;
    QString lastText_;  // the text of the previous line, which a continuing message extends
    QTimer timer_;
};
