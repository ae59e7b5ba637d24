// Tarvo_Test: the vehicle side of the two-head lidar on the bench (CTD senders and the GPS time
// relay for both heads).
#include "vehicle_sim/window/TarvoTestDlg.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName("Local AppWizard-Generated Applications");
    CTarvo_TestDlg dialog;
    dialog.exec();
    return 0;
}
