// Lumetta: turns raw recordings into intensity pictures. The main dialog stays open for the
// program's life, beside the image windows (each recording gets one, with its own engines); the
// program ends when the dialog is closed.
//
// KVD_LUMETTA_GRAB=<folder>: with a recording as the first argument, it is loaded into the first
// window; once its picture is built the dialog and the window are saved as dialog.png and
// image.png in that folder and the program exits (0 when both were saved). Messages go to
// standard error then. For demos.
#include <QApplication>
#include <QSurfaceFormat>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "guikit/GlViewBase.h"
#include "image_viewer/window/LayerView.h"
#include "image_viewer/window/OrvaneDlg.h"

int main(int argc, char** argv)
{
    QSurfaceFormat::setDefaultFormat(GlViewBase::LegacyFormat());
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Korvalunith"));
    QCoreApplication::setApplicationName(QStringLiteral("OrvaneApp"));
    lumetta::OrvaneDlg dialog;

    const char* grab = std::getenv("KVD_LUMETTA_GRAB");
    QStringList arguments = QCoreApplication::arguments();
    QTimer grabTimer;
    if (grab && *grab && arguments.size() > 1) {
        const QString folder = QString::fromLocal8Bit(grab);
        const std::string recording = arguments.at(1).toStdString();
        dialog.SetMessageHandler([](const QString& text) { std::fprintf(stderr, "%s\n", qPrintable(text)); });
        dialog.SetQuestionHandler([](const QString&) { return true; });
        dialog.SetFileChooser([recording] { return recording; });
        dialog.show();
        QTimer::singleShot(0, &dialog, [&dialog] { dialog.LoadFile(); });
        QObject::connect(&grabTimer, &QTimer::timeout, [&dialog, folder] {
            lumetta::LayerView* view = dialog.Window(0);
            if (view && !view->ImageReady())
                return;
            bool saved = dialog.grab().save(folder + QStringLiteral("/dialog.png"));
            if (view)
                saved = view->GrabFrame().save(folder + QStringLiteral("/image.png")) && saved;
            QCoreApplication::exit(saved && view ? 0 : 1);
        });
        grabTimer.start(250);
        return QApplication::exec();
    }
    // The image windows live beside the dialog: closing the last of them does not end the program.
    QApplication::setQuitOnLastWindowClosed(false);
    QObject::connect(&dialog, &QDialog::finished, &app, [] { QCoreApplication::exit(0); });
    dialog.ShowAsMainWindow();
    return QApplication::exec();
}
