/*
 * Checks that messages posted or sent to a QObject from another thread are handled on the object's
 * own thread, in order, and that a send hands back the handler's result. The recording window
 * answers with wParam + 1, so a test can tell a real reply from a default value. In the worker
 * cases the test thread owns the window and has to process events in WaitUntil before anything is
 * delivered.
 */
#include "guikit/AppMessage.h"

#include "tests/guikit/GuiTestSupport.h"

#include <QObject>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// A window that records its application messages and the thread they ran on.
class RecordingWindow final : public QObject {
public:
    struct Received {
        uint32_t message;
        uintptr_t wParam;
        intptr_t lParam;
        // Worked out inside the handler, because currentThread() names the delivering thread while
        // the handler runs.
        bool onOwnThread;
    };
    std::vector<Received> received;

protected:
    void customEvent(QEvent* event) override
    {
        if (event->type() != guikit::AppMessageEvent::EventType())
            return;
        auto* message = static_cast<guikit::AppMessageEvent*>(event);
        received.push_back({message->Message(), message->WParam(), message->LParam(), QThread::currentThread() == thread()});
        message->SetResult(static_cast<intptr_t>(message->WParam()) + 1);
    }
};

TEST(AppMessage, PostedFromAWorkerArriveInOrderOnTheWindowThread)
{
    RecordingWindow window;
    std::thread worker([&] {
        guikit::PostAppMessage(&window, guikit::kWmApp + 15, 0, 1);
        guikit::PostAppMessage(&window, guikit::kWmApp + 20, 42, 0);
        guikit::PostAppMessage(&window, guikit::kWmApp + 15, 0, 0);
    });
    worker.join();
    // The worker has ended by now, and its messages are delivered while this thread waits.
    ASSERT_TRUE(guitest::WaitUntil([&] { return window.received.size() == 3; }));
    EXPECT_EQ(window.received[0].message, guikit::kWmApp + 15);
    EXPECT_EQ(window.received[0].lParam, 1);
    EXPECT_EQ(window.received[1].message, guikit::kWmApp + 20);
    EXPECT_EQ(window.received[1].wParam, 42u);
    EXPECT_EQ(window.received[2].lParam, 0);
    for (const auto& r : window.received)
        EXPECT_TRUE(r.onOwnThread);
}

TEST(AppMessage, SentFromAWorkerWaitsForTheHandlerAndGetsItsResult)
{
    RecordingWindow window;
    std::atomic<intptr_t> result{-1};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = guikit::SendAppMessage(&window, guikit::kWmApp + 23, 9, 0);
        done = true;
    });
    // Must come before join(): the worker is blocked in SendAppMessage until this thread handles
    // the message, so joining first would deadlock.
    ASSERT_TRUE(guitest::WaitUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(result.load(), 10);
    ASSERT_EQ(window.received.size(), 1u);
    EXPECT_TRUE(window.received[0].onOwnThread);
}

TEST(AppMessage, SentOnTheWindowThreadRunsDirectly)
{
    RecordingWindow window;
    EXPECT_EQ(guikit::SendAppMessage(&window, guikit::kWmApp + 10, 4), 5);
    ASSERT_EQ(window.received.size(), 1u);  // handled before SendAppMessage returned
    // A null window gives 0, not 4 + 1 = 5.
    EXPECT_EQ(guikit::SendAppMessage(nullptr, guikit::kWmApp + 10, 4), 0);
}

}  // namespace
