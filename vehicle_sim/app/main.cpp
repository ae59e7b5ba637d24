// Tarvo_Test: the vehicle side of the two-head lidar on the bench (CTD senders and the GPS time
// relay for both heads).
#include "guikit/WindowSystemCheck.h"
#include "utils/NoArguments.h"
#include "vehicle_sim/window/TarvoTestDlg.h"

#include <QApplication>

#include <optional>

int main(int argc, char** argv)
{
    if (const auto status = cmdline::RefuseArguments(
            argc, argv, "Tarvo_Test",
            "usage: Tarvo_Test\n"
            "Opens the vehicle bench of the two-head lidar: CTD packets to each head and the GPS time\n"
            "relay. The GPS ports offered are the KVD_COMn of the environment. It takes no arguments.\n"))
        return *status;
    std::optional<guikit::WindowSystemCheck> check(std::in_place, "Tarvo_Test");
    QApplication app(argc, argv);
    check.reset();
    QApplication::setOrganizationName("Local AppWizard-Generated Applications");
    CTarvo_TestDlg dialog;
    dialog.exec();
    return 0;
}
