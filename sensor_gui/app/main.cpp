// Tarnwick, the operator's window of the single-sensor scanner: one running instance per user,
// the laser safety certification, then the main window until the operator exits.
#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <memory>

#include "guikit/AudioToneSink.h"
#include "sensor_gui/window/SecondaryDialogs.h"
#include "sensor_gui/window/SingleInstanceGuard.h"
#include "sensor_gui/window/TarnwickDlg.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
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

    CTarnwick_TestDlg::Options options;
    options.tones = std::make_shared<guikit::AudioToneSink>(nullptr);
    options.secondaryDialogs = NullSecondaryDialogs::Factory();
    CTarnwick_TestDlg dialog(std::move(options));
    dialog.exec();
    return 0;
}
