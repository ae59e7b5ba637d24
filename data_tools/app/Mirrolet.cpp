// Mirrolet: .raa archives of the two-head lidar to CSV point lists.
//   Mirrolet [--raa <archive.raa>]
// With --raa the archive is converted at once, as if chosen with "Select RAA File...".
// The whole command line, the archive it names included, is read before the window system is
// needed, so --help, a mistyped argument and a missing archive answer on any terminal, with or
// without a display; without one the program says so on one line instead of aborting.
#include <QApplication>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "data_tools/window/MirroletDlg.h"
#include "guikit/WindowSystemCheck.h"

namespace {

const char kUsage[] =
    "USAGE: Mirrolet [--raa <archive.raa>]\n"
    "Opens the converter dialog; with --raa the archive is converted into CSV at once (into the\n"
    "\"csv\" folder beside it), as if chosen with \"Select RAA File...\".\n";

struct Arguments {
    std::optional<int> exit;  // the program ends at once with this status
    std::string raa;
};

// Why the archive `path` cannot be read; empty when it can.
std::string CannotRead(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string("cannot be opened: ") + std::strerror(errno);
    struct stat info{};
    const bool file = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    return file ? std::string() : std::string("is not a file");
}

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
    if (!out.raa.empty()) {
        if (const std::string why = CannotRead(out.raa); !why.empty()) {
            std::fprintf(stderr, "Mirrolet: %s %s; nothing converted\n", out.raa.c_str(), why.c_str());
            out.exit = 2;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    const Arguments arguments = ReadArguments(argc, argv);
    if (arguments.exit)
        return *arguments.exit;
    std::optional<guikit::WindowSystemCheck> check(std::in_place, "Mirrolet");
    QApplication app(argc, argv);
    check.reset();
    MirroletDlg dialog;
    dialog.show();
    if (!arguments.raa.empty())
        dialog.SelectFile(QString::fromLocal8Bit(arguments.raa.c_str()));
    dialog.exec();
    return 0;
}
