#include "guikit/AppMessage.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

namespace guikit {

AppMessageEvent::AppMessageEvent(uint32_t message, uintptr_t wParam, intptr_t lParam)
    : QEvent(EventType()), message_(message), wParam_(wParam), lParam_(lParam)
{
}

QEvent::Type AppMessageEvent::EventType()
{
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

void PostAppMessage(QObject* target, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    if (!target)
        return;
    // postEvent takes ownership and is safe from any thread.
    QCoreApplication::postEvent(target, new AppMessageEvent(message, wParam, lParam));
}

intptr_t SendAppMessage(QObject* target, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    if (!target)
        return 0;
    intptr_t result = 0;
    QPointer<QObject> guard(target);
    RunOnThreadOf(target, [&] {
        if (!guard)
            return;
        AppMessageEvent event(message, wParam, lParam);
        QCoreApplication::sendEvent(guard.data(), &event);
        result = event.Result();
    });
    return result;
}

void RunOnThreadOf(QObject* context, const std::function<void()>& fn)
{
    if (!context)
        return;
    if (QThread::currentThread() == context->thread()) {
        fn();
        return;
    }
    // A blocking queued call releases the caller also when the call event is discarded
    // unrun (context destroyed), so the caller cannot hang on a vanished window.
    QMetaObject::invokeMethod(context, fn, Qt::BlockingQueuedConnection);
}

}  // namespace guikit
