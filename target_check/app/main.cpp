// Fenwel: checks a scanner head's angle calibration against four surveyed targets.
#include <QApplication>

#include <cstdio>
#include <cstring>

#include "target_check/window/FenwelDlg.h"

namespace {

const char kUsage[] =
    "usage: Fenwel\n"
    "Opens the survey target check: the four targets' readings, the six distances against the\n"
    "survey and the record log. It takes no arguments.\n";

}  // namespace

int main(int argc, char** argv)
{
    // Checked before the window system is needed, so --help and a mistyped argument answer on
    // any terminal.
    if (argc > 1) {
        const bool help = argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
        if (!help) std::fprintf(stderr, "Fenwel: %s refused: Fenwel takes no arguments\n", argv[1]);
        std::fputs(kUsage, help ? stdout : stderr);
        return help ? 0 : 2;
    }
    QApplication app(argc, argv);
    FenwelDlg dialog;
    dialog.exec();
    return 0;
}
