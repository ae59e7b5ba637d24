// Pollenar, the point-cloud viewer: the application object builds its frame and view, opens the
// first argument as layer 1 and polls the loads every 500 ms.
#include "guikit/GlViewBase.h"
#include "point_viewer/window/PtCloudApp.h"
#include "point_viewer/LasLoadJob.h"

#include <QApplication>
#include <QSurfaceFormat>

int main(int argc, char** argv)
{
    QSurfaceFormat::setDefaultFormat(GlViewBase::LegacyFormat());
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Korvalunith"));
    QCoreApplication::setApplicationName(QStringLiteral("Pollenar"));

    pollenar::LasLoadJob job;  // raw recordings wait for the processing manager
    pollenar::PtCloudApp viewer(job, pollenar::PtCloudApp::LayerCapacityFromEnvironment());
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    if (!viewer.InitInstance(arguments))
        return 1;
    return QApplication::exec();
}
