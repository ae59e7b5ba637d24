#pragma once
// The canvas a head's graph is shown on: it paints the graph's latest picture and asks for a
// repaint whenever the drawing thread finished a line. It never draws lines itself.
#include <QWidget>

namespace ysolde {

class LidarGraph;

class GraphCanvas final : public QWidget {
    Q_OBJECT

public:
    GraphCanvas(LidarGraph& graph, QWidget* parent = nullptr);
    ~GraphCanvas() override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    LidarGraph& graph_;
};

}  // namespace ysolde
