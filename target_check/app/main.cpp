// Fenwel: checks a scanner head's angle calibration against four surveyed targets.
#include <QApplication>

#include <optional>

#include "guikit/WindowSystemCheck.h"
#include "target_check/window/FenwelDlg.h"
#include "utils/NoArguments.h"

int main(int argc, char** argv)
{
    // A status returned here ends the program before any window object is made.
    if (const auto status = cmdline::RefuseArguments(
            argc, argv, "Fenwel",
            "usage: Fenwel\n"
            "Opens the survey target check: the four targets' readings, the six distances against the\n"
            "survey and the record log. It takes no arguments.\n"))
        return *status;
    // Held in an optional so that it spans just the construction of QApplication and is gone
    // before the dialog opens.
    std::optional<guikit::WindowSystemCheck> check(std::in_place, "Fenwel");
    QApplication app(argc, argv);
    check.reset();
    FenwelDlg dialog;
    dialog.exec();
    // The exit status does not depend on how the dialog was closed.
    return 0;
}
