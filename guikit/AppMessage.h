#pragma once
// Application messages to a window (the WM_APP + n of the programs), for worker threads that
// must never touch a widget. A message is a custom QEvent delivered on the window's thread;
// the window handles it in customEvent() and may set a result.
//   PostAppMessage: queued, returns at once (PostMessage).
//   SendAppMessage: the sender waits until the handler has run and gets its result
//                   (SendMessage); on the window's own thread the handler runs directly.
// A sent message whose window goes away before handling it returns 0; a window's thread that
// waits for a worker which is itself sending to that window deadlocks, as it would on Windows,
// so owners stop their workers before they stop processing events.
#include <QEvent>
#include <QObject>

#include <cstdint>
#include <functional>

namespace guikit {

constexpr uint32_t kWmApp = 0x8000;  // application messages are kWmApp + n

class AppMessageEvent final : public QEvent {
public:
    AppMessageEvent(uint32_t message, uintptr_t wParam, intptr_t lParam);

    static QEvent::Type EventType();  // registered once per process

    uint32_t Message() const { return message_; }
    uintptr_t WParam() const { return wParam_; }
    intptr_t LParam() const { return lParam_; }
    void SetResult(intptr_t result) { result_ = result; }
    intptr_t Result() const { return result_; }

private:
    uint32_t message_;
    uintptr_t wParam_;
    intptr_t lParam_;
    intptr_t result_ = 0;
};

void PostAppMessage(QObject* target, uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0);
intptr_t SendAppMessage(QObject* target, uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0);

// Runs fn on the thread of `context` and waits for it (directly when already there). Nothing
// runs when the context is destroyed first.
void RunOnThreadOf(QObject* context, const std::function<void()>& fn);

}  // namespace guikit
