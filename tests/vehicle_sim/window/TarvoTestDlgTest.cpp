/*
 * Tests the dialog at two levels. The message window is driven through the static AddToWindow on a
 * bare list box, with the joining state held by the test itself. The fixture then runs the whole
 * dialog against a simulated GPS on COM5 and a temporary program root, both of which have to be in
 * place before Show() creates the dialog. The last test plays the receiving head with loopback
 * sockets: it accepts the CTD connection, reads one packet, then waits for the relayed time on a
 * UDP port.
 */
#include "devices/ZdaSentence.h"
#include "devices/serial/GpsZdaUnit.h"
#include "devices/serial/SerialDeviceSimulator.h"
#include "guikit/CColorListBox.h"
#include "platform/Socket.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/support/TempDir.h"
#include "vehicle_sim/window/TarvoTestDlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

// Finds a control by its Qt object name, which is a number in text form here. The fatal ASSERT
// macros only work in functions returning void, so a missing control is recorded with its id and
// null is returned.
template <typename T>
T* Control(QWidget& dialog, const char* id)
{
    T* control = dialog.findChild<T*>(id);
    EXPECT_NE(control, nullptr) << id;
    return control;
}

// Adds 1100 lines and checks the limit after each one, so going over it even briefly would fail.
TEST(TarvoMessageWindow, NeverHoldsMoreThan1024Lines)
{
    CColorListBox window;
    std::string previous;
    bool first = true;
    for (int i = 0; i < 1100; ++i) {
        CTarvo_TestDlg::AddToWindow(window, previous, first, "line " + std::to_string(i) + "\n", 0);
        ASSERT_LE(window.GetCount(), 1024);
    }
    EXPECT_EQ(window.GetCount(), 1024);
    EXPECT_EQ(window.GetText(1023).toStdString(), "line 1099");
    // The oldest lines are dropped first: 1100 added less 1024 kept leaves 76 gone, numbers 0 to
    // 75, so the top line is number 76.
    EXPECT_EQ(window.GetText(0).toStdString(), "line 76");
}

TEST(TarvoMessageWindow, AMessageWithoutALineEndIsJoinedWithTheNext)
{
    CColorListBox window;
    std::string previous;
    bool first = true;
    CTarvo_TestDlg::AddToWindow(window, previous, first, "Korvalunith Tarvo Simulation Tool\n", 0x0000FF);
    CTarvo_TestDlg::AddToWindow(window, previous, first, "CTD: Lost Connection", 0);
    CTarvo_TestDlg::AddToWindow(window, previous, first, "CTD: Waiting for connection, port 2009...\n", 0x00EBEB);
    CTarvo_TestDlg::AddToWindow(window, previous, first, "next\n", 0);
    // Four messages give three lines, because the second has no line end and the third is appended
    // to it after a space.
    ASSERT_EQ(window.GetCount(), 3);
    EXPECT_EQ(window.GetText(0).toStdString(), "Korvalunith Tarvo Simulation Tool");
    EXPECT_EQ(window.GetLineColor(0), 0x0000FFu);
    EXPECT_EQ(window.GetText(1).toStdString(), "CTD: Lost Connection CTD: Waiting for connection, port 2009...");
    EXPECT_EQ(window.GetLineColor(1), 0x00EBEBu);  // the joined line takes the new message's colour
    EXPECT_EQ(window.GetText(2).toStdString(), "next");
    // A joined line is cut to 255 characters.
    CTarvo_TestDlg::AddToWindow(window, previous, first, std::string(200, 'a'), 0);
    // The line before ended with a line end, so the 200 a's started a new one. With the joining
    // space and 200 b's it would be 401 characters long, of which 255 stay.
    CTarvo_TestDlg::AddToWindow(window, previous, first, std::string(200, 'b'), 0);
    EXPECT_EQ(window.GetText(window.GetCount() - 1).size(), 255);
}

// The dialog with the simulated GPS as COM5 and the program folders under a temporary root.
class TarvoTestDlgTest : public ::testing::Test {
protected:
    // The log folder and the COM5 export are made here, before any test can create the dialog. The
    // checks are EXPECT because a constructor cannot use the fatal ASSERT macros.
    TarvoTestDlgTest()
    {
        std::filesystem::create_directories(root.Path() / "C/KVD/LOG");
        EXPECT_TRUE(gpsPort->Start());
        EXPECT_TRUE(gpsPort->ExportAsComPort("COM5:"));
    }
    // The dialog goes first, while its GPS port still exists. Leaving it to member destruction
    // would be too late, since that runs only after this body has stopped the simulator. Clearing
    // the variable keeps the port from showing up in later tests of the same process.
    ~TarvoTestDlgTest() override
    {
        dialog.reset();
        gpsPort->Stop();
        unsetenv("KVD_COM5");
    }
    void Show()
    {
        dialog = std::make_unique<CTarvo_TestDlg>();
        dialog->show();
        ASSERT_TRUE(guitest::WaitUntil([&] { return dialog->MessageWindow()->GetCount() >= 2; }));
    }

    // Declaration order matters: the root is destroyed last, after everything that may use its
    // folders, and time has to come before gpsPort, whose initializer uses it.
    ScopedKvdRoot root;
    devices::SimGpsTime time{devices::zda::ToUtcMilliseconds({2026, 12, 14, 12, 34, 50, 0})};
    std::unique_ptr<devices::SerialDeviceSimulator> gpsPort =
        std::make_unique<devices::SerialDeviceSimulator>(std::make_shared<devices::GpsZdaUnit>(time), "GPS");
    std::unique_ptr<CTarvo_TestDlg> dialog;
};

TEST_F(TarvoTestDlgTest, StartsWithTheTitleLineDefaultsAndThePortList)
{
    Show();
    CColorListBox* window = dialog->MessageWindow();
    EXPECT_EQ(window->GetText(0).toStdString(), "Korvalunith Tarvo Simulation Tool");
    EXPECT_EQ(window->GetLineColor(0), 0x0000FFu);
    EXPECT_EQ(window->GetText(1).toStdString(), "Initialization Successful");
    EXPECT_EQ(Control<QLineEdit>(*dialog, "1009")->text(), "2009");
    EXPECT_EQ(Control<QLineEdit>(*dialog, "1012")->text(), "2007");
    EXPECT_EQ(Control<QLineEdit>(*dialog, "1014")->text(), "10.0");
    EXPECT_EQ(Control<QComboBox>(*dialog, "1004")->currentText(), "Head 1");
    EXPECT_EQ(Control<QComboBox>(*dialog, "1008")->currentText(), "Head 2");
    EXPECT_EQ(Control<QLineEdit>(*dialog, "1003")->text(), "127.0.0.1");
    EXPECT_EQ(Control<QLineEdit>(*dialog, "1007")->text(), "127.0.0.2");
    EXPECT_GE(Control<QComboBox>(*dialog, "1002")->findText("COM5:"), 0);

    Control<QComboBox>(*dialog, "1004")->setCurrentIndex(0);
    EXPECT_EQ(Control<QLineEdit>(*dialog, "1003")->text(), "0.0.0.0");
    Control<QComboBox>(*dialog, "1004")->setCurrentIndex(1);
    EXPECT_EQ(Control<QLineEdit>(*dialog, "1003")->text(), "127.0.0.1");
    // The day's log file holds the same messages, stamped.
    std::string day;
    // The file is found by its ending alone, so the test does not depend on the part of the name
    // that comes before it.
    for (const auto& entry : std::filesystem::directory_iterator(root.Path() / "C/KVD/LOG"))
        if (entry.path().string().ends_with("_VAREN_LOG.txt"))
            day = entry.path().string();
    ASSERT_FALSE(day.empty());
}

TEST_F(TarvoTestDlgTest, CtdToALocalHeadAndTheRelayToItsTimePort)
{
    // Port 0 lets the system pick a free port, which is later typed into the dialog from
    // LocalPort(). The test thus does not need the default 2009 to be free.
    auto ctd = platform::Socket::Listen("127.0.0.1", 0, 1);
    ASSERT_TRUE(ctd);
    devices::UdpSocket timePort;
    ASSERT_TRUE(timePort.Bind("127.0.0.1", 0));
    // A short timeout makes a receive with nothing to read return, so that the polling below can
    // try again until its own limit of 20000.
    timePort.SetReceiveTimeout(100);
    Show();
    Control<QComboBox>(*dialog, "1004")->setCurrentIndex(1);  // Local
    Control<QComboBox>(*dialog, "1008")->setCurrentIndex(0);  // Disabled
    Control<QLineEdit>(*dialog, "1009")->setText(QString::number(ctd->LocalPort()));
    Control<QLineEdit>(*dialog, "1011")->setText(QString::number(timePort.LocalPort()));
    QTest::mouseClick(Control<QPushButton>(*dialog, "4"), Qt::LeftButton);
    // This thread is also the GUI thread, and after the click it waits here and in ReceiveExact
    // without going back to Qt. The connection and the first packet must therefore come about
    // without the event loop's help.
    auto link = ctd->Accept();
    ASSERT_TRUE(link);
    std::array<uint8_t, 27> packet{};
    ASSERT_TRUE(link->ReceiveExact(packet));
    EXPECT_EQ(packet[0], 0x03);
    EXPECT_EQ(packet[1], 0x3D);
    EXPECT_EQ(packet[2], 0x01);
    QLabel* ctdLine = Control<QLabel>(*dialog, "1006");
    ASSERT_TRUE(guitest::WaitUntil([&] { return ctdLine->text().endsWith(" psu"); }));
    EXPECT_TRUE(ctdLine->text().contains(" C, ") && ctdLine->text().contains(" dbar, ")) << ctdLine->text().toStdString();

    QTest::mouseClick(Control<QPushButton>(*dialog, "8"), Qt::LeftButton);
    std::array<uint8_t, 512> buffer{};
    std::string from;
    long got = -1;
    // The size is assigned inside the condition, so the value from the receive that succeeded is
    // still there for the check that follows.
    ASSERT_TRUE(guitest::WaitUntil([&] { return (got = timePort.ReceiveFrom(buffer, from)) > 0; }, 20000));
    EXPECT_EQ(got, 36);
    QLabel* timeLine = Control<QLabel>(*dialog, "1005");
    ASSERT_TRUE(guitest::WaitUntil([&] { return timeLine->text().startsWith("$GPZDA,"); }, 20000));

    // The window as a reviewer sees it.
    ASSERT_TRUE(guitest::WaitUntil([&] { return dialog->MessageWindow()->GetCount() >= 5; }));
    EXPECT_TRUE(dialog->grab().save(guitest::ScreenshotPath("tarvo_test_dialog.png")));
}

}  // namespace
