// Mirrolet: .raa archives of the two-head lidar to CSV point lists.
//   Mirrolet [--raa <archive.raa>]
// With --raa the archive is converted at once, as if chosen with "Select RAA File...".
#include <QApplication>
#include <QString>

#include <cstdio>
#include <cstring>

#include "data_tools/window/MirroletDlg.h"

namespace {

void Usage()
{
    std::fprintf(stderr, "USAGE: Mirrolet [--raa <archive.raa>]\n");
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);  // takes Qt's own options out of argv
    QString raa;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--raa") == 0 && i + 1 < argc && raa.isEmpty()) {
            raa = QString::fromLocal8Bit(argv[++i]);
        } else {
            Usage();
            return 2;
        }
    }
    MirroletDlg dialog;
    dialog.show();
    if (!raa.isEmpty())
        dialog.SelectFile(raa);
    dialog.exec();
    return 0;
}
