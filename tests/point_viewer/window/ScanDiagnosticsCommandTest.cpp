// Pollenar's "Scan Diagnostics" command under xvfb-run: the password dialog comes first, and the
// diagnostics dialog opens only after the right entry.
#include "point_viewer/window/PasswordDlg.h"
#include "point_viewer/window/ProcGraphDlg.h"
#include "point_viewer/window/PtCloudApp.h"

#include "platform/PathMap.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/support/TempDir.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace pollenar;

namespace {

// Runs command 32793 on an app whose job does nothing and checks that the diagnostics dialog shows
// up just for the entry that matches the configured password. OnCommand does not return while its
// dialogs are open, so a QTimer started beforehand plays the user from inside that call: it types
// the entry, closes the diagnostics, or gives up after a bounded wait. Message boxes and app
// messages go to two vectors that are compared at the end, over all the cases together.
class IdleJob final : public ViewerJob {
public:
    void SetOutputArray(PtArray*) override {}
    bool ProcessFile(const JobRequest&) override { return false; }
    bool IsProcessing() const override { return false; }
    bool IsLasBusy() const override { return false; }
    void SetLasBusy(bool) override {}
    bool IsRefilterBusy() const override { return false; }
    void SetRefilterBusy(bool) override {}
    void CollectPoints() override {}
    JobProgress GetProgress() override { return {}; }
    bool ProgressChanged(std::string&, double&) override { return false; }
};

constexpr int kScanDiagnostics = 32793;

TEST(ScanDiagnosticsCommand, TheDiagnosticsOpenOnlyAfterTheRightPassword)
{
    if (!qApp)
        GTEST_SKIP() << "no X display: run the OpenGL view tests under xvfb-run -a";
    ScopedKvdRoot root;
    // The password is in the environment just around InitInstance, so the later OnCommand calls
    // rely on what the app took from it by then.
    setenv(PasswordDlg::kSettingName, "Auk3", 1);
    IdleJob job;
    PtCloudApp app(job, 256);
    std::vector<std::string> messages;
    app.SetMessageHandler([&](const QString& text) { messages.push_back(text.toStdString()); });
    ASSERT_TRUE(app.InitInstance({}));
    unsetenv(PasswordDlg::kSettingName);
    ASSERT_NE(app.PasswordDialog(), nullptr);
    ASSERT_NE(app.DiagnosticsDialog(), nullptr);
    std::vector<std::string> boxes;
    app.PasswordDialog()->SetMessageBox(
        [&](QWidget*, const QString&, const QString& text) { boxes.push_back(text.toStdString()); });

    struct Case { const char* entry; bool opens; };
    // "auk3" differs from the password in case alone. The empty entry follows the right one on
    // purpose: it shows that one success does not unlock the next run.
    for (const Case c : {Case{"auk3", false}, Case{"Auk3", true}, Case{"", false}}) {
        SCOPED_TRACE(c.entry);
        bool diagnosticsShown = false;
        int ticks = 0;
        QTimer driver;
        // Types into the password dialog once it shows; closes the diagnostics once they show;
        // gives up (closing whatever is modal) after a bounded number of ticks.
        QObject::connect(&driver, &QTimer::timeout, [&] {
            ++ticks;
            PasswordDlg* password = app.PasswordDialog();
            ProcGraphDlg* diagnostics = app.DiagnosticsDialog();
            // At 10 ms a tick, typing is allowed for about 4 seconds. The empty-text test stops an
            // entry from being typed twice while the dialog is still up.
            if (password->isVisible() && password->Entry()->text().isEmpty() && ticks < 400) {
                QTest::keyClicks(password->Entry(), c.entry);
                QTest::keyClick(password->Entry(), Qt::Key_Return);
            } else if (diagnostics->isVisible()) {
                diagnosticsShown = true;
                diagnostics->close();
            } else if (ticks > 400 && QApplication::activeModalWidget()) {
                QApplication::activeModalWidget()->close();
            }
        });
        driver.start(10);
        app.OnCommand(kScanDiagnostics);
        driver.stop();
        EXPECT_EQ(diagnosticsShown, c.opens);
        // The give-up branch starts at tick 401, so a count below 400 proves that the dialogs
        // closed without it.
        EXPECT_LT(ticks, 400);
    }
    EXPECT_EQ(boxes, (std::vector<std::string>{"Invalid Password!", "Invalid Password!"}));
    EXPECT_TRUE(messages.empty());
}

}  // namespace
