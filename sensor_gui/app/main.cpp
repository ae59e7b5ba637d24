// Tarnwick, the operator's window of the single-sensor scanner: one running instance per user,
// the laser safety certification, then the main window until the operator exits.
#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "guikit/AudioToneSink.h"
#include "guikit/WindowSystemCheck.h"
#include "utils/CommandLineRefusal.h"
#include "sensor_gui/window/TarnwickDialogs.h"
#include "sensor_gui/window/SingleInstanceGuard.h"
#include "sensor_gui/window/TarnwickDlg.h"

int main(int argc, char** argv)
{
    // Read before the window system is needed: --help and a mistyped option answer on any
    // terminal, with or without a display.
    CTarnwick_TestDlg::Options options;
    std::string params;
    unsigned port = 0;
    CLI::App cli{"Tarnwick, the operator's window of the single-sensor scanner.\n"
                 "Without options: opens the window with C:\\KVD\\CFG\\params_tarnwick.cfg under KVD_ROOT and the sensor\n"
                 "that file names on ports 2000-2002 (kvd_scan_client --write-default-config writes it for the\n"
                 "simulated sensor)."};
    cli.add_option("--params", params,
                   "the GUI parameter file (default: C:\\KVD\\CFG\\params_tarnwick.cfg under KVD_ROOT)");
    cli.add_option("--base-port", port, "the controller's first port (status link; data +1, file +2); default 2000")
        ->check(CLI::Range(1, 65533));
    if (const std::optional<int> exit = cmdline::ParseOrRefuse(cli, argc, argv, "Tarnwick"))
        return *exit;
    if (!params.empty())
        options.guiParamFile = params;
    if (port != 0)
        options.comm.basePort = static_cast<uint16_t>(port);

    std::optional<guikit::WindowSystemCheck> check(std::in_place, "Tarnwick");
    QApplication app(argc, argv);
    check.reset();
    QApplication::setApplicationName("Tarnwick");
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
