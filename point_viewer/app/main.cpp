// Pollenar, the point-cloud viewer: the application object builds its frame and view, opens the
// first argument as layer 1 and polls the loads every 500 ms.
#include "guikit/GlViewBase.h"
#include "point_viewer/window/PtCloudApp.h"
#include "point_viewer/ProcessingManager.h"

#include <QApplication>
#include <QSurfaceFormat>

int main(int argc, char** argv)
{
    QSurfaceFormat::setDefaultFormat(GlViewBase::LegacyFormat());
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Korvalunith"));
    QCoreApplication::setApplicationName(QStringLiteral("Pollenar"));

    // One engine per processor; without them the viewer still shows its window and says why.
    pollenar::ProcessingManager job;
    job.Start();
    pollenar::PtCloudApp viewer(job, pollenar::PtCloudApp::LayerCapacityFromEnvironment());
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    if (!viewer.InitInstance(arguments))
        return 1;
    return QApplication::exec();
}
