// Quillomat ("Vantorel"): the processing program. Shows the main dialog until it closes; the
// dialog creates the E57 file manager and the job thread, which drives the processing
// controller on every core.
#include <QApplication>

#include "processing_app/CQuillomatDlg.h"
#include "processing_app/McoreJobController.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName("Korvalunith");
    CQuillomatDlg dialog([](StatusThread& log, E57FileManager& manager) { return MakeMcoreJobController(log, manager); });
    dialog.exec();
    return 0;
}
