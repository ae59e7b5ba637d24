// Lumetta: turns raw recordings into intensity pictures. The main dialog stays open for the
// program's life, beside the image windows (each recording gets one, with its own engines); the
// program ends when the dialog is closed.
//
// KVD_LUMETTA_GRAB=<folder>: with a recording as the first argument, it is loaded into the first
// window; once its picture is built the dialog and the window are saved as dialog.png and
// image.png in that folder and the program exits (0 when both were saved). Messages go to
// standard error then. A recording refused, or one whose picture shows no point (no return, or
// returns all drawn black: its reason, counted, is on standard error), ends the program with
// status 3 and no pictures: a caller that reads only the status knows the recording gave nothing
// to see. For demos and tests.
#include <QApplication>
#include <QSurfaceFormat>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "guikit/GlViewBase.h"
#include "guikit/WindowSystemCheck.h"
#include "image_viewer/window/LayerView.h"
#include "image_viewer/window/OrvaneDlg.h"

namespace {

constexpr int kExitNothingShown = 3;

const char kUsage[] =
    "usage: Lumetta\n"
    "       KVD_LUMETTA_GRAB=<folder> Lumetta recording.raw\n"
    "Opens the main dialog; Load File (Ctrl+G, Ctrl+O) processes a raw recording into the next\n"
    "image window. With KVD_LUMETTA_GRAB the recording named is loaded, the dialog and its\n"
    "picture are saved as dialog.png and image.png in that folder, and the program exits (3, with\n"
    "no pictures, when the recording is refused or its picture shows no point).\n";

// Checked before the window system is needed, so --help and a mistyped argument answer on any
// terminal. Returns the exit status when the program is to end at once.
std::optional<int> CheckArguments(int argc, char** argv, bool grabbing)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const char* refused = nullptr;
    if (argc > 1 && argv[1][0] == '-')
        refused = "is not an option of Lumetta";
    else if (argc > 2)
        refused = "and what follows are more than the one recording Lumetta takes";
    else if (argc == 2 && !grabbing)
        refused = "is loaded from the command line only with KVD_LUMETTA_GRAB; use Load File";
    if (!refused)
        return std::nullopt;
    std::fprintf(stderr, "Lumetta: %s %s (Lumetta --help tells more)\n", argv[1], refused);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* grabFolder = std::getenv("KVD_LUMETTA_GRAB");
    if (const auto status = CheckArguments(argc, argv, grabFolder && *grabFolder))
        return *status;
    QSurfaceFormat::setDefaultFormat(GlViewBase::LegacyFormat());
    std::optional<guikit::WindowSystemCheck> check(std::in_place, "Lumetta");
    QApplication app(argc, argv);
    check.reset();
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
        QObject::connect(&grabTimer, &QTimer::timeout, [&dialog, &grabTimer, folder] {
            lumetta::LayerView* view = dialog.Window(0);
            if (view && (!view->ImageReady() || view->MessagePending()))
                return;
            grabTimer.stop();
            if (!view || view->ShowsNoPoint()) {
                // The reason was told on standard error as the dialog said it; a picture of
                // returns all drawn black has only its hint to say why.
                if (view && view->BuildMessage().isEmpty() && !view->Hint().isEmpty())
                    std::fprintf(stderr, "%s\n", qPrintable(view->Hint()));
                QCoreApplication::exit(kExitNothingShown);
                return;
            }
            bool saved = dialog.grab().save(folder + QStringLiteral("/dialog.png"));
            saved = view->GrabFrame().save(folder + QStringLiteral("/image.png")) && saved;
            QCoreApplication::exit(saved ? 0 : 1);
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
