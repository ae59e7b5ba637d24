#pragma once
// The main window as a user sees it: the frame's widgets with the view's last frame (scene,
// overlays and notice) drawn in its place, which a plain grab of the frame leaves out.
#include "point_viewer/window/CChildView.h"
#include "point_viewer/window/CMainFrame.h"

#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QString>

namespace pollenar::shots {

inline QImage FrameShot(CMainFrame& frame)
{
    QImage picture = frame.grab().toImage();
    QPainter painter(&picture);
    painter.drawImage(frame.View()->mapTo(&frame, QPoint(0, 0)), frame.View()->GrabFrame());
    return picture;
}

// The same with the message box the program shows for `text` (caption "Pollenar") over its
// middle, as the user meets it.
inline QImage FrameShotWithMessage(CMainFrame& frame, const QString& text)
{
    QImage picture = FrameShot(frame);
    QMessageBox box(QMessageBox::Information, QStringLiteral("Pollenar"), text, QMessageBox::Ok, &frame);
    box.adjustSize();
    const QImage boxImage = box.grab().toImage();
    QPainter painter(&picture);
    painter.drawImage((picture.width() - boxImage.width()) / 2, (picture.height() - boxImage.height()) / 2, boxImage);
    painter.setPen(Qt::gray);
    painter.drawRect((picture.width() - boxImage.width()) / 2, (picture.height() - boxImage.height()) / 2,
                     boxImage.width() - 1, boxImage.height() - 1);
    return picture;
}

}  // namespace pollenar::shots
