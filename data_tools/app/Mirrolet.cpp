// Mirrolet: .raa archives of the two-head lidar to CSV point lists.
//   Mirrolet [--raa <archive.raa>]
// With --raa the archive is converted at once, as if chosen with "Select RAA File...".
// The command line is read before the window system is needed, so --help and a mistyped
// argument answer on any terminal, with or without a display.
#include <QApplication>
#include <QString>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "data_tools/window/MirroletDlg.h"

namespace {

const char kUsage[] =
    "USAGE: Mirrolet [--raa <archive.raa>]\n"
    "Opens the converter dialog; with --raa the archive is converted into CSV at once (into the\n"
    "\"csv\" folder beside it), as if chosen with \"Select RAA File...\".\n";

struct Arguments {
    std::optional<int> exit;  // the program ends at once with this status
    std::string raa;
};

Arguments ReadArguments(int argc, char** argv)
{
    Arguments out;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        out.exit = 0;
        return out;
    }
    for (int i = 1; i < argc; ++i) {
        const char* refused = nullptr;
        if (std::strcmp(argv[i], "--raa") != 0)
            refused = argv[i][0] == '-' ? "is not an option of Mirrolet" : "is not taken without --raa before it";
        else if (i + 1 >= argc)
            refused = "needs the archive to convert";
        else if (!out.raa.empty())
            refused = "is given twice; Mirrolet converts one archive";
        if (refused) {
            std::fprintf(stderr, "Mirrolet: %s %s (USAGE: Mirrolet [--raa <archive.raa>])\n", argv[i], refused);
            out.exit = 2;
            return out;
        }
        out.raa = argv[++i];
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    const Arguments arguments = ReadArguments(argc, argv);
    if (arguments.exit)
        return *arguments.exit;
    QApplication app(argc, argv);
    MirroletDlg dialog;
    dialog.show();
    if (!arguments.raa.empty())
        dialog.SelectFile(QString::fromLocal8Bit(arguments.raa.c_str()));
    dialog.exec();
    return 0;
}
