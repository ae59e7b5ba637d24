// Ysolde, the operator's window of the two-head lidar: connects to both heads, shows their
// status and the program's messages, and closes only after the operator confirmed (or on
// SIGINT, SIGTERM or SIGHUP), always with the lasers commanded off and the archive closed.
#include <QApplication>
#include <QCommandLineParser>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "guikit/AudioToneSink.h"
#include "guikit/WindowSystemCheck.h"
#include "twohead_gui/GuiSettingsFile.h"
#include "twohead_gui/HeadPorts.h"
#include "twohead_gui/window/YsoldeDlg.h"

namespace {

bool ParseAddress(const QCommandLineParser& parser, const QCommandLineOption& option, std::string& address)
{
    if (!parser.isSet(option))
        return true;
    address = parser.value(option).toStdString();
    if (IsHeadAddress(address))
        return true;
    std::fprintf(stderr, "Ysolde: --%s %s refused: a dotted IPv4 address is expected (e.g. 127.0.0.1)\n",
                 option.names().front().toLocal8Bit().constData(), address.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    // The options are checked before the window system is needed, so --help and a bad option
    // answer on a machine without a display as well.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Ysolde, the operator's window of the two-head lidar.\n"
        "Connects to head 1 on ports 2001/2003/2005 and head 2 on 2002/2004/2006 (scripts/sim-twohead starts\n"
        "both simulated heads on 127.0.0.1). The day's message log is C:\\KVD\\LOG\\Nerix_LOG_YYYY_MM_DD.txt\n"
        "under KVD_ROOT; the settings are kept in C:\\KVD\\CFG\\Nerix_Gui.cfg there, and the options below change\n"
        "them for this run.");
    const QCommandLineOption helpOption({"h", "help"}, "Displays help on commandline options.");
    parser.addOption(helpOption);
    const QCommandLineOption head1Option("head1", "Address of head 1 (default 127.0.0.1).", "address");
    const QCommandLineOption head2Option("head2", "Address of head 2 (default 127.0.0.1).", "address");
    const QCommandLineOption only1Option("head1-only", "Connect to head 1 only.");
    const QCommandLineOption only2Option("head2-only", "Connect to head 2 only.");
    const QCommandLineOption dataOption("data-folder", "Folder of the .raa archive (with --job).", "folder");
    const QCommandLineOption jobOption("job", "Job folder under the data folder (one name, no separators).", "name");
    parser.addOptions({head1Option, head2Option, only1Option, only2Option, dataOption, jobOption});
    // A bad option ends with 2, as in every tool.
    if (!parser.parse(arguments)) {
        std::fprintf(stderr, "Ysolde: %s (Ysolde --help lists the options)\n", parser.errorText().toLocal8Bit().constData());
        return 2;
    }
    if (parser.isSet(helpOption)) {
        std::fputs(parser.helpText().replace("<executable_name>", "Ysolde").toLocal8Bit().constData(), stdout);
        return 0;
    }

    // The settings come from Nerix_Gui.cfg (the defaults when there is none); the options given
    // here change them for this run and are kept when the program writes the file at exit.
    std::array<std::string, 2> address;
    if (!ParseAddress(parser, head1Option, address[0]) || !ParseAddress(parser, head2Option, address[1]))
        return 2;
    if (parser.isSet(only1Option) && parser.isSet(only2Option)) {
        std::fprintf(stderr, "Ysolde: --head1-only and --head2-only exclude each other\n");
        return 2;
    }
    ysolde::CYsoldeDlg::Options options;
    options.settingsFile = ysolde::GuiConfigPath();
    const bool only1 = parser.isSet(only1Option), only2 = parser.isSet(only2Option);
    const std::string data = parser.isSet(dataOption) ? parser.value(dataOption).toStdString() : std::string();
    const std::string job = parser.isSet(jobOption) ? parser.value(jobOption).toStdString() : std::string();
    options.adjustSettings = [=](ysolde::ControlSettings& settings) {
        if (!address[0].empty())
            settings.head1Address = address[0];
        if (!address[1].empty())
            settings.head2Address = address[1];
        if (only1)
            settings.connectHead2 = 0;
        if (only2)
            settings.connectHead1 = 0;
        if (!data.empty())
            settings.dataFolder = data;
        if (!job.empty())
            settings.jobFolder = job;
    };
    // SIGINT, SIGTERM and SIGHUP wait (blocked, also in every thread started meanwhile) until
    // the window's handler is in place, so a signal during the start-up still ends the program
    // through the window: lasers off, archive closed.
    sigset_t consoleSignals;
    sigemptyset(&consoleSignals);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&consoleSignals, signalNumber);
    pthread_sigmask(SIG_BLOCK, &consoleSignals, nullptr);
    std::optional<guikit::WindowSystemCheck> check(std::in_place, "Ysolde");
    QApplication app(argc, argv);
    check.reset();
    QApplication::setApplicationName("Ysolde");
    options.tones = std::make_shared<guikit::AudioToneSink>(nullptr);

    auto window = std::make_unique<ysolde::CYsoldeDlg>(options);
    // The program ends only through the window's end, which stops the scans, commands the
    // lasers off and closes the archive: not because its last window closed (a dialog may still
    // be open), and a console signal or a quit from outside takes the same way.
    QApplication::setQuitOnLastWindowClosed(false);
    if (!window->EndOnConsoleSignals())
        std::fprintf(stderr, "Ysolde: the console signal handler could not be installed\n");
    pthread_sigmask(SIG_UNBLOCK, &consoleSignals, nullptr);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, window.get(), [&window] { window->OnOK(); });
    window->show();
    const int code = app.exec();
    window.reset();
    return code;
}
