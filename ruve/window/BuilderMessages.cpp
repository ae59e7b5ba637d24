/*
 * Carries the builder's reports over to the window thread. Texts and the look-at point are stored
 * under the mutex and a message without them is posted; customEvent then runs on the window
 * thread, copies the stored value out under the same mutex and calls the frame or its view with
 * the lock released. Message boxes are drained from a queue by a loop that does not nest.
 */
#include "ruve/window/BuilderMessages.h"

#include "ruve/window/CChildView.h"
#include "ruve/window/CMainFrame.h"
#include "ruve/window/CProgStatusBar.h"
#include "ruve/window/MessageText.h"

#include <QMessageBox>

namespace ruve {

namespace {
constexpr std::size_t kStatusLength = 255;  // characters: the frame keeps 256 with the terminator
}  // namespace

BuilderMessages::BuilderMessages(CMainFrame& frame) : QObject(&frame), frame_(frame) {}

void BuilderMessages::Progress(unsigned percent) { guikit::PostAppMessage(this, kProgress, percent); }

void BuilderMessages::LayersChanged() { guikit::PostAppMessage(this, kLayersChanged); }

// A later call overwrites the point, so a message still waiting delivers the newest one.
void BuilderMessages::LookAt(float x, float y, float z)
{
    {
        std::lock_guard hold(mutex_);
        lookAt_ = {x, y, z};
    }
    guikit::PostAppMessage(this, kLookAt);
}

// Posts nothing itself: the text appears with the next progress message above 0.
void BuilderMessages::StatusText(const std::string& text)
{
    std::lock_guard hold(mutex_);
    status_ = Utf8Prefix(text, kStatusLength);
}

void BuilderMessages::Message(const std::string& text)
{
    {
        std::lock_guard hold(mutex_);
        // Queued before the post, so the handler finds the text when it runs.
        messages_.push_back(text);
    }
    guikit::PostAppMessage(this, kMessage);
}

void BuilderMessages::ShowMessages()
{
    // One box at a time: messages that arrive while a box is open wait for it to close, so the
    // boxes follow one another instead of opening inside each other's event loop.
    if (showing_)
        return;
    showing_ = true;
    for (;;) {
        // The text leaves the queue under the lock, but the box opens without it, so the builder
        // can go on adding messages while the user reads.
        std::string text;
        {
            std::lock_guard hold(mutex_);
            if (messages_.empty())
                break;
            text = std::move(messages_.front());
            messages_.pop_front();
        }
        if (frame_.showMessage)
            frame_.showMessage(QString::fromStdString(text));
        else
            QMessageBox::warning(&frame_, "ruve", WrappableText(QString::fromStdString(text)));
    }
    // A text queued after the empty check is not lost: its own posted message is handled after
    // this return and starts the loop again.
    showing_ = false;
}

void BuilderMessages::customEvent(QEvent* event)
{
    // Events of other types belong to QObject.
    if (event->type() != guikit::AppMessageEvent::EventType())
        return QObject::customEvent(event);
    auto* message = static_cast<guikit::AppMessageEvent*>(event);
    switch (message->Message()) {
    case kLayersChanged:
        frame_.View().SetDataReady();
        frame_.View().OnLayersChanged();
        break;
    case kProgress: {
        QString status;
        {
            std::lock_guard hold(mutex_);
            status = QString::fromStdString(status_);
        }
        const auto percent = static_cast<unsigned>(message->WParam());
        frame_.OnProgress(percent);
        if (percent != 0)  // back at 0 the bar shows its idle text
            frame_.Status().SetStatusText(status);
        break;
    }
    case kLookAt: {
        std::array<float, 3> at;
        {
            std::lock_guard hold(mutex_);
            at = lookAt_;
        }
        frame_.View().SetLookAt(at[0], at[1], at[2]);
        break;
    }
    case kMessage:
        ShowMessages();
        break;
    default:
        break;
    }
    message->SetResult(1);
}

}  // namespace ruve
