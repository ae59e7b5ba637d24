#pragma once
// Base of the OpenGL views: a QOpenGLWidget on a compatibility (legacy) context, so the views
// draw with fixed-function OpenGL 1.x, GLU and display lists as they were written. Derived
// views fill InitializeScene / ResizeScene / PaintScene; the context is current in all three.
// Picking and screenshots read the pixels back: 8 bits a channel, no multisampling, so a
// colour drawn is the colour read.
#include <QImage>
#include <QOpenGLWidget>
#include <QSurfaceFormat>

#include <cstdint>
#include <vector>

class GlViewBase : public QOpenGLWidget {
    Q_OBJECT

public:
    explicit GlViewBase(QWidget* parent = nullptr);

    // OpenGL 2.1 compatibility, RGBA 8 bits, 24-bit depth, 8-bit stencil, double buffered, no
    // multisampling. Set it as the default before the QApplication when every view shares it.
    static QSurfaceFormat LegacyFormat();

    // The last frame as an image (top row first), rendering one if needed.
    QImage GrabFrame();
    // RGB bytes of a rectangle of the last frame, rows from the bottom as glReadPixels gives
    // them; empty when the view has no context yet.
    std::vector<uint8_t> ReadPixelsRgb(int x, int y, int width, int height);

    int FramesPainted() const { return framesPainted_; }

protected:
    virtual void InitializeScene() {}
    virtual void ResizeScene(int width, int height);  // default: the viewport
    virtual void PaintScene() = 0;

    // glReadPixels on the current context (inside PaintScene, e.g. a picking pass).
    static std::vector<uint8_t> ReadCurrentPixelsRgb(int x, int y, int width, int height);

private:
    void initializeGL() final;
    void resizeGL(int width, int height) final;
    void paintGL() final;

    int framesPainted_ = 0;
};
