#include "twohead_gui/window/GraphCanvas.h"

#include "twohead_gui/graph/LidarGraph.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPainter>
#include <QPointer>

namespace ysolde {

GraphCanvas::GraphCanvas(LidarGraph& graph, QWidget* parent) : QWidget(parent), graph_(graph)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The main window's layout gives the graph its size, down to the smallest window's.
    setMinimumSize(16, 16);
    // Called on the drawing thread: only a queued repaint crosses to the GUI thread, and the
    // canvas is looked at there (it may be gone by then).
    QPointer<GraphCanvas> self(this);
    graph_.SetDrawnHandler([self] {
        QMetaObject::invokeMethod(qApp, [self] { if (self) self->update(); }, Qt::QueuedConnection);
    });
}

GraphCanvas::~GraphCanvas()
{
    graph_.SetDrawnHandler({});
}

void GraphCanvas::showEvent(QShowEvent* event)
{
    graph_.Attach();  // lines are drawn from the first showing on
    graph_.SetGraphRect(width(), height());
    QWidget::showEvent(event);
}

void GraphCanvas::resizeEvent(QResizeEvent* event)
{
    graph_.SetGraphRect(width(), height());
    QWidget::resizeEvent(event);
}

void GraphCanvas::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    const QImage picture = graph_.Picture();
    if (!picture.isNull()) painter.drawImage(0, 0, picture);
}

}  // namespace ysolde
