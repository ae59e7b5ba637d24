// QuillomatWindow.so: the processing program's main dialog, which Quillomat loads when it is
// given no arguments (its run without a window loads no Qt at all). The dialog creates the E57
// file manager and the job thread, which drives the processing controller on every core.
#include <QApplication>

#include <optional>

#include "e57export/E57FileManager.h"
#include "guikit/WindowSystemCheck.h"
#include "processing_app/McoreJobController.h"
#include "processing_app/window/CQuillomatDlg.h"

extern "C" __attribute__((visibility("default"))) int QuillomatWindowMain(int argc, char** argv)
{
    std::optional<guikit::WindowSystemCheck> check(std::in_place, "Quillomat");
    QApplication app(argc, argv);
    check.reset();
    QApplication::setOrganizationName("Korvalunith");
    CQuillomatDlg dialog([](StatusThread& log, E57FileManager& manager) { return MakeMcoreJobController(log, manager); });
    dialog.exec();
    return 0;
}
