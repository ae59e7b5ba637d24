// Fenwel: checks a scanner head's angle calibration against four surveyed targets.
#include <QApplication>

#include "target_check/window/FenwelDlg.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    FenwelDlg dialog;
    dialog.exec();
    return 0;
}
