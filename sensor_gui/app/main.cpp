// Tarnwick, the operator's window of the single-sensor scanner: one running instance per user,
// the laser safety certification, then the main window until the operator exits.
#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>

#include <cstdio>
#include <memory>

#include "guikit/AudioToneSink.h"
#include "sensor_gui/window/TarnwickDialogs.h"
#include "sensor_gui/window/SingleInstanceGuard.h"
#include "sensor_gui/window/TarnwickDlg.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName("Tarnwick");

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Tarnwick, the operator's window of the single-sensor scanner.\n"
        "Without options: opens the window with C:\\KVD\\CFG\\params_tarnwick.cfg under KVD_ROOT and the sensor\n"
        "that file names on ports 2000-2002 (kvd_scan_client --write-default-config writes it for the\n"
        "simulated sensor).");
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption paramsOption("params", "The GUI parameter file (default: C:\\KVD\\CFG\\params_tarnwick.cfg "
                                                    "under KVD_ROOT).", "file");
    const QCommandLineOption portOption("base-port", "The controller's first port (status link; data +1, file +2); "
                                                     "default 2000.", "port");
    parser.addOption(paramsOption);
    parser.addOption(portOption);
    // A bad option ends with 2, as in every tool (QCommandLineParser's own handling ends with 1).
    if (!parser.parse(app.arguments())) {
        std::fprintf(stderr, "Tarnwick: %s (Tarnwick --help lists the options)\n",
                     parser.errorText().toLocal8Bit().constData());
        return 2;
    }
    if (parser.isSet(helpOption))
        parser.showHelp(0);

    CTarnwick_TestDlg::Options options;
    if (parser.isSet(paramsOption))
        options.guiParamFile = parser.value(paramsOption).toStdString();
    if (parser.isSet(portOption)) {
        bool ok = false;
        const uint port = parser.value(portOption).toUInt(&ok);
        if (!ok || port < 1 || port > 65533) {
            std::fprintf(stderr, "Tarnwick: --base-port %s refused: a port from 1 to 65533 is expected\n",
                         parser.value(portOption).toLocal8Bit().constData());
            return 2;
        }
        options.comm.basePort = static_cast<uint16_t>(port);
    }
    SingleInstanceGuard guard;
    if (!guard.Acquired()) {
        const QString text = guard.AnotherInstanceRunning()
                                 ? QString(SingleInstanceGuard::kAlreadyRunningText)
                                 : QString("ERROR!  Cannot check for another running instance of the KVD GUI: %1")
                                       .arg(QString::fromStdString(guard.Error()));
        std::fprintf(stderr, "Tarnwick: %s\n", text.toLocal8Bit().constData());
        QMessageBox::critical(nullptr, "Brennic GUI", text);
        return 1;
    }

    options.tones = std::make_shared<guikit::AudioToneSink>(nullptr);
    options.secondaryDialogs = TarnwickDialogsFactory();
    CTarnwick_TestDlg dialog(std::move(options));
    dialog.exec();
    return 0;
}
