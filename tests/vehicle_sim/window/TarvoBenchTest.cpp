// Tarvo_Test against the project's bench as scripts/sim-twohead starts it: two NX_EC on one
// machine, each taking the vehicle's CTD on the same port, head 1 on 127.0.0.1 and head 2 on
// 127.0.0.2 (KVD_NX_VEHICLE_BIND_ADDRESS), the addresses the dialog sends to by default. The CTD
// port is a free one here (2009 may be taken on a shared machine), the same for both heads, as
// on the bench. A head B address corrected after the first press takes effect at the next press.
#include "guikit/CColorListBox.h"
#include "tests/guikit/GuiTestSupport.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreePorts.h"
#include "tests/support/NXPeer.h"
#include "tests/support/TempDir.h"
#include "tests/twohead_controller/HeadFiles.h"
#include "vehicle_sim/window/TarvoTestDlg.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

using namespace std::chrono_literals;

namespace {

struct BenchHead {
    TempDir root;
    NXPeer::Ports ports;
    std::unique_ptr<ChildProcess> process;
    NXPeer gui;

    std::optional<uint8_t> CtdGood()
    {
        const auto block = gui.RequestStatus(10s);
        return block ? std::optional<uint8_t>((*block)[nxstatus::kCtdGood]) : std::nullopt;
    }
};

// Head `number` as scripts/sim-twohead starts it, with the given CTD and time ports.
bool StartBenchHead(BenchHead& head, int number, uint16_t ctdPort, uint16_t zdaPort)
{
    const uint16_t base = FreeLoopbackPorts(3);
    if (base == 0)
        return false;
    head.ports = {base, static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 2)};
    WriteHeadFile(head.root.Path(), SimHeadFileText(number, ctdPort, zdaPort));
    head.process = std::make_unique<ChildProcess>(NX_EC_PATH);
    head.process->DropEnvironment("KVD_");
    head.process->SetEnvironment("KVD_ROOT", head.root.Path().string());
    head.process->SetEnvironment("KVD_TIME_SCALE", "10");
    head.process->SetEnvironment("KVD_NX_RAW_POOL_MB", "20");
    head.process->SetEnvironment("KVD_NX_RANGE_POOL_MB", "5");
    head.process->SetEnvironment("KVD_NX_VEHICLE_BIND_ADDRESS", "127.0.0." + std::to_string(number));
    head.process->SetEnvironment("KVD_NX_DATA_PORT", std::to_string(head.ports.data));
    head.process->SetEnvironment("KVD_NX_CONTROL_PORT", std::to_string(head.ports.control));
    head.process->SetEnvironment("KVD_NX_TEXT_PORT", std::to_string(head.ports.text));
    if (!head.process->Start() || !head.gui.Connect("127.0.0.1", head.ports, 60s))
        return false;
    return head.gui.WaitForText("Farsweep Sensor Head " + std::to_string(number) + " Initialization Complete", 120s);
}

TEST(TarvoBench, DefaultsReachBothSimulatedHeadsAndACorrectedAddressTakesEffectAtTheNextPress)
{
    ScopedKvdRoot root;
    std::filesystem::create_directories(root.Path() / "C/KVD/LOG");
    const uint16_t ports = FreeLoopbackPorts(2);
    ASSERT_NE(ports, 0);
    const uint16_t ctdPort = ports, zdaPort = static_cast<uint16_t>(ports + 1);
    BenchHead heads[2];
    for (int h = 0; h < 2; ++h)
        ASSERT_TRUE(StartBenchHead(heads[h], h + 1, ctdPort, zdaPort)) << heads[h].process->Output();

    CTarvo_TestDlg dialog;
    dialog.show();
    ASSERT_TRUE(guitest::WaitUntil([&] { return dialog.StartedUp(); }));
    auto* addressB = dialog.findChild<QLineEdit*>("1007");
    ASSERT_TRUE(addressB);
    EXPECT_EQ(dialog.findChild<QLineEdit*>("1003")->text(), "127.0.0.1");
    EXPECT_EQ(addressB->text(), "127.0.0.2");
    dialog.findChild<QLineEdit*>("1009")->setText(QString::number(ctdPort));
    dialog.findChild<QLineEdit*>("1010")->setText(QString::number(ctdPort));

    // The operator's slip: head B's address mistyped before the first press.
    addressB->setText("127.0.0.3");
    auto* start = dialog.findChild<QPushButton*>("4");
    QTest::mouseClick(start, Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return heads[0].CtdGood() == uint8_t{1}; }, 60s, 100ms)) << heads[0].process->Output();
    EXPECT_EQ(heads[1].CtdGood(), uint8_t{0});

    // Corrected to the default and pressed again: head 2 is fed, and the window says why.
    addressB->setText("127.0.0.2");
    QTest::mouseClick(start, Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return heads[1].CtdGood() == uint8_t{1}; }, 60s, 100ms)) << heads[1].process->Output();
    dialog.OnTimer();
    bool told = false;
    for (int i = 0; i < dialog.MessageWindow()->GetCount(); ++i)
        told = told || dialog.MessageWindow()->GetText(i).contains(
                           QString("CTD: head B now 127.0.0.2 port %1 (was 127.0.0.3 port %1), sender restarted").arg(ctdPort));
    EXPECT_TRUE(told);
    EXPECT_TRUE(dialog.grab().save(guitest::ScreenshotPath("tarvo_bench_address_corrected.png")));

    for (BenchHead& head : heads) {
        head.gui.Close();
        head.process->Signal(SIGINT);
        EXPECT_TRUE(head.process->WaitForExit(60s).has_value()) << head.process->Output();
    }
}

}  // namespace
